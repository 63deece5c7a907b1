// The service as a systemd unit, driven through systemctl; systemd's SIGTERM
// is the stop request. KELVARN_SYSTEMD_UNITS and KELVARN_SYSTEMCTL name
// another unit folder and another systemctl, for tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/os_error_posix.h"
#include "platform/process.h"
#include "service/dispatcher.h"
#include "service/manager.h"

extern char** environ;

namespace kelvarn::service {

using namespace std::chrono_literals;
using platform::fileError;
using platform::osMessage;

const char* const managerName = "systemd";

namespace {

const std::string unitName = std::string(serviceName) + ".service";
// A systemctl that hangs is given up on; starting and stopping themselves
// are bounded by systemd's own time-outs.
constexpr auto systemctlBound = 30s;

std::string unitFolder() {
    std::string folder = platform::env("KELVARN_SYSTEMD_UNITS").value_or("");
    return folder.empty() ? "/etc/systemd/system" : folder;
}

std::string systemctlProgram() {
    std::string program = platform::env("KELVARN_SYSTEMCTL").value_or("");
    return program.empty() ? "systemctl" : program;
}

std::string unitPath() { return joinPath(unitFolder(), unitName); }

struct programRun {
    int status = 0;
    std::string out, err;
};

struct fdPair {
    int fds[2] = {-1, -1};
    ~fdPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Takes in what the child writes until both pipes end or the time is up.
bool drain(int outFd, int errFd, programRun& run, steadyClock::time_point until) {
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyClock::now());
        if (left <= 0ms) return false;
        int ready = ::poll(p, 2, int(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                p[i].fd = -1;
                --open;
            } else {
                into[i]->append(buffer, size_t(n));
            }
        }
    }
    return true;
}

// Runs a program from its argument vector (no shell), its output kept.
result<programRun> runProgram(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    fdPair out, err;
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)
        return fail("can't start " + words[0] + ": " + osMessage(errno));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(std::exchange(out.fds[1], -1));
    ::close(std::exchange(err.fds[1], -1));
    if (rc != 0) return fail("can't start " + words[0] + ": " + osMessage(rc));
    programRun run;
    bool finished = drain(out.fds[0], err.fds[0], run, deadlineAfter(systemctlBound));
    if (!finished) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {}
    if (!finished)
        return fail(fmt::format("{} didn't finish within {} s", words[0],
                                std::chrono::seconds(systemctlBound).count()));
    return run;
}

// One systemctl command; its own complaint when it fails.
result<std::string> systemctl(std::vector<std::string> args) {
    std::string shown = "systemctl";
    for (const auto& arg : args) shown += " " + arg;
    args.insert(args.begin(), systemctlProgram());
    auto run = runProgram(std::move(args));
    if (!run) return fail(std::move(run.error()));
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) return run->out;
    std::string said = trimSpace(run->err);
    if (size_t end = said.find('\n'); end != std::string::npos) said.resize(end);
    if (said.empty())
        said = WIFEXITED(run->status) ? fmt::format("exit code {}", WEXITSTATUS(run->status))
                                      : "ended by a signal";
    return fail(fmt::format("{}: {}", shown, lowerFirst(printable(said))));
}

// What a unit can't carry in a value: systemd drops an assignment that
// isn't UTF-8 or holds a control character. Names the first such character.
std::optional<std::string> uncarried(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        utf8Rune rune = decodeRune(text.substr(at));
        if (!rune.valid) return std::string("a byte that isn't UTF-8");
        if (rune.value < 0x20 || rune.value == 0x7f) return std::string("a control character");
        at += rune.size;
    }
    return std::nullopt;
}

// systemd runs no program whose path holds a quote of either kind or a
// backslash ("special characters"), however they are escaped.
std::optional<std::string> uncarriedInExecStart(std::string_view path) {
    for (char c : path) {
        if (c == '"') return std::string("a double quote");
        if (c == '\\') return std::string("a backslash");
        if (c == '\'') return std::string("a single quote");
    }
    return uncarried(path);
}

// A value in double quotes by systemd's rules: backslashes and quotes
// escaped, and "%" doubled so that no specifier is expanded.
std::string quotedForUnit(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += c;
        out += c;
    }
    return out + "\"";
}

struct setting {
    std::string name, value;
};

// The agent's own settings in force. systemd starts the service with none
// of the caller's environment: a setting in force at install goes into the
// unit, or the service would look for its pairing in the default data folder.
std::vector<setting> settingsInForce() {
    std::vector<setting> set;
    auto add = [&set](const char* name) {
        if (auto value = platform::env(name).value_or(""); !value.empty()) set.push_back({name, value});
    };
    for (const char* name : platform::folderSettings) add(name);
    for (const char* name : platform::backEndSettings) add(name);
    return set;
}

