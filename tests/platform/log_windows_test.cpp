// The log under Windows's sharing rules: a viewer that holds agent.log open
// without sharing deletion stops every rename of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using test::readFile;

// A viewer as many open a log: reading, letting others write, not delete.
class heldOpen {
public:
    explicit heldOpen(const std::filesystem::path& path)
        : handle_(CreateFileW(path.wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~heldOpen() {
        if (ok()) CloseHandle(handle_);
    }
    heldOpen(const heldOpen&) = delete;
    heldOpen& operator=(const heldOpen&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST(LogRotation, AViewerHoldingTheLogCantHoldOffRotation) {
    test::tempFolder root;
    test::scopedEnv data("ProgramData", root.str());
    setLogToConsole(false);
    const std::filesystem::path folder = root.path() / "Kelvarn Scales";
    const std::filesystem::path log = folder / "agent.log", previous = folder / "agent.log.1";
    std::filesystem::create_directories(folder);
    std::string old;
    for (int i = 0; old.size() <= 1024 * 1024; ++i) old += fmt::format("old line {:07}\r\n", i);
    test::writeFile(log, old);

    heldOpen viewer(log);
    ASSERT_TRUE(viewer.ok());
    const std::wstring elsewhere = (folder / "moved").wstring();
    ASSERT_FALSE(MoveFileExW(log.wstring().c_str(), elsewhere.c_str(), MOVEFILE_REPLACE_EXISTING))
        << "the viewer's handle should stop a rename";

    logLine("after the limit");
    EXPECT_EQ(readFile(previous), old);
    std::string text = readFile(log);
    EXPECT_TRUE(text.ends_with("  after the limit\r\n")) << text.substr(0, 80);
    EXPECT_LT(text.size(), 100u);

    // Logging on while the viewer stays, the log never passes a generation and a line.
    size_t largest = 0;
    for (int i = 0; i < 1000; ++i) {
        logf("line {} {}", i, std::string(3000, 'n'));
        largest = std::max<size_t>(largest, std::filesystem::file_size(log));
    }
    EXPECT_LE(largest, 1024u * 1024 + 4096);
    EXPECT_LE(std::filesystem::file_size(previous), 1024u * 1024 + 4096);
    setLogToConsole(true);
}

}  // namespace
}  // namespace kelvarn
