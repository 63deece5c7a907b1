// Fixtures for running the built programs: each test gets a scratch folder
// standing in for the machine's data and program folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/skips.h"

namespace kelvarn::e2e {

using namespace std::chrono_literals;

using test::envAdditions;
using test::inFreshNetns;
using test::needsNetns;
using test::wholeLines;
using test::windowsCommand;

// A program run as a user runs it (see support/process_posix.h), failing the
// running test when it can't be started or outlives a wait.
class process : public test::process {
public:
    // Without outputFile its output is captured in memory; with it, both
    // streams go to that file (or pipe) instead.
    explicit process(std::vector<std::string> argv, const envAdditions& env = {},
                     std::optional<std::filesystem::path> outputFile = std::nullopt);

    // The exit code (128 + signal when a signal ended it). After the time-out
    // the program is killed with SIGKILL, the test fails, and -1 is returned.
    int wait(std::chrono::milliseconds timeout);
};

// The path of the built Linux program.
std::string kelvarnExe();

// A fresh empty folder, removed with everything in it at the end.
class scratchFolder {
public:
    scratchFolder();
    ~scratchFolder();
    scratchFolder(const scratchFolder&) = delete;
    scratchFolder& operator=(const scratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The Linux program with ProgramData and ProgramFiles in the scratch folder.
class e2eTest : public testing::Test {
protected:
    std::unique_ptr<process> start(const std::vector<std::string>& args, envAdditions extra = {});
    virtual envAdditions userEnv();

    scratchFolder scratch;
};

// KelvarnScales.exe under wine; skipped when it isn't built. Each test runs
// its own wine server: wine makes sockets in the server's process, so a
// server shared with another test would sit in that test's network namespace.
class windowsE2eTest : public e2eTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<process> startWindows(const std::vector<std::string>& args,
                                          const envAdditions& extra = {});
    // The same with ProgramData and ProgramFiles in the scratch folder.
    std::unique_ptr<process> startWindowsInFolders(
        const std::vector<std::string>& args, const envAdditions& extra = {},
        std::optional<std::filesystem::path> outputFile = std::nullopt);
    envAdditions userEnv() override;
};

// The whole file, or "" when it can't be read.
std::string slurp(const std::filesystem::path& path);
// Waits until the file holds the text: false when it didn't within the time.
bool waitForFileText(const std::filesystem::path& path, std::string_view text,
                     std::chrono::milliseconds within);

// A loopback port that nothing listens on: bound once, then closed.
std::uint16_t closedLoopbackPort();

}  // namespace kelvarn::e2e
