#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using test::readFile;
using test::scopedEnv;
using test::tempFolder;
using namespace std::chrono_literals;

// Paths are built from the platform's own separator, so one table serves Windows and POSIX.
const std::string sep(1, platform::pathSeparator());

TEST(Folders, FollowTheirVariablesAndFallBackWhenUnsetOrEmpty) {
    // No value stands for an unset variable and "" for one that is set but empty; both must give
    // the fallback. The last case has doubled and trailing separators: with '/', "/srv//data//"
    // must become "/srv/data/Kelvarn Scales".
    struct folderCase {
        std::optional<std::string> value;
        std::string dataDir;
    };
    const std::string root = platform::fallbackDataRoot();
    const std::vector<folderCase> cases = {
        {std::nullopt, root + sep + "Kelvarn Scales"},
        {"", root + sep + "Kelvarn Scales"},
        {sep + "srv" + sep + "data", sep + "srv" + sep + "data" + sep + "Kelvarn Scales"},
        {sep + "srv" + sep + sep + "data" + sep + sep,
         sep + "srv" + sep + "data" + sep + "Kelvarn Scales"},
    };
    for (const auto& c : cases) {
        scopedEnv data("ProgramData", c.value);
        scopedEnv install("ProgramFiles", c.value);
        EXPECT_EQ(dataDir(), c.dataDir) << c.value.value_or("(unset)");
        // The two folders agree only when both variables hold the same path; otherwise the install
        // folder comes from a fallback root of its own.
        std::string expectedInstall = c.value && !c.value->empty()
                                          ? c.dataDir
                                          : platform::fallbackInstallRoot() + sep + "Kelvarn Scales";
        EXPECT_EQ(installDir(), expectedInstall);
        EXPECT_EQ(logPath(), c.dataDir + sep + "agent.log");
    }
}

TEST(Log, StampIsLocalTimeInNineteenCharacters) {
    // Only the shape is compared, because the digits depend on the time zone of the machine.
    std::string stamp = logStamp(std::time_t(0) + 86400 * 365);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
}

// root is declared first because the variable and the paths below are made from it.
class LogFile : public ::testing::Test {
protected:
    tempFolder root;
    scopedEnv data{"ProgramData", root.str()};
    std::filesystem::path folder = root.path() / "Kelvarn Scales";
    std::filesystem::path log = folder / "agent.log";
    std::filesystem::path previous = folder / "agent.log.1";
    void SetUp() override { setLogToConsole(false); }
    void TearDown() override {
        setLogToConsole(true);
        // Writers set by the tests refer to a console that lives in the test body, so none may
        // stay set once the test is over.
        setLogEchoWriter({});
    }
};

TEST_F(LogFile, WritesStampTwoSpacesMessageAndCrLf) {
    logf("{}: reading again", "Bridge 1");
    std::string text = readFile(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  Bridge 1: reading again\r\n)")))
        << text;
}

TEST_F(LogFile, EchoesTheSameBytesOnTheConsoleWhileOn) {
    setLogToConsole(true);
    testing::internal::CaptureStdout();
    logLine("first\nsecond");
    platform::finishQueuedStdout();
    std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, readFile(log));
    EXPECT_TRUE(echoed.ends_with("  first\\x0asecond\r\n"));

    setLogToConsole(false);
    testing::internal::CaptureStdout();
    logLine("quiet");
    platform::finishQueuedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(readFile(log).ends_with("  quiet\r\n"));
}

// A console that takes no output: a selection in its window, a pager that
// waits. Writes block until it is let go.
class stuckConsole {
public:
    // The writer counts itself before it blocks, so waitForWriter can tell that a thread is held
    // here. The wait gives up the mutex, which lets the other methods in meanwhile, and the bytes
    // count as shown only once the console is let go.
    void write(std::string_view bytes) {
        std::unique_lock lock(mu_);
        ++writers_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return free_; });
        shown_ += bytes;
    }
    bool waitForWriter(std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        // The count never goes down, so a writer that arrived before this call is seen too.
        return changed_.wait_for(lock, within, [&] { return writers_ > 0; });
    }
    void letGo() {
        std::lock_guard lock(mu_);
        // This stays set, so later writes go straight through.
        free_ = true;
        changed_.notify_all();
    }
    std::string shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int writers_ = 0;
    bool free_ = false;
    std::string shown_;
};

