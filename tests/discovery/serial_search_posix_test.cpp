// The serial half of a search over kernel ptys whose far ends behave as
// indicators' UARTs do: only the ports the test made are ever opened.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/serial_search.h"
#include "support/libmodbus_server_posix.h"
#include "support/uart_indicator_posix.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::uartIndicator;
using mode = uartIndicator::mode;

// Runs searchSerialPorts against simulated indicators and checks the outcome, summary, lines and
// candidates reported for each port. The profiles supply the patterns that read a line and the
// request that may be sent; the ports go in as pty paths, and the results are matched to them by
// position. The indicators must outlive the search, since they play the far ends and are asked
// afterwards what they received and whether their port is free again. Other tests bound how long
// bad lines and a cancelled search may take.
profileDef serialProfile(std::string key, std::string name, serialSpec spec) {
    profileDef p{.Key = std::move(key), .Name = std::move(name)};
    p.Config.Serial = std::move(spec);
    return p;
}

std::vector<profileDef> yardSerialProfiles() {
    serialSpec continuous;
    // The group captures the signed digits: "ST,GS,+0001234kg" gives +0001234, which is read as
    // 1234 kg.
    continuous.Pattern = R"(ST,GS,([+-]\d+)kg)";
    serialSpec slow;
    slow.Baud = 2400;
    slow.DataBits = 7;
    slow.Parity = "even";
    slow.StablePattern = "^ST";
    serialSpec asked;
    asked.Baud = 4800;
    // Written with escapes, as a profile stores it; on the wire it is the three bytes W, CR, LF.
    asked.Request = R"(W\r\n)";
    // Has no serial settings of its own: it is the profile expected to match the port that answers
    // Modbus RTU.
    profileDef registers{.Key = "int32-at-0", .Name = "Int32 at 0"};
    return {serialProfile("continuous", "Continuous ST,GS", continuous),
            serialProfile("slow-7e1", "Slow 7E1", slow), serialProfile("asked-w", "Asked with W", asked),
            registers};
}

// The order of the indicators is the order the tests index the results by. The context is a fresh
// one that nothing cancels.
std::vector<foundPort> searchAll(const std::vector<uartIndicator*>& lines,
                                 const std::vector<profileDef>& profiles,
                                 const std::vector<scaleDef>& scales = {}) {
    std::vector<serialPortInfo> ports;
    for (auto* l : lines) ports.push_back({l->path(), ""});
    return searchSerialPorts(context(), ports, profiles, scales);
}

