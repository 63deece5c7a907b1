// KelvarnScales.exe find under wine, given one COM port that the test's
// prefix maps to a kernel pty whose far end is an indicator's UART.
#include <gtest/gtest.h>

#include <cctype>

#include "e2e/find_fixture.h"
#include "serial/port.h"
#include "support/netns_posix.h"
#include "support/uart_indicator_posix.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;

// A port of its own: the other wine tests map COM41 and COM42 in the same prefix.
constexpr const char* comPort = "COM43";
constexpr auto wineSearch = 90s;

class windowsSerialFind : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        ASSERT_TRUE(line.ok());
        std::string device = comPort;
        for (char& c : device) c = char(std::tolower(static_cast<unsigned char>(c)));
        dosDevice = std::filesystem::path(std::getenv("WINEPREFIX")) / "dosdevices" / device;
        std::error_code ec;
        std::filesystem::remove(dosDevice, ec);
        std::filesystem::create_symlink(line.path(), dosDevice, ec);
        ASSERT_FALSE(ec) << ec.message();
        auto folder = scratch.path() / "ProgramData" / "Kelvarn Scales" / "profiles";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "continuous.kvscale", std::ios::binary)
            << R"({"key":"continuous","name":"Continuous ST,GS",)"
            << R"("config":{"serial":{"pattern":"ST,GS,([+-]\\d+)kg"}}})";
    }
    void TearDown() override {
        windowsE2eTest::TearDown();
        std::error_code ec;
        if (!dosDevice.empty()) std::filesystem::remove(dosDevice, ec);
    }
    // Wine maps COM1 to the machine's first serial port: the search is
    // given the test's port alone.
    envAdditions userEnv() override {
        envAdditions env = windowsE2eTest::userEnv();
        env[serialPortsSetting] = comPort;
        return env;
    }

    test::uartIndicator line{{.how = test::uartIndicator::mode::streams}};
    std::filesystem::path dosDevice;
};

TEST_F(windowsSerialFind, findsTheIndicatorOnItsComPort) {
    auto p = startWindowsInFolders({"find"});
    ASSERT_EQ(p->wait(wineSearch), 0) << p->out() << p->err();
    std::string out = p->out();
    EXPECT_NE(out.find("Listening on 1 serial port(s) for indicators...\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\n\n") + comPort + ": 9600 8N1, a line every 0.1 s\n" +
                       "   sends \"ST,GS,+0001234kg\"\n   sends \"ST,GS,+0001234kg\"\n" +
                       readsLine("Continuous ST,GS", "1234 kg")),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(closingAdvice)) << out;
    EXPECT_EQ(line.received(), "");
    EXPECT_TRUE(line.free());
}

}  // namespace
}  // namespace kelvarn::e2e
