// Which weight changes the soak run holds the agent to, and which of them it
// counts as lost.
#include <gtest/gtest.h>

#include "soak/soak_ledger.h"

namespace kelvarn::soak {
namespace {

using namespace std::chrono_literals;

// One fixed base turns each case's times into plain offsets, so the test never waits.
const soakTime t0 = soakClock::now();
soakTime at(std::chrono::milliseconds ms) { return t0 + ms; }

struct plannedFault {
    int scale;
    std::chrono::milliseconds from, to;
    std::chrono::seconds settle;
};

struct ledgerCase {
    const char* what;
    std::chrono::milliseconds shownFrom, shownUntil;  // scale 1's weight 500
    std::vector<plannedFault> faults;
    bool seen;
    size_t owed, lost;
};

TEST(SoakLedger, OwesAChangeHeldLongEnoughOutsideEveryFaultOnItsPath) {
    // With a hold time of 1500 ms, a fault ending at 2000 ms with 10 s of settling blocks until
    // 12000 ms: a weight shown until 9000 ms isn't owed, one shown until 14000 ms has 2000 ms
    // clear and is. Between two faults, a gap from 4000 to 5000 ms is too short and one from 4000
    // to 6000 ms is enough.
    const ledgerCase cases[] = {
        {"no fault, seen", 0ms, 5000ms, {}, true, 1, 0},
        {"no fault, never seen", 0ms, 5000ms, {}, false, 1, 1},
        {"too short to be owed", 0ms, 1000ms, {}, false, 0, 0},
        {"inside a fault on its scale", 1000ms, 4000ms, {{1, 0ms, 5000ms, 0s}}, false, 0, 0},
        {"a fault on another scale", 1000ms, 4000ms, {{2, 0ms, 5000ms, 0s}}, false, 1, 1},
        {"a fault on every scale", 1000ms, 4000ms, {{everyScale, 0ms, 5000ms, 0s}}, false, 0, 0},
        {"inside the settling time", 3000ms, 9000ms, {{1, 0ms, 2000ms, 10s}}, false, 0, 0},
        {"held on past the settling time", 3000ms, 14000ms, {{1, 0ms, 2000ms, 10s}}, false, 1, 1},
        {"a gap too short between two faults", 0ms, 10000ms,
         {{1, 0ms, 4000ms, 0s}, {everyScale, 5000ms, 10000ms, 0s}}, false, 0, 0},
        {"a long enough gap between two faults", 0ms, 10000ms,
         {{1, 0ms, 4000ms, 0s}, {everyScale, 6000ms, 10000ms, 0s}}, false, 1, 1},
        {"held before a fault began", 0ms, 10000ms, {{1, 2000ms, 10000ms, 0s}}, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        soakLedger ledger;
        for (const auto& f : c.faults)
            ledger.faultEnds(ledger.faultBegins("fault", f.scale, f.settle, at(f.from)), at(f.to));
        ledger.changed(1, 500, at(c.shownFrom));
        // Ends the first change at shownUntil and is itself the second one made.
        ledger.changed(1, 600, at(c.shownUntil));
        if (c.seen) ledger.accepted({{1, 500, true}});
        // Closing at the moment 600 appears leaves it zero length; left open, it would be owed and
        // lost in the cases where no fault blocks it.
        ledger.close(at(c.shownUntil));  // the next weight isn't judged
        changeVerdict v = ledger.judge(1500ms);
        EXPECT_EQ(v.made, 2u);
        EXPECT_EQ(v.owed, c.owed);
        EXPECT_EQ(v.lost.size(), c.lost);
        EXPECT_EQ(v.seenAtAll, c.seen ? 1u : 0u);
    }
}

// Scale 1 drops in the second report and returns in the third, one reconnect. Scale 2 starts out
// disconnected and first connects in the third, the other. The fourth changes no state and adds
// none.
TEST(SoakLedger, CountsEachReturnToConnectedPerScale) {
    soakLedger ledger;
    ledger.accepted({{1, 10, true}, {2, noWeight, false}});
    ledger.accepted({{1, noWeight, false}, {2, noWeight, false}});
    ledger.accepted({{1, 10, true}, {2, 20, true}});
    ledger.accepted({{1, 10, true}, {2, 20, true}});
    // A status given through answered joins the tally without raising the accepted count, which
    // stays at 4.
    ledger.answered(502);
    EXPECT_EQ(ledger.reconnects(), 2u);
    EXPECT_EQ(ledger.reportsAccepted(), 4u);
    EXPECT_EQ(ledger.reportStatuses(), (std::map<int, size_t>{{200, 4}, {502, 1}}));
}

}  // namespace
}  // namespace kelvarn::soak
