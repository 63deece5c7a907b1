#include "platform/elevation.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error_posix.h"
#include "platform/process.h"

extern char** environ;

namespace kelvarn::platform {

bool isAdmin() { return ::geteuid() == 0; }

const char* const elevationNotice = "This needs administrator rights. sudo will ask for permission.";
const char* const elevationAdvice = "Run the command again as root, for example with sudo.";
const bool elevationWaitsForEnter = false;

result<int> relaunchAsAdmin(const std::vector<std::string>& args) {
    auto exe = executablePath();
    if (!exe) return fail(std::move(exe.error()));
    // Each argument is its own argv entry, so spaces keep their boundaries.
    // The agent's own settings survive sudo's clean environment.
    std::vector<std::string> words = {
        "sudo", "--preserve-env=ProgramData,ProgramFiles,KELVARN_URL,KELVARN_KEY,KELVARN_ORIGIN",
        "--", *exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail("can't start sudo: " + osMessage(rc));
    // The copy shares this terminal: Ctrl+C reaches it directly.
    struct sigaction ignore{}, oldInt{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ::sigaction(SIGINT, &oldInt, nullptr);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace kelvarn::platform
