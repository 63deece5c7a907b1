// The serial session against kernel ptys: the test holds the indicator's end
// of the line (the master), the poller opens the slave as the scale's port.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/log.h"
#include "scales/poller.h"
#include "serial/framing.h"
#include "serial/port.h"
#include "serial/port_rules.h"
#include "serial/session.h"
#include "support/counting_opener.h"
#include "support/pty_posix.h"
#include "support/reader_checks_posix.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ptyPair;
using test::streamingIndicator;

// The end of every loss message for a port; the cause before it isn't fixed by the tests.
constexpr const char* lostAdvice = "(is the USB converter still plugged in?)";

using test::countingOpener;

class serialSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        def.ID = "line-1";
        def.Name = "Line 1";
        def.Connection = "serial";
        def.SerialPort = pty.slave();
        // Engages the optional, since tests write to its fields through def.Config.Serial-> before
        // start().
        def.Config.Serial = serialSpec{};
        setLogToConsole(false);
    }
    void TearDown() override {
        // Also reached when an ASSERT leaves a test early; destroying a thread that is still
        // joinable would end the whole test program.
        stop();
        setLogToConsole(true);
    }
    // Set def before calling this. A running session needs stop() first, because assigning to a
    // joinable thread terminates the program.
    void start() {
        poller = std::make_unique<scalePoller>(
            def, [](const scaleDef& d) { return std::make_unique<serialReader>(d); });
        task = std::thread([this] { poller->run(); });
    }
    // A case's own line, so that each starts from a fresh session.
    void startOn(const ptyPair& line) {
        def.SerialPort = line.slave();
        start();
    }
    // May be called twice: after the join the thread is no longer joinable, so TearDown's call
    // does nothing. The shutdown has to come first, or the join would wait on run() for good. The
    // poller itself is kept, so its last reading can still be checked afterwards.
    void stop() {
        if (!task.joinable()) return;
        poller->shutdown();
        task.join();
    }
    bool waitFor(const std::function<bool(const reading&)>& pred, steadyClock::duration within) {
        return test::waitForReading(*poller, pred, within);
    }
    bool waitForError(const std::string& text, steadyClock::duration within) {
        return waitFor([&](const reading& r) { return r.Error == text; }, within);
    }
    // Empty when the reading has no "lines" at all, as before the first line arrives.
    std::vector<std::string> lines() const {
        reading r = poller->current();
        if (!r.Raw.contains("lines")) return {};
        return r.Raw.at("lines").get<std::vector<std::string>>();
    }
    std::string logText() const { return fs::exists(logPath()) ? test::readFile(logPath()) : ""; }
    static size_t count(const std::string& text, const std::string& what) {
        return test::occurrences(text, what);
    }

    test::tempFolder data;
    // Declared after data, whose path it takes; destruction runs the other way, so the variable is
    // restored before the folder goes.
    test::scopedEnv programData{"ProgramData", data.str()};
    // Tells the tests when each attempt to open a port was made and which cancel it was given;
    // cases that count from zero clear it in between.
    countingOpener opener;
    ptyPair pty;
    scaleDef def;
    std::unique_ptr<scalePoller> poller;
    std::thread task;
};

TEST_F(serialSession, readsTheLinesAnIndicatorSends) {
    // The literal after \x02 is split because a hex escape takes in every hex digit that follows,
    // and "\x0212" would be one character.
    struct lineCase {
        std::string bytes;
        double wantKg;
        std::vector<std::string> wantLines;
    } cases[] = {
        {"ST,GS,+0001234kg\r\nST,GS,+0001234kg\r\n", 1234, {"ST,GS,+0001234kg", "ST,GS,+0001234kg"}},
        {"\x02" "12.5\x03", 12.5, {"12.5"}},
    };
    for (const lineCase& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        ptyPair line;
        ASSERT_TRUE(line.ok());
        startOn(line);
        ASSERT_TRUE(line.send(c.bytes));
        // The weight alone isn't enough to wait for: the first case sends the same line twice, so
        // 1234 is there after one line while the check below wants two.
        EXPECT_TRUE(waitFor(
            [&](const reading& r) {
                return r.Connected && r.WeightKg == c.wantKg && r.Error.empty() &&
                       r.Raw.contains("lines") && r.Raw.at("lines").size() == c.wantLines.size();
            },
            3s))
            << poller->current().Error;
        EXPECT_EQ(lines(), c.wantLines);
        EXPECT_EQ(poller->current().Raw.at("port"), line.slave());
        // Stopped before this case's pty goes out of scope, and so that the next case may call
        // start().
        stop();
    }
}

