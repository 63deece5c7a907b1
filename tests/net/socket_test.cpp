// Taking a look-up's addresses in turn: how the time is shared out and which
// failure is reported when none answers; a deadline that holds against a
// peer that never stops sending; ports that don't fit.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modbus_sim.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// What one address does when tried: connects (a value), or fails.
using outcome = std::optional<error>;
const outcome connects = std::nullopt;
outcome refused() { return connectionRefused(); }
outcome silent() { return timedOut(); }
outcome stopped() { return cancelledError(); }

struct turnCase {
    const char* name;
    std::vector<outcome> addresses;
    std::string want;  // "connected to N", or the error's message
    size_t tried;
};

TEST(ConnectInTurn, ReportsTheFirstAnswerThatCounts) {
    const turnCase cases[] = {
        {"::1 refused, 127.0.0.1 listens", {refused(), connects}, "connected to 1", 2},
        {"::1 silent, 127.0.0.1 listens", {silent(), connects}, "connected to 1", 2},
        {"the first listens", {connects, refused()}, "connected to 0", 1},
        {"all refused", {refused(), refused()}, "connection refused", 2},
        {"a refusal beats a silence before it", {silent(), refused()}, "connection refused", 2},
        {"a refusal beats a silence after it", {refused(), silent()}, "connection refused", 2},
        {"all silent", {silent(), silent(), silent()}, "timed out", 3},
        {"cancelled at the first", {stopped(), connects}, "cancelled", 1},
        {"no address", {}, "no address to connect to", 0},
    };
    for (const turnCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t tried = 0;
        auto got = connectInTurn(c.addresses.size(), deadlineAfter(1500ms),
                                 [&](size_t i, steadyClock::time_point) -> result<std::intptr_t> {
                                     ++tried;
                                     if (c.addresses[i]) return fail(error(*c.addresses[i]));
                                     return std::intptr_t(i);
                                 });
        EXPECT_EQ(got ? "connected to " + std::to_string(*got) : got.error().message(), c.want);
        EXPECT_EQ(tried, c.tried);
    }
}

TEST(ConnectInTurn, EachButTheLastGetsAnEvenShareOfTheTimeLeft) {
    steadyClock::time_point deadline = deadlineAfter(3000ms);
    std::vector<steadyClock::duration> shares;
    auto got = connectInTurn(3, deadline, [&](size_t, steadyClock::time_point by) -> result<std::intptr_t> {
        shares.push_back(deadline - by);
        return fail(timedOut());
    });
    ASSERT_FALSE(got);
    ASSERT_EQ(shares.size(), 3u);
    // Nothing waited here, so the first is left about two thirds of the time
    // after its share, the second about a half, the last none.
    EXPECT_NEAR(std::chrono::duration<double>(shares[0]).count(), 2.0, 0.1);
    EXPECT_NEAR(std::chrono::duration<double>(shares[1]).count(), 1.5, 0.1);
    EXPECT_EQ(shares[2], steadyClock::duration::zero());

    // Without a deadline there is nothing to share: every address may wait.
    std::vector<steadyClock::time_point> given;
    (void)connectInTurn(2, steadyClock::time_point::max(),
                        [&](size_t, steadyClock::time_point by) -> result<std::intptr_t> {
                            given.push_back(by);
                            return fail(timedOut());
                        });
    EXPECT_EQ(given, std::vector<steadyClock::time_point>(2, steadyClock::time_point::max()));
}

// An indicator that answers a request with frames without end: the reads
// end at the deadline all the same, though every wait finds bytes.
TEST(TcpDeadline, EndsReadsWhileBytesKeepArriving) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.failAlways(test::fault::streamOtherTransactions());
    auto conn = tcpConn::dial("127.0.0.1", sim.port(), 1500ms);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->writeAll(test::readRequest(1, 1, 3, 0, 4)));
    auto started = steadyClock::now();
    conn->setDeadline(started + 300ms);
    std::uint8_t frame[7];
    result<> read;
    std::uint64_t frames = 0;
    // Frame by frame, as a client skipping other transactions reads them, a
    // little slower than the peer sends: every wait finds bytes waiting.
    while (steadyClock::now() - started < 5s && (read = conn->readFull(frame))) {
        ++frames;
        std::this_thread::sleep_for(1ms);
    }
    auto took = steadyClock::now() - started;
    ASSERT_FALSE(read) << "still reading after " << frames << " frames";
    EXPECT_TRUE(read.error().is(errorKind::timeout)) << read.error().message();
    EXPECT_GT(frames, 10u) << "the bytes really kept coming";
    EXPECT_LT(took, 1s);
}

TEST(TcpDial, RefusesPortsThatDontFitInsteadOfWrappingThem) {
    for (long long port : {0LL, -1LL, 65536LL, 70000LL}) {
        auto dialed = tcpConn::dial("127.0.0.1", port, 1500ms);
        ASSERT_FALSE(dialed) << port;
        EXPECT_EQ(dialed.error().message(), "the port " + std::to_string(port) +
                                                " is outside 1-65535 (check the port number)");
    }
    EXPECT_TRUE(checkPort(1));
    EXPECT_TRUE(checkPort(65535));
}

}  // namespace
}  // namespace kelvarn
