/*
 * Starts the built programs as child processes against a scratch folder and turns a failed launch
 * or a hang into a test failure. Each start layers its environment from the fixture's virtual
 * userEnv() up to the test's own extras, a later layer replacing the same name. Under wine the
 * order matters: SetUp makes the folder TMPDIR names before a program starts, and TearDown stops
 * the server while that folder still exists, as the scratch member is destroyed later.
 */
#include "e2e/fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serial/port.h"

namespace kelvarn::e2e {

namespace {

// Wine's Z: drive normally stands for the root folder, so the path must be absolute:
// "/tmp/e2e-a/x" becomes "Z:\tmp\e2e-a\x".
std::string windowsPath(const std::filesystem::path& p) {
    std::string out = "Z:" + p.string();
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

bool windowsExeBuilt() {
    return windowsCommand({}).has_value();
}

}  // namespace

process::process(std::vector<std::string> argv, const envAdditions& env,
                 std::optional<std::filesystem::path> outputFile)
    : test::process(std::move(argv), env, std::move(outputFile)) {
    // A constructor can't use gtest's fatal assertions, which return from the function, so the
    // failure is recorded and the test runs on.
    if (!startError().empty()) ADD_FAILURE() << startError();
}

int process::wait(std::chrono::milliseconds timeout) {
    if (auto code = waitOrKill(timeout)) return *code;
    ADD_FAILURE() << "pid " << pid() << " still running after " << timeout.count() << " ms; killed";
    return -1;
}

std::string kelvarnExe() {
    return KELVARN_EXE;
}

scratchFolder::scratchFolder() {
    const char* base = std::getenv("KELVARN_TEST_TMP");
    // An empty variable counts as unset.
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::error_code ec;
    // An error here isn't reported by itself: mkdtemp then fails in the missing folder and reports
    // it.
    std::filesystem::create_directories(root, ec);
    std::string pattern = (root / "e2e-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so the pattern is the folder's real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "can't make a folder in " << root;
    path_ = pattern;
}

scratchFolder::~scratchFolder() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor,
    // which would end the whole test run.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

envAdditions e2eTest::userEnv() {
    // A unit folder that isn't there: pair's restart of an installed
    // service never reaches the machine's systemd.
    // No serial port of the machine for a search either: a test names the
    // ptys it made.
    return {{"ProgramData", (scratch.path() / "ProgramData").string()},
            {"ProgramFiles", (scratch.path() / "ProgramFiles").string()},
            {"KELVARN_SYSTEMD_UNITS", (scratch.path() / "no-systemd").string()},
            {serialPortsSetting, "none"}};
}

std::unique_ptr<process> e2eTest::start(const std::vector<std::string>& args, envAdditions extra) {
    std::vector<std::string> argv{kelvarnExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    envAdditions env = userEnv();
    for (auto& [name, value] : extra) env[name] = value;  // extra wins over the defaults
    return std::make_unique<process>(argv, env);
}

void windowsE2eTest::SetUp() {
    // A skip leaves only this function, so a derived SetUp has to check IsSkipped() before it goes
    // on.
    if (!windowsExeBuilt())
        KELVARN_SKIP_WITHOUT_WINE("KelvarnScales.exe not built (scripts/build makes it; set "
                                  "KELVARN_WINDOWS_EXE to build/windows/KelvarnScales.exe)");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix || !*prefix)
        KELVARN_SKIP_WITHOUT_WINE("WINEPREFIX not set (a prefix made once with wineboot --init, "
                                  "as scripts/test makes build/windows/wineprefix)");
    std::error_code ec;
    std::filesystem::create_directories(scratch.path() / "wine-tmp", ec);
}

envAdditions windowsE2eTest::userEnv() {
    // Wine keeps its server's socket under TMPDIR: a folder of this test's
    // own starts a server in this test's network namespace.
    return {{"ProgramData", windowsPath(scratch.path() / "ProgramData")},
            {"ProgramFiles", windowsPath(scratch.path() / "ProgramFiles")},
            {"TMPDIR", (scratch.path() / "wine-tmp").string()}};
}

void windowsE2eTest::TearDown() {
    if (IsSkipped()) return;
    // Needs the TMPDIR the programs had, to find this test's server. Its exit code is ignored;
    // only a time-out fails the test.
    process stopServer({"/usr/lib/wine/wineserver", "-k"}, userEnv());
    stopServer.wait(20s);
}

std::unique_ptr<process> windowsE2eTest::startWindows(const std::vector<std::string>& args,
                                                      const envAdditions& extra) {
    // Dereferenced unchecked: SetUp has already skipped the test if there is no command.
    auto run = windowsCommand(args);
    envAdditions env = userEnv();
    for (auto& [name, value] : run->env) env[name] = value;
    for (auto& [name, value] : extra) env[name] = value;
    return std::make_unique<process>(run->argv, env);
}

// Wine sets ProgramData and ProgramFiles from its prefix, whatever the
// environment says, so cmd sets them for the program. Wine escapes double
// quotes in the line it hands cmd, so neither the paths nor the arguments
// may hold spaces.
std::unique_ptr<process> windowsE2eTest::startWindowsInFolders(
    const std::vector<std::string>& args, const envAdditions& extra,
    std::optional<std::filesystem::path> outputFile) {
    auto run = windowsCommand({});
    envAdditions env = userEnv();
    std::string line;
    // No space before "&&", as cmd would take it into the value. For {"find"} the line ends up as
    // "set ProgramData=Z:\...&& set ProgramFiles=Z:\...&& Z:\...\KelvarnScales.exe find".
    for (const char* name : {"ProgramData", "ProgramFiles"})
        line += "set " + std::string(name) + "=" + env[name] + "&& ";
    line += windowsPath(run->argv[1]);
    for (const auto& arg : args) line += " " + arg;
    // Merged after the line is built, so a ProgramData in extra doesn't change what cmd sets.
    for (auto& [name, value] : run->env) env[name] = value;
    for (auto& [name, value] : extra) env[name] = value;
    return std::make_unique<process>(std::vector<std::string>{run->argv[0], "cmd", "/c", line}, env,
                                     std::move(outputFile));
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool waitForFileText(const std::filesystem::path& path, std::string_view text,
                     std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // Looks before it checks the time, so even a zero wait reads the file once. A file not there
    // yet reads as "" and is waited for.
    while (slurp(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::uint16_t closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname writes it back
    // into addr. Without a listen() call, the socket never accepts connections.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ADD_FAILURE() << "can't bind a loopback port";
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace kelvarn::e2e