bool carriesTheKey(const std::vector<setting>& settings) {
    return std::ranges::any_of(settings, [](const setting& s) { return s.name == "KELVARN_KEY"; });
}

std::string unitText(const std::string& program, const std::vector<setting>& settings) {
    std::string environment;
    for (const auto& s : settings)
        environment += "Environment=" + quotedForUnit(s.name + "=" + s.value) + "\n";
    // systemd 252 restarts at one fixed delay: the 5, 10 and 30 s steps of
    // the Windows service need RestartSteps (systemd 254). With no start
    // limit it goes on restarting a program that keeps failing, as Windows
    // does for the third and later failures. Variables are never put into
    // ExecStart, so a "$" in the program's path stays as it is.
    return fmt::format(
        "# Reads the yard's weighbridges and scales over the network and sends the weights to "
        "Kelvarn.\n"
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "{}"
        "ExecStart={} service\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        displayName, environment, quotedForUnit(program));
}

bool regularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The unit's main process, watched through a pidfd so that a number used
// again by another process is never waited for.
class mainProcess {
public:
    explicit mainProcess(pid_t pid) {
        if (pid > 0) fd_ = int(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~mainProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    mainProcess(const mainProcess&) = delete;
    mainProcess& operator=(const mainProcess&) = delete;

    void waitForEnd(steadyClock::time_point deadline) const {
        if (fd_ < 0) return;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
            if (left <= 0ms) return;
            int ready = ::poll(&p, 1, int(left.count()));
            if (ready != 0 && !(ready < 0 && errno == EINTR)) return;
        }
    }

private:
    int fd_ = -1;
};

// Nothing to wait for when systemd names no process (MainPID=0) or can't be asked.
mainProcess watchMainProcess() {
    auto shown = systemctl({"show", "-p", "MainPID", unitName});
    std::string value = shown ? trimSpace(*shown) : "";
    constexpr std::string_view key = "MainPID=";
    pid_t pid = 0;
    if (value.starts_with(key)) {
        auto digits = std::string_view(value).substr(key.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    }
    return mainProcess(pid);
}

}  // namespace

struct serviceManager::handles {
    bool open = false;
};

serviceManager::serviceManager(std::unique_ptr<handles> h) : h_(std::move(h)) {}
serviceManager::~serviceManager() = default;
serviceManager::serviceManager(serviceManager&&) noexcept = default;
serviceManager& serviceManager::operator=(serviceManager&&) noexcept = default;

result<serviceManager> serviceManager::connect() {
    struct stat st{};
    std::string folder = unitFolder();
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(fmt::format("there is no unit folder {} (the service needs systemd)", folder));
    return serviceManager(std::make_unique<handles>());
}

// systemctl tells any user the unit's state.
result<serviceManager> serviceManager::connectToRead() { return connect(); }

result<> serviceManager::open() {
    h_->open = regularFile(unitPath());
    if (!h_->open)
        return fail(fmt::format("the service {} isn't installed (there is no {})", unitName,
                                unitPath()));
    return {};
}

void serviceManager::closeService() { h_->open = false; }

result<> serviceManager::checkRegistration(const std::string& program) {
    std::string_view folder = std::string_view(program).substr(0, program.rfind('/'));
    if (auto bad = uncarriedInExecStart(program))
        return fail(fmt::format("the install folder {} can't be named in a systemd unit: it holds {} "
                                "(set ProgramFiles to a folder without quotes, backslashes or control "
                                "characters)",
                                printable(folder), *bad));
    for (const auto& s : settingsInForce())
        if (auto bad = uncarried(s.value))
            return fail(fmt::format("{} can't be handed to the service: it holds {} (set {} to plain "
                                    "text, or unset it)",
                                    s.name, *bad, s.name));
    return {};
}

result<> serviceManager::create(const std::string& program) {
    if (auto fits = checkRegistration(program); !fits) return fail(std::move(fits.error()));
    auto settings = settingsInForce();
    std::string path = unitPath();
    // The back end's key is a secret: then only root reads the unit.
    auto access = carriesTheKey(settings) ? platform::fileAccess::ownerOnly
                                          : platform::fileAccess::othersRead;
    if (auto written = platform::writeNewFile(path, unitText(program, settings), access); !written)
        return fail(std::move(written.error()));
    auto reloaded = systemctl({"daemon-reload"});
    auto enabled = reloaded ? systemctl({"enable", unitName}) : reloaded;
    if (!enabled) {
        // Half a registration is none: the unit goes again.
        platform::removeFile(path);
        (void)systemctl({"daemon-reload"});
        return fail(std::move(enabled.error()));
    }
    h_->open = true;
    return {};
}

// The restart after a crash is part of the unit.
void serviceManager::setFailureActions() {}

void serviceManager::stopAndWait(std::chrono::milliseconds bound) {
    auto deadline = deadlineAfter(bound);
    // Asked before the stop: systemd forgets the process once the unit is down.
    mainProcess running = watchMainProcess();
    if (!systemctl({"stop", "--no-block", unitName})) return;
    for (;;) {
        auto now = state();
        if (!now || *now == "stopped" || steadyClock::now() >= deadline) break;
        std::this_thread::sleep_for(300ms);
    }
    // Its program is replaced or deleted only once it has let go of it.
    running.waitForEnd(deadline);
}

result<> serviceManager::start() {
    auto started = systemctl({"start", unitName});
    if (!started) return fail(std::move(started.error()));
    return {};
}

// systemctl starts a running unit without complaint.
bool serviceManager::alreadyRunning(const error&) { return false; }

result<> serviceManager::remove() {
    if (auto disabled = systemctl({"disable", unitName}); !disabled)
        return fail(std::move(disabled.error()));
    if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT)
        return fail(fileError("can't delete", unitPath(), errno));
    (void)systemctl({"daemon-reload"});
    return {};
}

result<std::string> serviceManager::state() {
    auto shown = systemctl({"show", "-p", "ActiveState", unitName});
    if (!shown) return fail(std::move(shown.error()));
    std::string value = trimSpace(*shown);
    constexpr std::string_view key = "ActiveState=";
    if (!value.starts_with(key)) return std::string("unknown");
    value.erase(0, key.size());
    if (value == "inactive" || value == "failed") return std::string("stopped");
    if (value == "activating") return std::string("starting");
    if (value == "deactivating") return std::string("stopping");
    if (value == "active" || value == "reloading") return std::string("running");
    return std::string("unknown");
}

result<> writeProgramCopy(const std::string& source, const std::string& path) {
    int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return fail(fileError("can't read", source, errno));
    int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (to < 0) {
        int code = errno;
        ::close(from);
        return fail(fileError("can't write", path, code));
    }
    result<> outcome;
    // A file left there before keeps no other rights.
    if (::fchmod(to, 0755) != 0) outcome = fail(fileError("can't set the rights of", path, errno));
    char buffer[65536];
    while (outcome) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) outcome = fail(fileError("can't read", source, errno));
        if (n <= 0) break;
        for (ssize_t done = 0; outcome && done < n;) {
            ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) outcome = fail(fileError("can't write", path, errno));
            else done += w;
        }
    }
    if (outcome && ::fsync(to) != 0) outcome = fail(fileError("can't write", path, errno));
    ::close(to);
    ::close(from);
    return outcome;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

