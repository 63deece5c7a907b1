// KelvarnScales.exe under wine reading a serial scale on a COM port: the
// test's wine prefix maps the port to a kernel pty the test holds, and lists
// it under SERIALCOMM as Windows lists its COM ports.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/wine_agent_fixture.h"
#include "support/netns_posix.h"
#include "support/pty_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* comPort = "COM41";

class windowsSerialAgent : public windowsBackendTest {
protected:
    void SetUp() override {
        windowsBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(line.ok());
        mapComPort();
        nlohmann::json scale = {{"id", "s2"},
                                {"name", "Line"},
                                {"connection", "serial"},
                                {"serial_port", comPort},
                                {"config", {{"poll_ms", 100}}}};
        backend.setScales("win-token", {"r1", nlohmann::json::array({scale})});
    }
    void TearDown() override {
        windowsE2eTest::TearDown();
        std::error_code ec;
        if (!dosDevice.empty()) std::filesystem::remove(dosDevice, ec);
    }

    // COM41 is the pty's slave for every program in the prefix; a wine
    // server kept alive for the test holds the SERIALCOMM value, which lives
    // only as long as the server (the HARDWARE key is never saved).
    void mapComPort() {
        dosDevice = std::filesystem::path(std::getenv("WINEPREFIX")) / "dosdevices" / "com41";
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
                     "KelvarnTestSerial", "/t", "REG_SZ", "/d", comPort, "/f"},
                    env);
        EXPECT_EQ(add.wait(wineBoot), 0) << add.out() << add.err();
        process query({wine->argv[0], "reg", "query", R"(HKLM\HARDWARE\DEVICEMAP\SERIALCOMM)"}, env);
        EXPECT_EQ(query.wait(wineBoot), 0);
        EXPECT_NE(query.out().find(comPort), std::string::npos) << query.out();
    }

    test::ptyPair line;
    std::filesystem::path dosDevice;
};

TEST_F(windowsSerialAgent, readsTheSerialScaleOnItsComPort) {
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    test::streamingIndicator indicator(line, "ST,GS,+0001234kg\r\n", 100ms);
    auto run = startWindowsInFolders({"run"}, env);
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) { return out.find("reading Line on COM41") != out.npos; }, wineBoot))
        << run->out() << run->err();

    nlohmann::json seen;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until && !seen.is_object();
         std::this_thread::sleep_for(200ms))
        for (const auto& call : backend.calls(test::reportFunction)) {
            const nlohmann::json& params = call.params;
            if (!params.is_object() || !params.contains("p_readings")) continue;
            for (const auto& r : params.at("p_readings"))
                if (r.value("scale_id", "") == "s2" && r.value("connected", false)) seen = r;
        }
    ASSERT_TRUE(seen.is_object()) << run->out();
    EXPECT_EQ(seen["weight_kg"], 1234);
    EXPECT_EQ(seen["raw"]["port"], comPort);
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
                           [](const nlohmann::json& p) { return p.value("name", "") == comPort; }),
              ports.end())
        << ports.dump();
}

}  // namespace
}  // namespace kelvarn::e2e
