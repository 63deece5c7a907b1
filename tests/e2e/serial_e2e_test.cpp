// The agent reading a serial scale on a kernel pty beside a Modbus scale on
// the simulator, and scales behind serial servers on loopback, reporting
// them to the test back end.
#include <gtest/gtest.h>

#include <bit>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "support/libmodbus_server_posix.h"
#include "support/pty_posix.h"
#include "support/serial_server_posix.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;

// The reading must be an object before value() is called, because value() throws on other JSON
// types. connected is tested first, so a null weight beside connected false is never converted to
// a number. An absent field falls back to false or -1, which matches none of the weights asked for
// here.
bool connectedAt(const arrivedReport& r, const std::string& scaleId, double kg) {
    nlohmann::json reading = r.of(scaleId);
    return reading.is_object() && reading.value("connected", false) &&
           reading.value("weight_kg", -1.0) == kg;
}

class serialAgent : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it is
        // checked again before more is built on it.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, 700);
        ASSERT_TRUE(line.ok());
    }
    test::modbusSim sim;
    test::ptyPair line;
};

TEST_F(serialAgent, ReportsASerialScaleBesideAModbusScale) {
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port()),
                                           serialScale("s2", "Line scale", line.slave())}));
    pair();
    test::streamingIndicator indicator(line, "ST,GS,+0001234kg\r\n", 100ms);
    reportWatch watch(*backend);
    startAgent();
    EXPECT_TRUE(waitForLog("reading Line scale on " + line.slave())) << agent->out();
    // Both weights must stand in the same report, so readings from two different moments don't add
    // up to a pass. The line's +0001234kg has to arrive as the number 1234.
    auto both = watch.until(
        [](const arrivedReport& r) { return connectedAt(r, "s1", 700) && connectedAt(r, "s2", 1234); },
        20s);
    ASSERT_TRUE(both) << agent->out();
    nlohmann::json serial = both->of("s2");
    EXPECT_EQ(serial["raw"]["port"], line.slave());
    EXPECT_EQ(serial["raw"]["lines"].back(), "ST,GS,+0001234kg");
    EXPECT_FALSE(serial.contains("error")) << serial.dump();
    stopAgent();
    EXPECT_EQ(logged("can't read serial scales"), 0u);
}

// Behind serial servers: an indicator streaming text lines, and a Modbus RTU
// unit answered by libmodbus on a pty; each scale read by its own kind.
TEST_F(serialAgent, ReadsScalesBehindSerialServers) {
    test::serialServerStandIn lines;
    test::ptyPair bus;
    ASSERT_TRUE(lines.ok() && bus.ok());
    // What the agent sends to this TCP port reaches the pty's slave, where unit 3 answers. bus is
    // declared first, so it outlives both of its users.
    test::serialServerStandIn frames({bus.master()});
    test::libmodbusRtuServer unit;
    ASSERT_TRUE(frames.ok() && unit.start(bus.slave(), 3, 19200).has_value());
    unit.setHolding(0, std::vector<std::uint16_t>{0, 4321});
    nlohmann::json rtu = modbusScale("s2", "Gate", frames.port());
    rtu["connection"] = "modbus_rtu_tcp";
    // Has to equal the unit number given to unit.start above, or the request addresses a unit that
    // isn't there.
    rtu["unit_id"] = 3;
    nlohmann::json text = {{"id", "s3"}, {"name", "Hopper"}, {"connection", "serial_tcp"},
                           {"host", "127.0.0.1"}, {"port", lines.port()}, {"config", {{"poll_ms", 100}}}};
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port()), rtu, text}));
    pair();
    std::atomic<bool> streaming = true;
    std::thread indicator([&] {
        while (streaming) {
            lines.send("ST,GS,+0001234kg\r\n", 100ms);
            std::this_thread::sleep_for(100ms);
        }
    });
    reportWatch watch(*backend);
    startAgent();
    auto all = watch.until(
        [](const arrivedReport& r) {
            return connectedAt(r, "s1", 700) && connectedAt(r, "s2", 4321) && connectedAt(r, "s3", 1234);
        },
        20s);
    // The thread is joined before the ASSERT below: a fatal assertion returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    streaming = false;
    indicator.join();
    ASSERT_TRUE(all) << agent->out();
    const std::string at = "127.0.0.1:" + std::to_string(lines.port());
    EXPECT_EQ(all->of("s3")["raw"]["port"], at);
    EXPECT_TRUE(waitForLog("reading Gate: Modbus RTU through 127.0.0.1:" + std::to_string(frames.port()) +
                           ", unit 3"));
    EXPECT_TRUE(waitForLog("reading Hopper: text lines from " + at));
    stopAgent();
}

// An indicator at 7E1 on a scale set up at 8N1 sends no weight the agent
// believes: its scale says why, and the other scales keep reading.
TEST_F(serialAgent, AScaleAtTheWrongLineSettingsSaysWhyAndTheOthersKeepReading) {
    test::ptyPair wrong;
    ASSERT_TRUE(wrong.ok());
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port()),
                                           serialScale("s2", "Line scale", line.slave()),
                                           serialScale("s3", "Wrong line", wrong.slave())}));
    pair();
    std::string sevenEven;
    // A pty carries whole bytes whatever the line settings, so the even parity bit is put into bit
    // 7 by hand, where an 8N1 reader finds it. '1' is 0x31 with three bits set and becomes 0xB1;
    // '0' is 0x30 with two and stays as it is. In this weight only 1 and 2 change, so the digits
    // 0, 5 and 6 still look valid.
    for (char c : std::string("ST,GS,+0012560kg\r\n"))
        sevenEven += static_cast<char>(c | (std::popcount(static_cast<unsigned char>(c)) % 2 << 7));
    test::streamingIndicator indicator(line, "ST,GS,+0001234kg\r\n", 100ms);
    test::streamingIndicator misset(wrong, sevenEven, 100ms);
    reportWatch watch(*backend);
    startAgent();
    auto told = watch.until(
        [](const arrivedReport& r) {
            // The error has to appear in a report where the other two scales still have their
            // weights, which shows that the bad line holds neither of them up.
            nlohmann::json bad = r.of("s3");
            return connectedAt(r, "s1", 700) && connectedAt(r, "s2", 1234) && bad.is_object() &&
                   bad.value("error", "").starts_with("receiving from ");
        },
        20s);
    ASSERT_TRUE(told) << agent->out();
    nlohmann::json bad = told->of("s3");
    // The default is true so that a reading without the field fails here too.
    EXPECT_FALSE(bad.value("connected", true)) << bad.dump();
    EXPECT_FALSE(bad.contains("weight_kg") && !bad["weight_kg"].is_null()) << bad.dump();
    EXPECT_NE(bad["error"].get<std::string>().find("Check the baud rate and parity"), std::string::npos);
    stopAgent();
}

}  // namespace
}  // namespace kelvarn::e2e