TEST_F(serialSession, publishesOneConnectedReadingPerLine) {
    start();
    std::set<double> seen;
    std::atomic<bool> sent = false;
    // Lines go out 150 ms apart while the loop below samples every millisecond, so no reading is
    // replaced before it is seen. The flag is set after the last pause, which gives 1005 its time
    // as well.
    std::thread indicator([&] {
        for (int kg = 1001; kg <= 1005; ++kg) {
            EXPECT_TRUE(pty.send("ST,GS,+000" + std::to_string(kg) + "kg\r\n"));
            std::this_thread::sleep_for(150ms);
        }
        sent = true;
    });
    while (!sent) {
        reading r = poller->current();
        if (r.Connected && r.WeightKg) seen.insert(*r.WeightKg);
        std::this_thread::sleep_for(1ms);
    }
    indicator.join();
    // An exact set: a missed line fails, and so does a weight made from part of a line.
    EXPECT_EQ(seen, (std::set<double>{1001, 1002, 1003, 1004, 1005}));
}

TEST_F(serialSession, sendsTheRequestOnOpeningAndThenAtThePollInterval) {
    // Backslashes and letters, as a user types them; the session turns them into the CR and LF
    // that arrive below.
    def.Config.Serial->Request = "W\\r\\n";
    def.Config.PollMs = 250;
    start();
    std::vector<steadyClock::time_point> sentAt;
    for (int i = 0; i < 4; ++i) {
        // Compares all that was received, so two requests arriving together would fail too.
        EXPECT_EQ(pty.receive(2000ms), "W\r\n");
        sentAt.push_back(steadyClock::now());
    }
    ASSERT_EQ(opener.attempts().size(), 1u);
    EXPECT_LT(sentAt[0] - opener.attempts()[0], 1s) << "sent as soon as the port opened";
    for (size_t i = 1; i < sentAt.size(); ++i) {
        // Times are taken on receipt, so a late receive shortens the next gap: 200 ms allows 50 ms
        // of that below the 250 ms interval. The upper bound is wide for a busy machine.
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 200ms);
        EXPECT_LT(sentAt[i] - sentAt[i - 1], 1s);
    }
}

TEST_F(serialSession, aSilentLineIsToldAfterThreeSecondsAgainAndAgainButNotLogged) {
    start();
    const std::string silent = nothingArrivingMessage(pty.slave(), false);
    auto began = steadyClock::now();
    ASSERT_TRUE(waitForError(silent, 6s)) << poller->current().Error;
    // The clock is read after start(), so the session may have begun counting its three seconds
    // slightly earlier; hence 2900 ms.
    EXPECT_GE(steadyClock::now() - began, 2900ms);
    // The one place the text is written out in full; the other checks take it from
    // nothingArrivingMessage and wouldn't notice a change of wording.
    EXPECT_EQ(poller->current().Error,
              pty.slave() +
                  " is open but nothing is arriving. Check the cable, that the indicator's serial "
                  "output is switched on, and whether it only sends the weight when asked (set a "
                  "request)");
    auto first = poller->current().ReadAt;
    EXPECT_TRUE(waitFor([&](const reading& r) { return r.Error == silent && r.ReadAt > first; }, 3s))
        << "the diagnosis repeats with a fresh reading";
    EXPECT_FALSE(poller->current().Raw.contains("lines"));
    EXPECT_EQ(opener.attempts().size(), 1u) << "the port stays open";
    EXPECT_EQ(count(logText(), "Line 1"), 0u) << logText();
    // One attempt to open, one cancel handed over: still running here, cancelled once stop() has
    // returned.
    ASSERT_EQ(opener.cancels().size(), 1u);
    EXPECT_FALSE(opener.cancels()[0].done());
    stop();
    EXPECT_TRUE(opener.cancels()[0].cancelled()) << "the port was given the poller's stop";
}

