// KelvarnScales.exe find under wine, in the runner's own namespace with the
// two indicators at the far end of a veth pair of the test's own.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "e2e/find_fixture.h"
#include "serial/port.h"

namespace kelvarn::e2e {
namespace {

constexpr auto wineSearch = std::chrono::seconds(90);

class windowsFind : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        indicators = std::make_unique<farIndicators>();
        ASSERT_EQ(indicators->error(), "");
        writeYardProfiles(scratch.path() / "ProgramData");
        // A wine server starting up for the first time in a prefix may list
        // no adapter yet: the search waits until wine sees the veth.
        for (int tries = 0; tries < 5; ++tries) {
            auto net = startWindowsInFolders({"network"});
            if (net->wait(wineSearch) == 0 && net->out().find("10.77.0.1 ") != std::string::npos)
                return;
        }
        FAIL() << "wine lists no adapter with 10.77.0.1";
    }
    // Wine maps COM1 to the machine's first serial port: the search sees
    // none of them.
    envAdditions userEnv() override {
        envAdditions env = windowsE2eTest::userEnv();
        env[serialPortsSetting] = "none";
        return env;
    }
    std::unique_ptr<farIndicators> indicators;
};

TEST_F(windowsFind, findsTheIndicatorThatIdentifiesItself) {
    auto p = startWindowsInFolders({"find"});
    ASSERT_EQ(p->wait(wineSearch), 0) << p->out() << p->err();
    std::string out = p->out();
    // Line ends as the program wrote them; the adapter's name is wine's.
    EXPECT_NE(out.find("This PC is 10.77.0.1 on network 10.77.0.0/24 ("), std::string::npos) << out;
    EXPECT_NE(out.find("\nLooking at 253 addresses for Modbus TCP indicators...\n"
                       "2 device(s) answer on port 502. Checking which profile fits...\n\n"
                       "10.77.0.20 port 502 unit 1 (Acme W-200)\n" +
                       readsLine("Acme W-200", "?") +
                       readsLine("Int16 at 5, one decimal", "0 kg") +
                       readsLine("Int32 at 0", "850 kg") + "10.77.0.30 port 502 unit 255\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(closingAdvice)) << out;
}

// Wine turns SIGINT into the Ctrl+C event; its own default handler would end
// the program too, but says so on the console debug channel.
TEST_F(windowsFind, ctrlCEndsTheSearchAndTheReportFollows) {
    auto p = startWindows({"find"}, {{"WINEDEBUG", "-all,fixme+console"}});
    ASSERT_TRUE(p->waitForLine(std::regex("Looking at 253 addresses .*"), wineSearch)) << p->out();
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0) << p->out();
    EXPECT_TRUE(p->out().ends_with("\n\nNo Modbus TCP indicators answered. Check each indicator "
                                   "has Modbus TCP switched on, is connected to the network and "
                                   "has an address in the range above.\n"))
        << p->out();
    EXPECT_EQ(p->err().find("default_ctrl_handler"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace kelvarn::e2e