result<> makeInstallFolder(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(fileError("can't make", part, errno));
        if (at == std::string::npos) break;
    }
    // The service runs what is in it as root: nobody else may put it there.
    return platform::guardFolder(path, platform::folderUse::program);
}

namespace {

// Tells systemd how far the service has come, through the socket it names
// in NOTIFY_SOCKET (a leading "@" is the abstract namespace).
void notifySystemd(std::string_view state) {
    std::string path = platform::env("NOTIFY_SOCKET").value_or("");
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
    ::close(fd);
}

// The host tells a stop under way again every second, for Windows' sake;
// systemd hears it once. Its own stop time-out (TimeoutStopSec, 90 s by
// default) outlasts the host's 10 s wait for the agent, so no
// EXTEND_TIMEOUT_USEC is needed.
void reportToSystemd(hostStatus status) {
    static std::atomic<bool> stopping = false;
    if (status == hostStatus::running) notifySystemd("READY=1");
    if (status == hostStatus::stopPending && !stopping.exchange(true)) notifySystemd("STOPPING=1");
}

}  // namespace

// systemd's own variable: a program run by another unit carries it too,
// so it only confirms the word "service" and never chooses the branch.
bool startedByServiceManager() { return false; }

result<> runDispatcher(const hostExecute& execute) {
    if (platform::env("INVOCATION_ID").value_or("").empty())
        return fail(fmt::format("this wasn't started by systemd (the service starts with: "
                                "systemctl start {})",
                                serviceName));
    context stopped;
    platform::interruptGuard terminate(stopped, true);
    execute(
        [&]() -> std::optional<controlRequest> {
            sleepCtx(stopped, steadyClock::duration::max());
            return controlRequest::stop;
        },
        reportToSystemd);
    return {};
}

}  // namespace kelvarn::service