// The counters support reads: a line is a poll of an indicator that sends on
// its own, a silence is one time-out however often it is told, and a port
// that goes away is counted lost.
TEST_F(serialSession, countsLinesSilencesAndALostPort) {
    start();
    // Two lines make two polls: the first gives the one reading, "hello" the one noWeight failure.
    ASSERT_TRUE(pty.send("ST,GS,+0001234kg\r\nhello\r\n"));
    ASSERT_TRUE(waitFor([&](const reading&) { return poller->counters().seen().polls == 2; }, 3s));
    auto began = steadyClock::now();
    ASSERT_TRUE(waitForError(nothingArrivingMessage(pty.slave(), false), 6s)) << poller->current().Error;
    // The diagnosis is told again about once a second meanwhile.
    std::this_thread::sleep_for(std::max<steadyClock::duration>(2500ms, began + 5500ms - steadyClock::now()));
    countersSeen seen = poller->counters().seen();
    EXPECT_EQ(seen.polls, 2u);
    EXPECT_EQ(seen.readings, 1u);
    EXPECT_EQ(seen.failed(failureClass::noWeight), 1u);
    EXPECT_EQ(seen.failed(failureClass::timeout), 1u);
    EXPECT_EQ(seen.reconnects, 0u);
    EXPECT_TRUE(seen.lastReadingAt);
    EXPECT_TRUE(seen.frames.empty()) << "a serial line keeps its lines, not frames";

    // Closing the master is what unplugging looks like from the slave's side.
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&](const reading&) { return poller->counters().seen().failed(failureClass::portLost) == 1; }, 3s));
}

TEST_F(serialSession, bytesWithoutAWeightAreQuotedInTheError) {
    struct unreadableCase {
        std::string sent;
        std::string shownLine;  // the line as the error quotes it
    } cases[] = {
        {"OK\x01?\xff\r\n", "OK\x01?\xff"},
        {"abc", ""},  // never a line end: no line yet
    };
    for (const unreadableCase& c : cases) {
        SCOPED_TRACE(c.shownLine);
        ptyPair line;
        ASSERT_TRUE(line.ok());
        startOn(line);
        {
            // The inner scope ends the indicator before the session stops and before the line it
            // writes to is destroyed.
            streamingIndicator indicator(line, c.sent, 200ms);
            EXPECT_TRUE(waitForError(noWeightMessage(line.slave(), c.shownLine), 6s))
                << poller->current().Error;
        }
        stop();
    }
    // Reads the last reading of the stopped poller, so it belongs to the last case, "abc"; a case
    // added after that one would change the quoted text. startOn left that case's port in
    // def.SerialPort.
    EXPECT_EQ(poller->current().Error,
              "receiving from " + def.SerialPort +
                  " but can't find a weight in \"\". Check the baud rate and parity, or set a "
                  "weight pattern");
}

// A 7E1 indicator's bytes as an 8N1 reader gets them: each character's
// even parity bit in bit 7 (so CR arrives as 0x8D and only LF ends a line).
std::string sevenEvenAsEightNone(std::string_view line) {
    std::string bytes;
    // % binds tighter than <<, and << tighter than |, so an odd count of ones sets bit 7. 'T' is
    // 0x54 with three ones and becomes 0xD4; 'S' is 0x53 with four and stays, as does LF, 0x0A
    // with two. popcount accepts unsigned types only, hence the cast.
    for (char c : line) bytes += static_cast<char>(c | (std::popcount(static_cast<unsigned char>(c)) % 2 << 7));
    return bytes;
}

