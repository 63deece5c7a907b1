/*
 * Runs Chromium without a window for tests, in two ways. headlessChromium::load runs it once and
 * returns the DOM it printed, while openBrowser keeps it running and drives its page over the
 * DevTools WebSocket, where evaluate, waitFor and screenshot all go through command to
 * session::call. Both ways start the browser in a process group of its own, so that its helpers
 * can be killed with it, and in a temporary profile that is removed afterwards. fetchingPage and
 * pageOutput belong together: one writes the element that the other reads. A browser that can't be
 * started or reached is reported as text, in the run's output or in problem_.
 */
#include "support/chromium_posix.h"
#include "support/process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <sstream>
#include <utility>

namespace kelvarn::test {

namespace {

// The browser's profile and its standard error, removed afterwards.
class profileFolder {
public:
    profileFolder() {
        // An unset or empty variable falls back to the system's temporary folder.
        const char* base = std::getenv("KELVARN_TEST_TMP");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        // mkdtemp writes the final name over the six X, so it needs a buffer it can change. path_
        // is set only on success, which is what made tells.
        std::string pattern = (root / "chromium-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~profileFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    profileFolder(const profileFolder&) = delete;
    profileFolder& operator=(const profileFolder&) = delete;

    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that can't be opened gives an empty string.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What can be read from the pipe without waiting.
void drain(int fd, std::string& into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // With the pipe set not to block, read returns -1 once it is empty, even while a helper still
    // holds the writing end; a blocking read would wait for that helper.
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) into.append(chunk, size_t(n));
}

// Runs in the child after fork and doesn't return: execv replaces the process, or _exit ends it
// with 127 without running the parent's exit handlers. args[0] must be a path, as execv doesn't
// search PATH. The descriptors made by dup2 stay open across execv even where the originals are
// marked close-on-exec.
[[noreturn]] void execInOwnGroup(const std::vector<std::string>& args, int outFd,
                                 const std::string& errPath) {
    // The pointers lead into args, which therefore has to stay unchanged until execv.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setpgid(0, 0);
    ::dup2(outFd, 1);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    // Input comes from /dev/null because a background process group that reads from the terminal
    // would be stopped by the kernel.
    int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Starts the program in a process group of its own, collects its standard
// output, and ends the group when the program ends or outlives the limit.
browserRun runProgram(const std::vector<std::string>& args, const std::string& errPath,
                      std::chrono::seconds limit) {
    browserRun ran;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the browser, apart from the copy that becomes its
    // standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    pid_t pid = ::fork();
    if (pid == 0) execInOwnGroup(args, fds[1], errPath);
    ::close(fds[1]);
    // The parent's copy of the writing end is closed by now; while it was open, the pipe could not
    // report end of file.
    if (pid < 0) {
        ::close(fds[0]);
        return ran;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    for (;;) {
        // Checked in every round, so a program that keeps printing is stopped by the limit too.
        // The poll below waits 100 ms at most, which bounds how late a quiet one is noticed.
        if (std::chrono::steady_clock::now() > deadline) {
            ran.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char chunk[4096];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            // Reads on while there is data and asks about the exit only when the pipe is quiet.
            if (n > 0) {
                ran.out.append(chunk, size_t(n));
                continue;
            }
            // End of file means that no writer is left. The program itself may still be running,
            // so exited stays false and it is collected after the kill.
            if (n == 0) break;
        }
        if (::waitpid(pid, &ran.status, WNOHANG) == pid) {
            exited = true;
            // Helpers may keep the pipe open; what the browser printed is in.
            drain(fds[0], ran.out);
            break;
        }
    }
    ::close(fds[0]);
    ::kill(-pid, SIGKILL);  // the browser's own group: leftover helpers
    // A child that waitpid already collected above must not be waited for again. Otherwise the
    // kill has just ended it, and this collects its status.
    if (!exited) ::waitpid(pid, &ran.status, 0);
    return ran;
}

// The ampersand comes last: "&amp;lt;" has to become "&lt;", and replacing it first would turn the
// text into "<". Moving on by the length of the replacement keeps new text from being scanned
// again.
std::string unescapeHtml(std::string s) {
    const std::vector<std::pair<std::string, std::string>> entities = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
    return s;
}

// A quiet browser in a fresh profile that reaches nothing by itself.
std::vector<std::string> browserArgs(const std::string& path, const std::filesystem::path& profile) {
    // The browser's data goes into a subfolder, where devtoolsPort looks for its file; the error
    // output lies beside it.
    std::vector<std::string> args = {path,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-proxy-server",
                                     "--user-data-dir=" + (profile / "profile").string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses root
    return args;
}

}  // namespace

headlessChromium::headlessChromium() : path_(findOnPath({"chromium", "chromium-browser"})) {}

browserRun headlessChromium::load(const std::string& url,
                                  const std::vector<std::string>& extraFlags,
                                  std::chrono::seconds limit) const {
    // Lives until the return, so the error file can still be read below.
    profileFolder profile;
    if (!path_ || !profile.made()) return {.out = "(no browser or no profile folder)"};
    std::vector<std::string> args = browserArgs(*path_, profile.path());
    // Lets the page's clock run through 10000 ms of virtual time before the DOM is printed, so
    // timers and fetches can finish without the test waiting that long.
    args.push_back("--virtual-time-budget=10000");
    args.insert(args.end(), extraFlags.begin(), extraFlags.end());
    args.push_back("--dump-dom");
    args.push_back(url);
    std::string errPath = (profile.path() / "stderr.txt").string();
    browserRun ran = runProgram(args, errPath, limit);
    // An empty output is replaced by what the browser wrote to standard error, so that a failing
    // test shows the cause.
    if (ran.out.empty()) ran.out = "(no DOM; browser said: " + readAll(errPath) + ")";
    return ran;
}

// The element reads "waiting" until the fetch settles, then "read " with the body or "refused "
// with the error's name, such as TypeError for a request blocked by CORS. The address and the
// method are pasted into script strings, so they must not contain quotes.
std::string fetchingPage(const std::string& url, const std::string& method) {
    return R"(<!doctype html><html><body><pre id="out">waiting</pre><script>
const out = document.getElementById("out");
fetch(")" + url + R"(", {method: ")" + method + R"("})
  .then(r => r.text())
  .then(t => { out.textContent = "read " + t; }, e => { out.textContent = "refused " + e.name; });
</script></body></html>)";
}

// Builds an expression for evaluate and waitFor. It gives the text as rendered, or null while the
// card or the part, named by its class without the dot, is not on the page.
std::string cardPartShown(const std::string& scaleId, const std::string& part) {
    return "(() => { const e = document.querySelector('section[data-scale=\"" + scaleId + "\"] ." +
           part + "'); return e ? e.innerText : null; })()";
}

std::string cardClasses(const std::string& scaleId) {
    return "(() => { const e = document.querySelector('section[data-scale=\"" + scaleId +
           "\"]'); return e ? e.className : null; })()";
}

// For a DOM holding <pre id="out">read a &amp; b</pre> this gives "read a & b". A text without the
// element comes back whole, so the messages that load puts in place of a DOM reach the test.
std::string pageOutput(const std::string& dom) {
    const std::string open = "<pre id=\"out\">";
    size_t start = dom.find(open);
    size_t end = dom.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) return dom;
    start += open.size();
    return unescapeHtml(dom.substr(start, end - start));
}

// Binds before the thread starts, so the port is known when the constructor returns. If binding
// fails, no thread is started, which is why the destructor asks joinable.
pageServer::pageServer(std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page_, "text/html");
    });
    port_ = server_.bind_to_any_port("0.0.0.0");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
}

pageServer::~pageServer() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

// ---- a browser kept open ----

namespace asio = boost::asio;
namespace beast = boost::beast;

// The order of members matters: the destructor body kills the browser first, the socket goes
// before the io_context it refers to, and the profile folder is removed last, when the browser no
// longer writes to it.
struct openBrowser::session {
    profileFolder profile;
    pid_t pid = -1;
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> socket{io};
    int nextId = 1;

