#include "platform/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "platform/os_error_posix.h"
#include "platform/process.h"

extern char** environ;

namespace kelvarn::platform {

bool isAdmin() { return ::geteuid() == 0; }

const char* const elevationNotice = "This needs administrator rights. sudo will ask for permission.";
const char* const elevationAdvice = "Run the command again as root, for example with sudo.";
const bool elevationWaitsForEnter = false;
const char* const adminConsole = "a root shell";

// A command sudo itself started for another user than root: sudo names
// that user, and stays the command's parent. A root shell sudo opened
// passes the name on, but there root chose the settings.
bool isElevatedCopy() {
    std::string caller = env("SUDO_UID").value_or("");
    if (::geteuid() != 0 || caller.empty() || caller == "0") return false;
    std::ifstream parent(fmt::format("/proc/{}/comm", ::getppid()));
    std::string name;
    std::getline(parent, name);
    return name == "sudo";
}

namespace {

// The service's stand-ins for tests name a program that root would run:
// never handed to an elevated copy, and never silently dropped either (the
// copy would then use the machine's own systemd).
constexpr const char* rootOnlySettings[] = {"KELVARN_SYSTEMD_UNITS", "KELVARN_SYSTEMCTL"};

result<> checkRootOnlySettings() {
    std::vector<std::string> set;
    for (const char* name : rootOnlySettings)
        if (!env(name).value_or("").empty()) set.push_back(name);
    if (set.empty()) return {};
    std::string names;
    for (const auto& name : set) names += (names.empty() ? "" : " and ") + name;
    return fail(fmt::format("{} {} only for a root shell (unset {}, or run the command as root)",
                            names, set.size() == 1 ? "is" : "are", set.size() == 1 ? "it" : "them"));
}

// Only the settings in force are asked for: a sudo rule without SETENV
// refuses every name it is asked to keep, set or not.
std::vector<std::string> settingsInForce() {
    std::vector<std::string> names;
    for (const char* name : backEndSettings)
        if (!env(name).value_or("").empty()) names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names, std::string_view between) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += between;
        out += name;
    }
    return out;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// A word as a shell reads it back: plain when it is safe, else in single quotes.
std::string shellWord(const std::string& word) {
    bool plain = !word.empty() &&
                 word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_./:=+,@%") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct sudoRun {
    int status = 0;
    std::string stderrStart;  // the first few KiB sudo and the copy wrote to standard error
};

// One read from the pipe passed on and its start kept; false at its end.
bool relayOnce(int fd, sudoRun& run) {
    constexpr size_t keep = 4096;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    [[maybe_unused]] ssize_t shown = ::write(STDERR_FILENO, buffer, size_t(n));
    if (run.stderrStart.size() < keep)
        run.stderrStart.append(buffer, std::min(size_t(n), keep - run.stderrStart.size()));
    return true;
}

// Passes what arrives on the pipe on to this process's standard error, and
// keeps its start, until the pipe ends or the child has ended.
void relayStderr(int fd, pid_t pid, sudoRun& run, bool& reaped) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            if (!relayOnce(fd, run)) return;
            continue;
        }
        // A program the copy left running may hold the pipe open: once the
        // copy itself has ended, pass on what is left and stop.
        if (::waitpid(pid, &run.status, WNOHANG) == pid) {
            reaped = true;
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            while (relayOnce(fd, run)) {}
            return;
        }
    }
}

result<sudoRun> runSudo(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("can't start sudo: " + osMessage(errno));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "sudo", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return fail("can't start sudo: " + osMessage(rc));
    }
    // The copy shares this terminal: Ctrl+C reaches it directly.
    struct sigaction ignore{}, oldInt{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    sudoRun run;
    bool reaped = false;
    relayStderr(pipeFds[0], pid, run, reaped);
    ::close(pipeFds[0]);
    while (!reaped && ::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {}
    ::sigaction(SIGINT, &oldInt, nullptr);
    return run;
}

// The settings sudo said it won't keep: those its refusal names, or all
// that were asked for when it names none (the refusal of -E style rules).
std::optional<std::vector<std::string>> refusedSettings(const sudoRun& run,
                                                        const std::vector<std::string>& asked) {
    if (asked.empty() || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 1) return std::nullopt;
    const std::string& said = run.stderrStart;
    bool refusedAll = said.find("not allowed to preserve the environment") != std::string::npos;
    size_t listAt = said.find("not allowed to set the following environment variables");
    if (!refusedAll && listAt == std::string::npos) {
        // In another language sudo still names the variables after "sudo:".
        listAt = said.find("sudo:");
        if (listAt == std::string::npos) return std::nullopt;
    }
    if (refusedAll) return asked;
    std::string refusal = said.substr(listAt, said.find('\n', listAt) - listAt);
    std::vector<std::string> named;
    for (const auto& name : asked)
        if (refusal.find(name) != std::string::npos) named.push_back(name);
    if (named.empty()) return std::nullopt;
    return named;
}

error refusalError(const std::vector<std::string>& refused, const std::string& exe,
                   const std::vector<std::string>& args) {
    std::string example;
    for (const auto& name : refused) example += name + "=... ";
    example += shellWord(exe);
    for (const auto& arg : args) example += " " + shellWord(arg);
    return error(fmt::format(
        "sudo won't pass on {0} to the command, as its rule for this program doesn't allow it "
        "(run the command as root with {1} set, for example in a root shell: {2}, or ask for "
        "Defaults env_keep += \"{3}\" in the sudo rules)",
        listed(refused), refused.size() == 1 ? "it" : "them", example,
        joined(refused, " ")));
}

}  // namespace

result<int> relaunchAsAdmin(const std::vector<std::string>& args) {
    if (auto allowed = checkRootOnlySettings(); !allowed) return fail(std::move(allowed.error()));
    auto exe = executablePath();
    if (!exe) return fail(std::move(exe.error()));
    std::vector<std::string> kept = settingsInForce();
    // Each argument is its own argv entry, so spaces keep their boundaries.
    std::vector<std::string> words = {"sudo"};
    if (!kept.empty()) words.push_back("--preserve-env=" + joined(kept, ","));
    words.push_back("--");
    words.push_back(*exe);
    words.insert(words.end(), args.begin(), args.end());
    auto run = runSudo(std::move(words));
    if (!run) return fail(std::move(run.error()));
    // Running without them would use another back end, so a
    // refusal is a problem, not a reason to try again without them.
    if (auto refused = refusedSettings(*run, kept)) return fail(refusalError(*refused, *exe, args));
    if (WIFEXITED(run->status)) return WEXITSTATUS(run->status);
    return 128 + (WIFSIGNALED(run->status) ? WTERMSIG(run->status) : 0);
}

// sudo hands the settings over itself (--preserve-env above), and the copy
// shares the caller's terminal: there is nothing to take.
result<commandLine> takeHandOver(std::vector<std::string> args) {
    return commandLine{std::move(args), false};
}

}  // namespace kelvarn::platform