// Lines at the wrong line settings, and pieces of a line cut at the
// pending bound, are never weights: after 3 s the scale says it can't find
// one, quoting such a line; a good line afterwards reads at once.
TEST_F(serialSession, aLineAtTheWrongSettingsOrCutShortIsNeverAWeight) {
    // The second case is 12345.6 kg split at the bound: 511 x's and "12" make 513 bytes without a
    // line end, which the session cuts off as a line. The rest, "345.6 kg", looks like a good
    // weight but must not be taken for one. In the first case CR arrives as 0x8D, so it stays in
    // the quoted line.
    struct neverCase {
        std::string name;
        std::vector<std::string> sends;  // in turn, 100 ms apart, again and again
        std::vector<std::string> shown;  // the lines the error may quote
    } cases[] = {
        {"7E1 read at 8N1", {sevenEvenAsEightNone("ST,GS,+0012560kg\r\n")},
         {sevenEvenAsEightNone("ST,GS,+0012560kg\r")}},
        {"a number cut at the bound", {std::string(511, 'x'), "12", "345.6 kg\r\n"},
         {std::string(511, 'x') + "12", "345.6 kg"}},
    };
    for (const neverCase& c : cases) {
        SCOPED_TRACE(c.name);
        ptyPair line;
        ASSERT_TRUE(line.ok());
        startOn(line);
        std::optional<double> weighed;
        // Four seconds, to run past the three after which the diagnosis is due.
        for (auto until = steadyClock::now() + 4s; steadyClock::now() < until;) {
            for (const std::string& bytes : c.sends) {
                ASSERT_TRUE(line.send(bytes));
                // Instead of one 100 ms sleep, the reading is sampled every millisecond, so a
                // wrong weight that shows only briefly is caught; the first one is kept for the
                // message.
                for (auto next = steadyClock::now() + 100ms; steadyClock::now() < next;
                     std::this_thread::sleep_for(1ms))
                    if (reading r = poller->current(); r.WeightKg && !weighed) weighed = r.WeightKg;
            }
        }
        // The streamed part is evaluated only on failure, when weighed holds a value.
        EXPECT_FALSE(weighed) << "read as " << *weighed << " kg";
        std::vector<std::string> diagnoses;
        for (const std::string& shown : c.shown) diagnoses.push_back(noWeightMessage(line.slave(), shown));
        // Which of the lines was quoted last depends on timing, so any of them will do.
        EXPECT_TRUE(std::ranges::find(diagnoses, poller->current().Error) != diagnoses.end())
            << poller->current().Error;
        EXPECT_FALSE(poller->current().Connected);
        // Each case's last piece ends in LF, so nothing is pending and this line starts clean.
        ASSERT_TRUE(line.send("ST,GS,+0001234kg\r\n"));
        EXPECT_TRUE(waitFor([](const reading& r) { return r.Connected && r.WeightKg == 1234; }, 2s))
            << poller->current().Error;
        stop();
    }
}

// A converter moved to another USB socket: the name's link now leads to
// another device while the first stays open and silent. Once the silence
// has been told for a while, the port is looked at again and reopened.
TEST_F(serialSession, aSilentPortWhoseNameNowLeadsElsewhereIsReopened) {
    // pty stays open throughout, so nothing is lost on the first device; only a look at where the
    // name leads can bring about the reopening.
    ptyPair moved;
    ASSERT_TRUE(moved.ok());
    fs::path link = data.path() / "ttyScale";
    fs::create_symlink(pty.slave(), link);
    def.SerialPort = link.string();
    start();
    ASSERT_TRUE(waitForError(nothingArrivingMessage(link.string(), false), 5s)) << poller->current().Error;
    fs::remove(link);
    fs::create_symlink(moved.slave(), link);
    streamingIndicator indicator(moved, "ST,GS,+0002500kg\r\n", 100ms);
    EXPECT_TRUE(waitFor([](const reading& r) { return r.Connected && r.WeightKg == 2500; }, 15s))
        << poller->current().Error;
    // The first opening and the one after the move, with no failed attempt between them.
    EXPECT_EQ(opener.attempts().size(), 2u);
    EXPECT_EQ(count(logText(), "Line 1: lost " + link.string() + ": its name now leads to another device"), 1u)
        << logText();
}

