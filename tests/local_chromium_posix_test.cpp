// The endpoint as a real browser sees it: headless Chromium loads pages from
// loopback origins that fetch /weights across origins. Everything runs in a
// network namespace of the test's own, so nothing the browser tries can leave
// the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json.h"
#include "local.h"
#include "support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Tries a name in all the folders before the next name, so with chromium in /bin and
// chromium-browser in /usr/bin the first wins whatever order PATH has. Returns nothing when PATH
// is unset or no candidate is executable.
std::optional<std::string> findOnPath(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string dirs = path;
    for (const auto& name : names) {
        size_t start = 0;
        // With "/usr/bin:/bin" the second round has end at 13, the string's size, and start
        // becomes 14, which ends the loop. A trailing colon leaves start equal to the size: one
        // more round with an empty entry.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            // An empty entry would give "/chromium", a path in the root folder, so it is passed
            // over.
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    }
    return std::nullopt;
}

// A new network namespace starts with its loopback down. The ioctls act on the namespace the
// socket was made in, so this must run on the thread that has already moved.
bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting the two below leaves the others as they
    // were.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// Runs body on a thread that has moved into a fresh network namespace with
// only its loopback up; sockets it opens and programs it starts stay there.
// The reason when that can't be done.
std::optional<std::string> inFreshNetns(const std::function<void()>& body) {
    std::optional<std::string> reason;
    // unshare moves the calling thread alone, so the rest of the test process keeps its network.
    // Threads and programs started by body inherit the new namespace. The join makes it fine for
    // body and reason to be captured by reference, and for reason to be read afterwards.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("can't make a network namespace (needs root): ") +
                     std::strerror(errno);
            return;
        }
        if (!bringLoopbackUp()) {
            reason = "can't bring up loopback in the new network namespace";
            return;
        }
        body();
    }).join();
    return reason;
}

// status is what waitpid stores, not a plain exit code: 127 from a failed execv arrives as 127 <<
// 8. It stays -1 when the pipe or the fork fails.
struct ranProgram {
    std::string out;
    int status = -1;
    bool timedOut = false;
};

// Starts the program in a process group of its own, collects its standard
// output, and ends the group if it outlives the limit.
ranProgram runProgram(const std::vector<std::string>& args, const std::string& errPath,
                      std::chrono::seconds limit) {
    ranProgram ran;
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the call. The array is complete
    // before the fork, because the child of a process with other threads must not allocate memory:
    // another thread may have held the allocator's lock.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Both pipe ends close at execv, but the copy that dup2 puts on descriptor 1 does not carry
    // the flag. The program therefore holds the pipe as its standard output alone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return ran;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    for (;;) {
        // Checked on every round, also while output keeps coming, so a program that prints without
        // end is still stopped.
        if (std::chrono::steady_clock::now() > deadline) {
            ran.timedOut = true;
            break;
        }
        // The wait is at most 100 ms, so that a silent program still has its exit and the deadline
        // looked at.
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char chunk[4096];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0) {
                ran.out.append(chunk, size_t(n));
                continue;
            }
            // End of file comes once every holder of the write end has closed it, helpers
            // included. The exit status is then collected below the loop.
            if (n == 0) break;
        }
        // A child can be waited for once; exited keeps the last waitpid from being called for one
        // already collected.
        if (!exited && ::waitpid(pid, &ran.status, WNOHANG) == pid) exited = true;
        if (exited) {
            // Helpers may keep the pipe open; what the browser printed is in.
            int flags = ::fcntl(fds[0], F_GETFL);
            ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
            char chunk[4096];
            // Ends with 0 at end of file, or with -1 when the pipe is empty but a helper still
            // holds it. A blocking read would wait for that helper.
            ssize_t n;
            while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) ran.out.append(chunk, size_t(n));
            break;
        }
    }
    ::close(fds[0]);
    ::kill(-pid, SIGKILL);  // the browser's own group: leftover helpers
    // After SIGKILL this wait is short; it leaves no zombie behind, and after a timeout status
    // tells of the signal.
    if (!exited) ::waitpid(pid, &ran.status, 0);
    return ran;
}

std::string unescapeHtml(std::string s) {
    // The ampersand comes last: "&amp;lt;" becomes the text "&lt;", as the page meant it. Replaced
    // first, it would go on to become "<".
    const std::vector<std::pair<std::string, std::string>> entities = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
    return s;
}

// The text of the page's <pre id="out">, or the whole dump when it is missing.
std::string outputOf(const std::string& dom) {
    const std::string open = "<pre id=\"out\">";
    size_t start = dom.find(open);
    size_t end = dom.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) return dom;
    start += open.size();
    return unescapeHtml(dom.substr(start, end - start));
}

std::string pageFetching(std::uint16_t endpointPort) {
    return R"(<!doctype html><html><body><pre id="out">waiting</pre><script>
const out = document.getElementById("out");
fetch("http://127.0.0.1:)" +
           std::to_string(endpointPort) + R"(/weights")
  .then(r => r.text())
  .then(t => { out.textContent = "read " + t; }, e => { out.textContent = "refused " + e.name; });
</script></body></html>)";
}

// Serves one page on every loopback address of the namespace.
class pageServer {
public:
    // The handler and the thread hold this, so the object has to stay where it was made.
    explicit pageServer(std::string page) : page_(std::move(page)) {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(page_, "text/html");
        });
        port_ = server_.bind_to_any_port("0.0.0.0");
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~pageServer() {
        // stop makes listen_after_bind return, without which the join would hang. After a failed
        // bind there is no thread to join.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }

private:
    std::string page_;
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
};