// One search covers seven ports that must each end differently or be read at different settings,
// so a port that disturbs another shows up too. The server, the lock and the configured scale have
// to be in place before the search starts.
TEST(serialSearch, findsEachIndicatorAsItIs) {
    uartIndicator fast({.how = mode::streams});
    uartIndicator slow({.how = mode::streams, .own = {2400, 7, 'E'}, .line = "ST,GS,+0000850kg\r\n"});
    uartIndicator asked({.how = mode::answers, .own = {4800, 8, 'N'}, .line = "+0000420kg\r\n",
                         .request = "W\r\n"});
    uartIndicator silent({.how = mode::silent});
    uartIndicator configured({.how = mode::streams});
    uartIndicator held({.how = mode::streams});
    uartIndicator rtu({.how = mode::relays, .own = {19200, 8, 'E'}});
    for (auto* l : {&fast, &slow, &asked, &silent, &configured, &held, &rtu}) ASSERT_TRUE(l->ok());
    test::libmodbusRtuServer unit5;
    // Two registers make one 32-bit value with the high word first: 0 * 65536 + 7000 = 7000, the
    // weight expected below.
    unit5.setHolding(0, std::vector<std::uint16_t>{0, 7000});
    auto serving = unit5.start(rtu.farPath(), 5, 19200, 'E');
    ASSERT_TRUE(serving) << serving.error().message();
    // Stands in for another program. A flock belongs to the open file description, so it conflicts
    // with a second open even within this process; O_NOCTTY keeps the pty from becoming the
    // controlling terminal. The descriptor stays open until the search has returned, or the port
    // would no longer be in use.
    int holder = ::open(held.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    scaleDef scale{.ID = "s1", .Name = "Weighbridge 1", .Connection = "serial", .SerialPort = configured.path()};

    auto found = searchAll({&fast, &slow, &asked, &silent, &configured, &held, &rtu}, yardSerialProfiles(), {scale});
    ::close(holder);
    ASSERT_EQ(found.size(), 7u);

    EXPECT_EQ(found[0].Outcome, "lines");
    EXPECT_EQ(found[0].Summary, "9600 8N1, a line every 0.1 s");
    EXPECT_EQ(found[0].Lines, (std::vector<std::string>{"ST,GS,+0001234kg", "ST,GS,+0001234kg"}));
    ASSERT_FALSE(found[0].Candidates.empty());
    EXPECT_EQ(found[0].Candidates[0].Key, "continuous");
    EXPECT_EQ(found[0].Candidates[0].WeightKg, 1234);
    EXPECT_EQ(found[0].Candidates[0].Score, 10);

    EXPECT_EQ(found[1].Outcome, "lines");
    EXPECT_EQ(found[1].Summary, "2400 7E1, a line every 0.1 s");
    ASSERT_FALSE(found[1].Candidates.empty());
    EXPECT_EQ(found[1].Candidates[0].Key, "slow-7e1");
    EXPECT_EQ(found[1].Candidates[0].Score, 13);  // its stable pattern read the line
    EXPECT_EQ(found[1].Candidates[0].WeightKg, 850);

    EXPECT_EQ(found[2].Outcome, "answers");
    // The summary quotes the request, which doubles its backslashes; the Serial field below keeps
    // them single.
    EXPECT_EQ(found[2].Summary, R"(4800 8N1, answers the request "W\\r\\n")");
    EXPECT_EQ(found[2].Lines, (std::vector<std::string>{"+0000420kg", "+0000420kg"}));
    ASSERT_TRUE(found[2].Serial);
    EXPECT_EQ(found[2].Serial->Request, R"(W\r\n)");
    ASSERT_FALSE(found[2].Candidates.empty());
    EXPECT_EQ(found[2].Candidates[0].Key, "asked-w");
    EXPECT_EQ(found[2].Candidates[0].WeightKg, 420);
    // Nothing but the profiles' request was ever written.
    std::string wrote = asked.received();
    // Steps through the log one whole request at a time, so a stray byte or a cut-off request
    // fails as well: seven bytes would leave a lone "W" at 6.
    for (size_t at = 0; at < wrote.size(); at += 3) EXPECT_EQ(wrote.substr(at, 3), "W\r\n");

    EXPECT_EQ(found[3].Outcome, "silent");
    EXPECT_EQ(found[3].Summary, R"(silent at every speed, no clean answer to "W\\r\\n", no Modbus RTU unit 1 to 10 at 9600 or 19200 baud: check the cable and that the indicator's serial output is on)");
    EXPECT_EQ(fast.received(), "");  // listened to, never written to

    EXPECT_EQ(found[4].Outcome, "read_by_scale");
    EXPECT_EQ(found[4].Summary, R"(read by scale "Weighbridge 1")");
    // Matching the scale's port path has to settle this port before any open, so that a running
    // scale isn't disturbed.
    EXPECT_EQ(configured.opens(), 0);

    EXPECT_EQ(found[5].Outcome, "in_use");
    EXPECT_EQ(found[5].Summary, "it's in use by another program (close any other weighbridge software using it)");

    EXPECT_EQ(found[6].Outcome, "modbus_rtu");
    EXPECT_EQ(found[6].Summary, "Modbus RTU at 19200 8E1, unit 5");
    EXPECT_EQ(found[6].UnitID, 5);
    ASSERT_FALSE(found[6].Candidates.empty());
    EXPECT_EQ(found[6].Candidates[0].Key, "int32-at-0");
    EXPECT_EQ(found[6].Candidates[0].WeightKg, 7000);
    EXPECT_EQ(found[6].Candidates[0].Score, 10);

    // The held port counts as well, since its lock went with the close above. The configured one
    // is left out because it was never opened.
    for (auto* l : {&fast, &slow, &asked, &silent, &held, &rtu}) EXPECT_TRUE(l->free()) << l->path();
}

// The profiles' patterns don't fit this line, yet its weight must still be shown, through
// DefaultKg. Candidates may be listed, but none with a score above 0.
TEST(serialSearch, aLineNoProfileReadsShowsTheDefaultRulesWeight) {
    uartIndicator plain({.how = mode::streams, .line = "GROSS    512.5 KG\r\n"});
    ASSERT_TRUE(plain.ok());
    auto found = searchAll({&plain}, yardSerialProfiles());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].DefaultKg, 512.5);
    for (const candidate& c : found[0].Candidates) EXPECT_LE(c.Score, 0) << c.Key << ": " << c.Reason;
}

