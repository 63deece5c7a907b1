// A scale's counters for support: a reader on another thread never sees a
// frame half written, long frames are shown cut, and failures are classed
// by their cause. The Modbus loop's counting is in modbus_loop_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/socket.h"
#include "scales/counters.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// One writer fills the frames as fast as it can while another thread reads
// them: every frame read is whole, its bytes and its length from one write.
TEST(ScaleCounters, aReaderNeverSeesAFrameHalfWritten) {
    scaleCounters counters;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        std::array<std::uint8_t, 40> bytes;
        for (std::uint32_t n = 0; !done; ++n) {
            std::size_t length = 1 + (n & 0xff) % bytes.size();
            bytes.fill(std::uint8_t(n));
            counters.frame(n % 2 == 0, std::span(bytes.data(), length), frameOutcome::good);
        }
    });
    std::size_t framesRead = 0;
    for (auto until = steadyClock::now() + 300ms; steadyClock::now() < until;) {
        for (const frameSeen& f : counters.seen().frames) {
            ++framesRead;
            ASSERT_EQ(f.bytes.size(), f.length);
            ASSERT_FALSE(f.bytes.empty());
            for (std::uint8_t b : f.bytes) ASSERT_EQ(b, f.bytes[0]);
            ASSERT_EQ(f.length, 1 + std::size_t(f.bytes[0]) % 40);
        }
    }
    done = true;
    writer.join();
    EXPECT_GT(framesRead, 0u);
}

// A long frame keeps its start; the text says it was cut.
TEST(ScaleCounters, aLongFrameIsShownCut) {
    scaleCounters counters;
    std::vector<std::uint8_t> reply(9 + 2 * 125, 0xab);
    counters.frame(false, reply, frameOutcome::good);
    countersDoc doc = countersDocOf(counters.seen());
    ASSERT_EQ(doc.Frames.size(), 1u);
    EXPECT_TRUE(doc.Frames[0].Hex.ends_with("ab ab ...")) << doc.Frames[0].Hex;
    EXPECT_EQ(doc.Frames[0].Hex.size(), scaleCounters::shownFrameBytes * 3 - 1 + 4);
}

// Failures are told apart by their cause, however deep it is wrapped.
TEST(ScaleCounters, failuresAreClassedByTheirCause) {
    struct classCase {
        error why;
        failureClass expected;
    };
    const std::vector<classCase> cases = {
        {wrap(timedOut(), "no answer from 10.0.0.5:502"), failureClass::timeout},
        {wrap(connectionRefused(), "can't connect to 10.0.0.5:502"), failureClass::refused},
        {wrap(connectionReset(), "no answer from 10.0.0.5:502"), failureClass::reset},
        {wrap(connectionClosed(), "reply from 10.0.0.5:502 cut short"), failureClass::reset},
        {std::move(error("Modbus exception 2", errorKind::modbusException)).withCode(2), failureClass::exception},
        {wrapAs(error("no such device"), "lost COM3: no such device", errorKind::portLost), failureClass::portLost},
        {wrap(error("name not found"), "can't connect to scale.yard"), failureClass::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classOf(c.why), c.expected) << c.why.message();
    EXPECT_EQ(scaleCounters::exceptionCodeOf(wrap(cases[4].why, "reading")), 2);
}

}  // namespace
}  // namespace kelvarn
