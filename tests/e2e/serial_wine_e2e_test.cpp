// KelvarnScales.exe under wine reading a serial scale, text lines or Modbus
// RTU, on a COM port: the test's wine prefix maps the port to a kernel pty
// the test holds, and lists it under SERIALCOMM as Windows lists its COM
// ports. And the same kinds through serial servers on loopback.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/wine_agent_fixture.h"
#include "support/netns_posix.h"
#include "support/libmodbus_server_posix.h"
#include "support/pty_posix.h"
#include "support/rtu_indicators_posix.h"
#include "support/serial_server_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;

class windowsSerialAgent : public windowsBackendTest {
protected:
    // Each test's own port, so that tests running at once in the one
    // prefix don't share a mapping.
    virtual std::string comPort() const { return "COM41"; }

    void SetUp() override {
        windowsBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(line.ok());
        mapComPort();
    }
    void setScale(nlohmann::json scale) {
        backend.setScales("win-token", {"r1", nlohmann::json::array({std::move(scale)})});
    }
    // The first report of the scale with a weight.
    nlohmann::json connectedReading(const std::string& id) {
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
            for (const auto& call : backend.calls(test::reportFunction)) {
                const nlohmann::json& params = call.params;
                if (!params.is_object() || !params.contains("p_readings")) continue;
                for (const auto& r : params.at("p_readings"))
                    if (r.value("scale_id", "") == id && r.value("connected", false)) return r;
            }
        return {};
    }
    void TearDown() override {
        windowsE2eTest::TearDown();
        std::error_code ec;
        if (!dosDevice.empty()) std::filesystem::remove(dosDevice, ec);
    }

    // The port is the pty's slave for every program in the prefix; a wine
    // server kept alive for the test holds the SERIALCOMM value, which lives
    // only as long as the server (the HARDWARE key is never saved).
    void mapComPort() {
        dosDevice = std::filesystem::path(std::getenv("WINEPREFIX")) / "dosdevices" / lowerAscii(comPort());
        std::error_code ec;
        std::filesystem::remove(dosDevice, ec);
        std::filesystem::create_symlink(line.slave(), dosDevice, ec);
        ASSERT_FALSE(ec) << ec.message();
        process server({"/usr/lib/wine/wineserver", "-p"}, userEnv());
        EXPECT_EQ(server.wait(20s), 0);
        auto wine = windowsCommand({});
        ASSERT_TRUE(wine);
        envAdditions env = userEnv();
        for (auto& [name, value] : wine->env) env[name] = value;
        process add({wine->argv[0], "reg", "add", R"(HKLM\HARDWARE\DEVICEMAP\SERIALCOMM)", "/v",
                     "KelvarnTestSerial" + comPort(), "/t", "REG_SZ", "/d", comPort(), "/f"},
                    env);
        EXPECT_EQ(add.wait(wineBoot), 0) << add.out() << add.err();
        process query({wine->argv[0], "reg", "query", R"(HKLM\HARDWARE\DEVICEMAP\SERIALCOMM)"}, env);
        EXPECT_EQ(query.wait(wineBoot), 0);
        EXPECT_NE(query.out().find(comPort()), std::string::npos) << query.out();
    }

    test::ptyPair line;
    std::filesystem::path dosDevice;
};

TEST_F(windowsSerialAgent, readsTheSerialScaleOnItsComPort) {
    setScale({{"id", "s2"},
              {"name", "Line"},
              {"connection", "serial"},
              {"serial_port", comPort()},
              {"config", {{"poll_ms", 100}}}});
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    test::streamingIndicator indicator(line, "ST,GS,+0001234kg\r\n", 100ms);
    auto run = startWindowsInFolders({"run"}, env);
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) { return out.find("reading Line on COM41") != out.npos; }, wineBoot))
        << run->out() << run->err();

    nlohmann::json seen = connectedReading("s2");
    ASSERT_TRUE(seen.is_object()) << run->out();
    EXPECT_EQ(seen["weight_kg"], 1234);
    EXPECT_EQ(seen["raw"]["port"], comPort());
    EXPECT_EQ(seen["raw"]["lines"].back(), "ST,GS,+0001234kg");

    // The first report told the back end the COM ports SERIALCOMM lists.
    nlohmann::json ports;
    for (const auto& info : backend.reportInfos())
        if (info.is_object() && info.contains("serial_ports")) {
            ports = info["serial_ports"];
            break;
        }
    ASSERT_TRUE(ports.is_array()) << run->out();
    EXPECT_NE(std::find_if(ports.begin(), ports.end(),
                           [&](const nlohmann::json& p) { return p.value("name", "") == comPort(); }),
              ports.end())
        << ports.dump();
}