    ~session() {
        // Without a child there is nothing to end, and the negated number would reach others: 0
        // means the caller's own group, and -1 would turn into process 1.
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // The port the browser's DevTools listen on, once it has written it.
    std::optional<int> devtoolsPort(std::chrono::seconds within) const {
        auto file = profile.path() / "profile" / "DevToolsActivePort";
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            int port = 0;
            // Fails while the file is missing or still empty, and then the loop tries again. Only
            // the number at its start is needed.
            if (in >> port && port > 0) return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // The WebSocket path of the browser's one page.
    std::optional<std::string> pagePath(int port) const {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        // The page may be listed later than the port opens, so this asks up to 100 times with 50
        // ms between, about 5 s of pauses besides the requests themselves.
        for (int tries = 0; tries < 100; ++tries) {
            auto got = client.Get("/json/list");
            if (got && got->status == 200) {
                auto targets = nlohmann::json::parse(got->body, nullptr, false);
                if (targets.is_array())
                    for (const auto& t : targets)
                        if (t.value("type", "") == "page") {
                            std::string url = t.value("webSocketDebuggerUrl", "");
                            // Host and port are cut off, as connect already has them; the
                            // handshake needs just the path.
                            auto at = url.find("/devtools/");
                            if (at != std::string::npos) return url.substr(at);
                        }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // Returns an empty string on success, since the result goes straight into problem_.
    std::string connect(int port, const std::string& path) {
        boost::system::error_code ec;
        asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), std::uint16_t(port));
        socket.next_layer().connect(at, ec);
        if (ec) return "can't connect to the browser's DevTools: " + ec.message();
        // A browser that stops answering fails the read instead of hanging the test.
        timeval limit{20, 0};
        ::setsockopt(socket.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof limit);
        socket.handshake("127.0.0.1:" + std::to_string(port), path, ec);
        if (ec) return "DevTools handshake: " + ec.message();
        return {};
    }

    // Sends one command and blocks until its answer is there. Null stands for a broken connection
    // as well as for an answer that carries an error instead of a result.
    nlohmann::json call(const std::string& method, nlohmann::json params) {
        const int id = nextId++;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        boost::system::error_code ec;
        socket.write(asio::buffer(message.dump()), ec);
        if (ec) return nullptr;
        for (;;) {
            beast::flat_buffer buffer;
            socket.read(buffer, ec);
            if (ec) return nullptr;
            auto answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            // DevTools sends events over the same socket, and these carry no id. Whatever doesn't
            // match this call's id is dropped.
            if (answer.is_object() && answer.value("id", 0) == id)
                return answer.contains("result") ? answer["result"] : nlohmann::json();
        }
    }
};

openBrowser::openBrowser(const headlessChromium& browser, const std::string& url,
                         const std::vector<std::string>& extraFlags)
    : session_(std::make_unique<session>()) {
    if (!browser.path() || !session_->profile.made()) {
        problem_ = "no browser or no profile folder";
        return;
    }
    std::vector<std::string> args = browserArgs(*browser.path(), session_->profile.path());
    // Port 0 lets the system choose a free one, so that browsers running side by side don't
    // collide. devtoolsPort then reads which it was.
    args.push_back("--remote-debugging-port=0");
    args.insert(args.end(), extraFlags.begin(), extraFlags.end());
    args.push_back(url);
    const auto errPath = (session_->profile.path() / "stderr.txt").string();
    // Standard output goes to this file and standard error to the one ending in .2, which is the
    // one quoted when no page turns up.
    int out = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    session_->pid = ::fork();
    if (session_->pid == 0) execInOwnGroup(args, out, errPath + ".2");
    if (out >= 0) ::close(out);
    // A failed fork leaves pid at -1: there is no port to wait for, and the session's destructor
    // has nothing to kill.
    auto port = session_->pid > 0 ? session_->devtoolsPort(std::chrono::seconds(30)) : std::nullopt;
    auto path = port ? session_->pagePath(*port) : std::nullopt;
    if (!path) {
        problem_ = "the browser offered no page to drive: " + readAll(errPath + ".2");
        return;
    }
    problem_ = session_->connect(*port, *path);
}

// Defaulted here because the unique_ptr can delete session only where that type is complete.
openBrowser::~openBrowser() = default;

nlohmann::json openBrowser::command(const std::string& method, nlohmann::json params) {
    // Once the start has failed, commands give null and leave the unconnected socket alone.
    if (!problem_.empty()) return nullptr;
    return session_->call(method, std::move(params));
}

// Asks for the value itself and not a handle to it, and waits for a promise to settle. Null can
// mean a failed command, an expression that threw, or a result that is null or undefined.
nlohmann::json openBrowser::evaluate(const std::string& expression) {
    nlohmann::json answer = command(
        "Runtime.evaluate",
        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer.is_object() || answer.contains("exceptionDetails")) return nullptr;
    return answer["result"].value("value", nlohmann::json());
}

// Evaluates at least once, even with no time given. It returns the last value seen, so a test can
// compare it with the wanted one and show the difference.
nlohmann::json openBrowser::waitFor(const std::string& expression, const nlohmann::json& want,
                                    std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    nlohmann::json seen = evaluate(expression);
    while (seen != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = evaluate(expression);
    }
    return seen;
}

namespace {

// Four characters make three bytes: "TWFu" gives "Man".
std::string fromBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    unsigned bits = 0;
    int held = 0;
    for (char c : text) {
        int v = value(c);
        // Skips padding and line breaks. Bits short of a whole byte are dropped at the end, so
        // "TQ==" gives 12 bits, of which 8 make "M" and 4 are left over.
        if (v < 0) continue;
        // Old bits run off the top of the unsigned value, which does no harm, as only the lowest
        // held bits are still wanted.
        bits = bits << 6 | unsigned(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes += char((bits >> held) & 0xff);
        }
    }
    return bytes;
}

}  // namespace

// Returns the bytes of a PNG, or an empty string if the command failed or brought no data.
std::string openBrowser::screenshot() {
    nlohmann::json shot = command("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.is_object() || !shot.contains("data")) return {};
    return fromBase64(shot["data"].get<std::string>());
}

}  // namespace kelvarn::test