// The converter is unplugged mid-session and plugged in again at once; then
// unplugged for longer (its device name vanishes) and plugged in again later,
// each time as another pty behind the same name.
TEST_F(serialSession, aLostPortIsLoggedOnceAndReopenedWithAGrowingPause) {
    fs::path link = data.path() / "ttyScale";
    // Renaming a fresh link over the old one replaces it in one step, so the name is never missing
    // for a moment; create_symlink fails on a name that exists.
    auto pointAt = [&](const fs::path& target) {
        fs::path fresh = data.path() / "ttyScale.new";
        fs::create_symlink(target, fresh);
        fs::rename(fresh, link);
    };
    auto weighs = [&](double kg) {
        return waitFor([&](const reading& r) { return r.Connected && r.WeightKg == kg; }, 5s);
    };
    auto isLost = [&](const reading& r) { return r.Error.starts_with("lost " + link.string() + ": "); };
    // The indicator on `line` goes away; the name points at `next` from then on.
    auto unplug = [&](std::unique_ptr<streamingIndicator>& indicator, ptyPair& line,
                      const fs::path& next) {
        // The writer goes first, as its line is about to close. The name is moved before the
        // close, so the reopening that follows the loss can't find the old device.
        indicator.reset();
        pointAt(next);
        line.closeMaster();
    };
    pointAt(pty.slave());
    def.SerialPort = link.string();
    start();
    // The lines outlive the indicator writing to them, even when a check fails.
    ptyPair second, back;
    auto indicator = std::make_unique<streamingIndicator>(pty, "ST,GS,+0001234kg\r\n", 100ms);
    ASSERT_TRUE(weighs(1234));

    ASSERT_TRUE(second.ok());
    unplug(indicator, pty, second.slave());
    ASSERT_TRUE(waitFor(isLost, 3s));
    // Kept for the second loss, which must give the same text, and for the count in the log.
    const std::string lost = poller->current().Error;
    EXPECT_TRUE(lost.ends_with(lostAdvice)) << lost;
    EXPECT_FALSE(poller->current().Connected);
    EXPECT_TRUE(poller->current().Raw.contains("lines")) << "the recent lines outlive the session";
    indicator = std::make_unique<streamingIndicator>(second, "ST,GS,+0001500kg\r\n", 100ms);
    ASSERT_TRUE(weighs(1500));

    // The same loss after good readings is not logged a second time.
    unplug(indicator, second, data.path() / "gone");
    ASSERT_TRUE(waitFor(isLost, 3s));
    EXPECT_EQ(poller->current().Error, lost);
    const std::string cantOpen = "can't open " + link.string() + ": " + noSuchPortMessage;
    ASSERT_TRUE(waitForError(cantOpen, 3s)) << poller->current().Error;
    for (auto until = steadyClock::now() + 6s;
         opener.attempts().size() < 5 && steadyClock::now() < until;)
        std::this_thread::sleep_for(10ms);
    auto attempts = opener.attempts();  // the two ptys opened, then three failures
    ASSERT_EQ(attempts.size(), 5u);
    // Attempts 0 and 1 opened the two ptys, 2 to 4 fail. The pause doubles: 1 s before attempt 3,
    // 2 s before 4, and 4 s before 5, which is checked below once the device is back.
    EXPECT_NEAR(std::chrono::duration<double>(attempts[3] - attempts[2]).count(), 1.0, 0.3);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[4] - attempts[3]).count(), 2.0, 0.3);

    ASSERT_TRUE(back.ok());
    // Has to happen within the 4 s pause, so that attempt 5 is the one that succeeds.
    pointAt(back.slave());
    indicator = std::make_unique<streamingIndicator>(back, "ST,GS,+0002000kg\r\n", 100ms);
    ASSERT_TRUE(waitFor([](const reading& r) { return r.Connected && r.WeightKg == 2000; }, 7s));
    attempts = opener.attempts();
    ASSERT_EQ(attempts.size(), 6u);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[5] - attempts[4]).count(), 4.0, 0.3);
    std::string log = logText();
    // Two losses and three failed openings, yet one log line for each message.
    EXPECT_EQ(count(log, "Line 1: " + lost), 1u) << log;
    EXPECT_EQ(count(log, "Line 1: " + cantOpen), 1u) << log;
}