class LocalChromium : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = findOnPath({"chromium", "chromium-browser"});
        if (!found) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
        browser = *found;
    }

    // Loads the address in a fresh profile and returns the page's DOM.
    ranProgram load(const std::string& url, const std::vector<std::string>& extra = {}) {
        // The folder also holds the browser's error output, so that is read into the result before
        // this goes out of scope.
        test::tempFolder profile;
        std::vector<std::string> args = {browser,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--no-proxy-server",
                                         "--user-data-dir=" + (profile.path() / "profile").string(),
                                         "--virtual-time-budget=10000"};
        // Chromium refuses to start as root with its sandbox on, and making the network namespace
        // usually takes root.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--dump-dom");
        args.push_back(url);
        std::string errPath = (profile.path() / "stderr.txt").string();
        ranProgram ran = runProgram(args, errPath, 60s);
        // Puts the browser's own complaint where the assertions print it; outputOf passes it on
        // whole, as it has no <pre>.
        if (ran.out.empty()) ran.out = "(no DOM; browser said: " + test::readFile(errPath) + ")";
        return ran;
    }

    std::string browser;
};

localScale frontScale() {
    localScale s;
    s.ScaleID = "s1";
    s.Connected = true;
    s.WeightKg = 24680;
    s.Stable = true;
    // Filled so that the test can tell a raw reading left out of the answer from one that never
    // existed.
    s.Raw["weight"] = 24680;
    s.Name = "Front";
    return s;
}

TEST_F(LocalChromium, PagesOfAllowedOriginsReadTheWeightsAndOthersCant) {
    auto skip = inFreshNetns([&] {
        context ctx = context().withCancel();
        localWeights weights("North");
        weights.setLocalView({frontScale()});
        localServer endpoint = startLocalServer(ctx, weights, 0);
        ASSERT_TRUE(endpoint.serving());

        pageServer pages(pageFetching(endpoint.port()));
        ASSERT_GT(pages.port(), 0);
        const std::string port = std::to_string(pages.port());

        struct browserCase {
            std::string page;
            std::optional<std::string> kelvarnOrigin;
            bool reads;
        };
        // The third and fourth cases differ in the variable alone. In the last, a page on port
        // 40000 meets an allowed origin ending in :140000: same host, other port, so still
        // refused.
        const std::vector<browserCase> cases = {
            {"http://localhost:" + port, std::nullopt, true},
            {"http://127.0.0.1:" + port, std::nullopt, true},
            {"http://127.0.0.2:" + port, std::nullopt, false},
            {"http://127.0.0.2:" + port, "http://127.0.0.2:" + port, true},
            {"http://127.0.0.2:" + port, "http://127.0.0.2:1" + port, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.page + " with KELVARN_ORIGIN " + c.kelvarnOrigin.value_or("unset"));
            // Set while the endpoint is already running: the cases hold only if it looks at the
            // variable after its start.
            test::scopedEnv own("KELVARN_ORIGIN", c.kelvarnOrigin);
            ranProgram ran = load(c.page + "/");
            ASSERT_FALSE(ran.timedOut);
            std::string shown = outputOf(ran.out);
            if (!c.reads) {
                // fetch fails with a TypeError for a blocked answer and for an unreachable server
                // alike; the cases that read show that the endpoint can be reached.
                EXPECT_EQ(shown, "refused TypeError");
                continue;
            }
            ASSERT_TRUE(shown.starts_with("read ")) << shown;
            auto document = parseJson(shown.substr(5));
            ASSERT_TRUE(document) << shown;
            ASSERT_EQ((*document)["scales"].size(), 1u) << shown;
            EXPECT_EQ((*document)["scales"][0]["scale_id"], "s1");
            EXPECT_EQ((*document)["scales"][0]["weight_kg"], 24680);
            EXPECT_FALSE((*document)["scales"][0].contains("raw"));
            EXPECT_EQ((*document)["version"], "1.7.0");
            EXPECT_EQ((*document)["yard"], "North");
        }
        // The raw reading is still held, so its absence above comes from the answer and not from
        // the stored scale.
        EXPECT_EQ(weights.getLocalView()[0].Raw.size(), 1u);
    });
    // GTEST_SKIP returns from the function it stands in, so the reason is brought out of the
    // thread and used here.
    if (skip) GTEST_SKIP() << *skip;
}

// A site whose name is made to point at 127.0.0.1 (DNS rebinding) reaches the
// endpoint as its own origin, where no cross-origin rule applies: only the
// Host check stands in its way.
TEST_F(LocalChromium, AHostNameReboundToLoopbackIsRefused) {
    auto skip = inFreshNetns([&] {
        context ctx = context().withCancel();
        localWeights weights("North");
        weights.setLocalView({frontScale()});
        localServer endpoint = startLocalServer(ctx, weights, 0);
        ASSERT_TRUE(endpoint.serving());
        const std::string port = std::to_string(endpoint.port());

        // The rule resolves the name inside the browser, without a name server, while the request
        // still carries rebound.test as its Host.
        ranProgram rebound = load("http://rebound.test:" + port + "/weights",
                                  {"--host-resolver-rules=MAP rebound.test 127.0.0.1"});
        ASSERT_FALSE(rebound.timedOut);
        EXPECT_NE(rebound.out.find("not allowed"), std::string::npos) << rebound.out;
        EXPECT_EQ(rebound.out.find("scale_id"), std::string::npos) << rebound.out;

        // The counterpart: the same endpoint under its own address gives the weights, so the
        // refusal above is down to the name.
        ranProgram direct = load("http://127.0.0.1:" + port + "/weights");
        EXPECT_NE(direct.out.find("scale_id"), std::string::npos) << direct.out;
    });
    if (skip) GTEST_SKIP() << *skip;
}

}  // namespace
}  // namespace kelvarn