class windowsRtuAgent : public windowsSerialAgent {
protected:
    std::string comPort() const override { return "COM42"; }
};

// Two units on the one port, in turns, through the communications API's
// short reads.
TEST_F(windowsRtuAgent, readsModbusRtuUnitsOnItsComPort) {
    test::rtuIndicators indicators(line.master());
    indicators.setRegisters(5, 0, {0, 1234});
    indicators.setRegisters(6, 0, {0, 4321});
    nlohmann::json config = {{"poll_ms", 100},
                             {"weight", {{"type", "int32"}}},
                             {"serial", {{"baud", 19200}, {"parity", "even"}}}};
    nlohmann::json scales = nlohmann::json::array();
    for (int unit : {5, 6})
        scales.push_back({{"id", "rtu" + std::to_string(unit)},
                          {"name", "Bridge " + std::to_string(unit)},
                          {"connection", "modbus_rtu"},
                          {"serial_port", comPort()},
                          {"unit_id", unit},
                          {"config", config}});
    backend.setScales("win-token", {"r1", scales});
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    auto run = startWindowsInFolders({"run"}, env);
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) {
            return out.find("reading Bridge 6: Modbus RTU on COM42, unit 6") != out.npos;
        },
        wineBoot))
        << run->out() << run->err();
    nlohmann::json five = connectedReading("rtu5"), six = connectedReading("rtu6");
    ASSERT_TRUE(five.is_object() && six.is_object()) << run->out();
    EXPECT_EQ(five["weight_kg"], 1234);
    EXPECT_EQ(six["weight_kg"], 4321);
}

// Reads no COM port, but its fixture maps one: a port of its own, so that
// ctest running it beside the test of COM41 never swaps that one's pty.
class windowsSerialServerAgent : public windowsSerialAgent {
protected:
    std::string comPort() const override { return "COM44"; }
};

// Text lines and RTU frames through serial servers, over Winsock.
TEST_F(windowsSerialServerAgent, readsScalesBehindSerialServers) {
    test::serialServerStandIn lines, frames({line.master()});
    test::libmodbusRtuServer unit;
    ASSERT_TRUE(lines.ok() && frames.ok() && unit.start(line.slave(), 4, 19200).has_value());
    unit.setHolding(0, std::vector<std::uint16_t>{0, 4321});
    const nlohmann::json config = {{"poll_ms", 100}, {"weight", {{"type", "int32"}}}};
    backend.setScales(
        "win-token",
        {"r1", nlohmann::json::array(
                   {{{"id", "rtu"}, {"name", "Gate"}, {"connection", "modbus_rtu_tcp"},
                     {"host", "127.0.0.1"}, {"port", frames.port()}, {"unit_id", 4}, {"config", config}},
                    {{"id", "txt"}, {"name", "Hopper"}, {"connection", "serial_tcp"},
                     {"host", "127.0.0.1"}, {"port", lines.port()}, {"config", config}}})});
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    std::atomic<bool> streaming = true;
    std::thread indicator([&] {
        while (streaming) {
            lines.send("ST,GS,+0001234kg\r\n", 100ms);
            std::this_thread::sleep_for(100ms);
        }
    });
    auto run = startWindowsInFolders({"run"}, env);
    nlohmann::json rtu = connectedReading("rtu"), text = connectedReading("txt");
    streaming = false;
    indicator.join();
    ASSERT_TRUE(rtu.is_object() && text.is_object()) << run->out();
    EXPECT_EQ(rtu["weight_kg"], 4321);
    EXPECT_EQ(text["weight_kg"], 1234);
    EXPECT_EQ(text["raw"]["port"], "127.0.0.1:" + std::to_string(lines.port()));
}

}  // namespace
}  // namespace kelvarn::e2e