TEST(serialSearch, badLinesAreReportedInWordsWithinTheirBound) {
    struct badCase {
        const char* name;
        uartIndicator::behaviour line;
        const char* outcome;
        const char* summaryStart;
    };
    // An indicator that answers with garbage counts as silent, not unreadable, because nothing
    // arrives while the search only listens. The last summary ends at the colon, as the system's
    // error text follows it.
    const badCase cases[] = {
        {"floods bytes at every setting", {.how = mode::floods}, "unreadable", "bytes arrive but never a clean line"},
        {"sends a 10 MB line", {.how = mode::sendsHugeLine}, "unreadable", "bytes arrive but never a clean line"},
        {"answers every request with garbage", {.how = mode::answersGarbage}, "silent", "silent at every speed, no clean answer to"},
        {"closes at once", {.how = mode::closesAtOnce}, "failed", "lost it while listening at 9600 8N1: "},
    };
    // Held by pointer so that the addresses in all stay valid while this vector grows.
    std::vector<std::unique_ptr<uartIndicator>> lines;
    std::vector<uartIndicator*> all;
    for (const badCase& c : cases) {
        lines.push_back(std::make_unique<uartIndicator>(c.line));
        ASSERT_TRUE(lines.back()->ok()) << c.name;
        all.push_back(lines.back().get());
    }
    auto began = steadyClock::now();
    auto found = searchAll(all, yardSerialProfiles());
    // Every setting at most promisingWindow, every request answerWindow.
    EXPECT_LT(steadyClock::now() - began, 18 * promisingWindow);
    ASSERT_EQ(found.size(), std::size(cases));
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].Outcome, cases[i].outcome) << cases[i].name << ": " << found[i].Summary;
        EXPECT_TRUE(found[i].Summary.starts_with(cases[i].summaryStart)) << cases[i].name << ": " << found[i].Summary;
        EXPECT_TRUE(found[i].Lines.empty()) << cases[i].name;
    }
}

TEST(serialSearch, aCancelledSearchClosesEveryPortAtOnce) {
    std::vector<std::unique_ptr<uartIndicator>> lines;
    std::vector<serialPortInfo> ports;
    for (int i = 0; i < 4; ++i) {
        lines.push_back(std::make_unique<uartIndicator>(uartIndicator::behaviour{.how = mode::silent}));
        ASSERT_TRUE(lines.back()->ok());
        ports.push_back({lines.back()->path(), ""});
    }
    context search;
    // Atomic because the stopper thread writes it while this thread runs the search.
    std::atomic<steadyClock::time_point> cancelledAt{};
    std::thread stopper([&] {
        // Long enough for the search to be under way, so that the cancel has to interrupt open
        // ports.
        std::this_thread::sleep_for(1500ms);
        // Taken before the cancel, so the time cancelling takes is counted too.
        cancelledAt = steadyClock::now();
        search.cancel();
    });
    auto found = searchSerialPorts(search, ports, yardSerialProfiles(), {});
    // Taken before the join, so waiting for the thread isn't counted; the join then makes sure
    // cancelledAt has been set before it is read.
    auto returned = steadyClock::now();
    stopper.join();
    for (const foundPort& p : found) EXPECT_EQ(p.Outcome, "stopped") << p.Name << ": " << p.Summary;
    for (const auto& l : lines) EXPECT_TRUE(l->free()) << l->path();
    // A read waits at most 200 ms on a silent line, and a write 1 s.
    EXPECT_LT(returned - cancelledAt.load(), 1s);
}

}  // namespace
}  // namespace kelvarn