// Whichever thread logs, the Modbus loop's included, goes on at once; the
// console's own writer is the one that waits.
TEST_F(LogFile, AStuckConsoleHoldsUpNoThreadThatLogs) {
    stuckConsole console;
    setLogEchoWriter([&](std::string_view bytes) { console.write(bytes); });
    setLogToConsole(true);
    auto first = std::async(std::launch::async, [] { logLine("first, from the Modbus loop"); });
    ASSERT_TRUE(console.waitForWriter(2s));
    bool firstReturned = first.wait_for(2s) == std::future_status::ready;
    auto second = std::async(std::launch::async, [] { logLine("second, from the report loop"); });
    bool secondReturned = second.wait_for(2s) == std::future_status::ready;
    std::string text = readFile(log);
    console.letGo();
    first.wait();
    second.wait();
    EXPECT_TRUE(firstReturned) << "the first thread to log waited for the console";
    EXPECT_TRUE(secondReturned) << "a stuck console held up another thread's log line";
    EXPECT_NE(text.find("  second, from the report loop\r\n"), std::string::npos) << text;

    // Once the console takes output again it shows both, in the file's order;
    // turning the echo off writes out what was queued.
    logLine("third");
    setLogToConsole(false);
    EXPECT_EQ(console.shown(), readFile(log));
    EXPECT_LT(console.shown().find("first"), console.shown().find("second"));
}

// The lines a stuck console can't take wait in a bounded queue; the file
// has them all, and the console is told how many it missed, where it
// missed them.
TEST_F(LogFile, AConsoleStuckForLongMissesLinesButTheFileKeepsThem) {
    stuckConsole console;
    setLogEchoWriter([&](std::string_view bytes) { console.write(bytes); });
    setLogToConsole(true);
    logLine("first");
    ASSERT_TRUE(console.waitForWriter(2s));
    const int lines = 200;
    for (int i = 0; i < lines; ++i) logf("poller line {} {}", i, std::string(3000, 'w'));
    console.letGo();
    platform::finishQueuedStdout();  // the console has caught up
    logLine("after");
    platform::finishQueuedStdout();

    std::string text = readFile(log);
    EXPECT_NE(text.find("poller line 199 "), std::string::npos);
    std::string shown = console.shown();
    EXPECT_LT(shown.size(), 300u * 1024);
    EXPECT_EQ(shown.find("poller line 199 "), std::string::npos);
    EXPECT_TRUE(std::regex_search(shown, std::regex(R"(w\r\n\(\d+ log lines were not shown here; they are in the log file\)\r\n)"
                                                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  after\r\n$)")))
        << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);
}

// A command's own lines, written after its log lines, come after them on
// the console, however far the echo has got.
TEST_F(LogFile, ACommandsOwnLineNeverPassesItsLogLines) {
    setLogToConsole(true);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) logf("line {}", i);
    platform::writeStdout("Done.\n");
    logLine("later");
    platform::finishQueuedStdout();
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("  line 299\r\nDone.\n"), std::string::npos)
        << shown.substr(0, std::min<size_t>(shown.size(), 300));
    EXPECT_TRUE(shown.ends_with("  later\r\n"));
}

TEST_F(LogFile, RotatesOnlyAboveOneMebibyteAndReplacesThePreviousFile) {
    // The logger makes this folder with its first line, but the files have to be there before
    // that.
    std::filesystem::create_directories(folder);
    test::writeFile(log, std::string(1024 * 1024, 'x'));
    test::writeFile(previous, "old generation\r\n");

    // The size is looked at before the line is added: 1048576 bytes are not above the limit, so
    // this line goes in and takes the file past it.
    logLine("at the limit");  // exactly 1 MiB: appended, not rotated
    EXPECT_TRUE(readFile(log).ends_with("  at the limit\r\n"));
    EXPECT_EQ(readFile(previous), "old generation\r\n");

    logLine("after the limit");  // now larger: rotated first
    EXPECT_TRUE(readFile(log).ends_with("  after the limit\r\n"));
    EXPECT_EQ(readFile(log).find("at the limit"), std::string::npos);
    std::string rotated = readFile(previous);
    // The x's and one whole line: 19 for the stamp, 2 spaces, 12 for the message and 2 for CR LF,
    // 1048611 bytes in all.
    EXPECT_EQ(rotated.size(), 1024 * 1024 + 19 + 2 + 12 + 2);
    EXPECT_TRUE(rotated.ends_with("  at the limit\r\n"));
}

// Whole lines of old log, just over `bytes` in all.
std::string oldLines(size_t bytes) {
    std::string text;
    for (int i = 0; text.size() <= bytes; ++i) text += fmt::format("old line {:07}\r\n", i);
    return text;
}