TEST_F(serialSession, aPortThatCantBeOpenedIsToldAndLoggedOnce) {
    // Held open to the end of the test, so the first case finds the port in use.
    auto other = openSerial(pty.slave(), withDefaults(std::nullopt));
    ASSERT_TRUE(other) << other.error().message();
    struct openCase {
        std::string port, message;
    } cases[] = {
        {pty.slave(), "can't open " + pty.slave() + ": " + portInUseMessage},
        {"", "can't open : no serial port chosen"},
        {(data.path() / "ttyNone").string(),
         "can't open " + (data.path() / "ttyNone").string() + ": " + noSuchPortMessage},
    };
    for (const openCase& c : cases) {
        SCOPED_TRACE(c.port);
        def.SerialPort = c.port;
        start();
        EXPECT_TRUE(waitForError(c.message, 3s)) << poller->current().Error;
        // Waits for a second attempt; without a repeated failure, the count of one in the log
        // would prove nothing.
        EXPECT_TRUE(waitFor([&](const reading&) { return opener.attempts().size() >= 2; }, 3s));
        EXPECT_EQ(poller->current().Error, c.message);
        EXPECT_EQ(poller->current().Raw.at("port"), c.port);
        stop();
        EXPECT_EQ(count(logText(), "Line 1: " + c.message), 1u) << logText();
        // Cleared after the stop, so no attempt of the old session counts towards the next case's
        // two.
        opener.clear();
    }
}

TEST_F(serialSession, invalidPatternsNeverOpenThePort) {
    // "(" and "[" are broken regular expressions; "W\d+" is well formed and must be refused all
    // the same.
    struct patternCase {
        std::string weight, stable;
    } cases[] = {{"(", ""}, {"", "["}, {"W\\d+", ""}};
    for (const patternCase& c : cases) {
        SCOPED_TRACE(c.weight + c.stable);
        def.Config.Serial->Pattern = c.weight;
        def.Config.Serial->StablePattern = c.stable;
        // Run on the same settings to get the message the session should show.
        auto parser = newSerialParser(def.Config);
        ASSERT_FALSE(parser);
        start();
        EXPECT_TRUE(waitForError(parser.error().message(), 2s)) << poller->current().Error;
        auto stopping = steadyClock::now();
        stop();
        EXPECT_LT(steadyClock::now() - stopping, 500ms);
    }
    // Not cleared between cases, so this covers all of them.
    EXPECT_TRUE(opener.attempts().empty());
    EXPECT_EQ(count(logText(), "Line 1"), 0u) << logText();
}

// Random bytes, bytes that aren't UTF-8 and endless lines keep within the
// session's bounds, and a good line afterwards still reads.
TEST_F(serialSession, garbageNeitherStopsTheSessionNorGrowsItsReadings) {
    start();
    // A fixed seed, and the standard fixes this generator's output, so each run sends the same
    // bytes.
    std::mt19937 random(7);
    std::string garbage;
    for (int i = 0; i < 20000; ++i) garbage.push_back(char(random() % 256));
    // Two runs of 3000 bytes without a line end bring the total to 26000, sent below as 25 pieces
    // of 1024 and one of 400.
    garbage += std::string(3000, '\xff') + std::string(3000, '9');
    size_t longestError = 0, mostLines = 0, longestLine = 0;
    for (size_t at = 0; at < garbage.size(); at += 1024) {
        ASSERT_TRUE(pty.send(std::string_view(garbage).substr(at, 1024)));
        reading r = poller->current();
        longestError = std::max(longestError, r.Error.size());
        if (r.Raw.contains("lines")) {
            mostLines = std::max(mostLines, r.Raw.at("lines").size());
            for (const auto& line : r.Raw.at("lines"))
                longestLine = std::max(longestLine, line.get<std::string>().size());
        }
        std::this_thread::sleep_for(5ms);
    }
    // The leading CR LF ends the run of nines; without it the weight would be joined to them in
    // one line.
    ASSERT_TRUE(pty.send("\r\nST,GS,+0001234kg\r\n"));
    EXPECT_TRUE(waitFor([](const reading& r) { return r.Connected && r.WeightKg == 1234; }, 3s));
    EXPECT_LE(mostLines, recentLines::keep);
    EXPECT_LE(longestLine, recentLines::maxShownBytes);
    EXPECT_LT(longestError, 1024u);
    // Still the first opening: the garbage didn't make the session drop the port and start over.
    EXPECT_EQ(opener.attempts().size(), 1u);
}

}  // namespace
}  // namespace kelvarn