// When the previous generation can't take the log (here a folder stands in
// its place, as a viewer holding it would on Windows), the log keeps its
// newer half: it stays within its bound, and a log that grew past it
// before is cut back too.
TEST_F(LogFile, WhenThePreviousGenerationCantBeWrittenTheLogKeepsItsNewerHalf) {
    for (size_t before : {size_t(1024 * 1024 + 10), size_t(5 * 1024 * 1024)}) {
        SCOPED_TRACE(before);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(previous);
        test::writeFile(previous / "kept.txt", "someone's file");
        const std::string old = oldLines(before);
        test::writeFile(log, old);

        logLine("after the limit");
        const size_t newLine = 19 + std::string_view("  after the limit\r\n").size();
        std::string text = readFile(log);
        EXPECT_LE(text.size(), 512u * 1024 + 64);
        EXPECT_GE(text.size(), 512u * 1024 - 64);
        EXPECT_TRUE(text.starts_with("old line ")) << text.substr(0, 40);
        EXPECT_TRUE(old.ends_with(text.substr(0, text.size() - newLine)));
        EXPECT_TRUE(text.ends_with("  after the limit\r\n"));
        EXPECT_EQ(readFile(previous / "kept.txt"), "someone's file");
    }
    // Logging on, the log never passes a generation and a line.
    size_t largest = 0;
    for (int i = 0; i < 1000; ++i) {
        logf("line {} {}", i, std::string(3000, 'n'));
        largest = std::max<size_t>(largest, std::filesystem::file_size(log));
    }
    EXPECT_LE(largest, 1024u * 1024 + 4096);
}

TEST_F(LogFile, AMessageFromOutsideStaysOnItsOwnLine) {
    // A back-end message that tries to end the line and forge the next one.
    const std::string forged = "refused\r\n2026-01-01 00:00:00  paired with Evil Yard\x1b[2K";
    setLogToConsole(true);
    testing::internal::CaptureStdout();
    logf("sending readings to Kelvarn: {}", forged);
    platform::finishQueuedStdout();
    std::string echoed = testing::internal::GetCapturedStdout();
    std::string text = readFile(log);
    EXPECT_EQ(echoed, text);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  sending readings to Kelvarn: )"
                         R"(refused\\x0d\\x0a2026-01-01 00:00:00  paired with Evil Yard\\x1b\[2K\r\n)")))
        << text;
}

TEST_F(LogFile, ALongMessageIsCutToOneBoundedLine) {
    // Three-byte characters, so a cut at a byte count would split one.
    std::string huge;
    // 15000 bytes, far above the 4096 that a line may take with its stamp, cut mark and CR LF.
    for (int i = 0; i < 5000; ++i) huge += "\u65e5";
    logLine(huge);
    logLine("next");
    std::string text = readFile(log);
    size_t end = text.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string first = text.substr(0, end + 2);
    EXPECT_LE(first.size(), 4096u);
    // The lower bound makes sure that no more is cut off than the limit asks for.
    EXPECT_GT(first.size(), 4000u);
    EXPECT_TRUE(first.ends_with(std::string("\u65e5") + std::string(cutMark) + "\r\n")) << first.substr(first.size() - 40);
    EXPECT_TRUE(text.substr(end + 2).ends_with("  next\r\n"));
}

// A logger that held on to the removed file would write "two" where nobody finds it, so the path
// has to be opened anew.
TEST_F(LogFile, RecreatesADeletedLog) {
    logLine("one");
    std::filesystem::remove(log);
    logLine("two");
    EXPECT_TRUE(readFile(log).ends_with("  two\r\n"));
    EXPECT_EQ(readFile(log).find("one"), std::string::npos);
}

TEST_F(LogFile, ManyWritersLeaveWholeLinesOnly) {
    const int writers = 8, lines = 200;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            // A line is at most 81 bytes, so all 1600 come to less than 130 kB and no rotation
            // takes any of them out of the file.
            for (int i = 0; i < lines; ++i) logf("writer {} line {} {}", w, i, std::string(40, 'z'));
        });
    for (auto& t : threads) t.join();

    std::string text = readFile(log);
    // The text is split at the line feeds, so each piece still ends in its carriage return. Two
    // lines run into each other would fail the match, and a lost one shows in the count.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  writer \d line \d+ z{40}\r)");
    int count = 0;
    for (size_t start = 0; start < text.size(); ++count) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
        start = end + 1;
    }
    EXPECT_EQ(count, writers * lines);
}

TEST(LogFailure, AFolderThatCantBeMadeLosesTheLineButNotItsEcho) {
    tempFolder root;
    // A file where the folder's parent should be: nothing can be created.
    test::writeFile(root.path() / "blocked", "");
    scopedEnv data("ProgramData", (root.path() / "blocked").string());
    setLogToConsole(true);
    testing::internal::CaptureStdout();
    logLine("still shown");
    platform::finishQueuedStdout();
    EXPECT_TRUE(testing::internal::GetCapturedStdout().ends_with("  still shown\r\n"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "blocked" / "Kelvarn Scales"));
}

}  // namespace
}  // namespace kelvarn
