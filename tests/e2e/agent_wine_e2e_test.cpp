// KelvarnScales.exe as a site runs it, under wine: paired against the test
// back end, reading the simulated indicator, reporting its weight and
// offering it on the loopback endpoint until Ctrl+C.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/local_view.h"
#include "e2e/stallable_pipe.h"
#include "e2e/wine_agent_fixture.h"
#include "support/chromium_posix.h"
#include "support/netns_posix.h"
#include "modbus_sim.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

// The Unix process wine runs KelvarnScales.exe in for this test; 0 when
// there is none. Wine hands its processes to init, so they are found by the
// program they run and by the test's own wine folder in their environment.
pid_t agentProcess(const std::string& wineTmp) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (!program.ends_with("KelvarnScales.exe")) continue;
        std::string environ = slurp(entry.path() / "environ");
        if (environ.find("TMPDIR=" + wineTmp + '\0') != std::string::npos) return std::stoi(name);
    }
    return 0;
}

// The first reading of scale s1 with a weight in any recorded report.
std::optional<double> reportedWeight(const test::testBackend& backend) {
    for (const auto& call : backend.calls(test::reportFunction)) {
        const auto& readings = call.params["p_readings"];
        if (!readings.is_array()) continue;
        for (const auto& r : readings)
            if (r.value("scale_id", "") == "s1" && r.contains("weight_kg"))
                return r["weight_kg"].get<double>();
    }
    return std::nullopt;
}

bool waitForReportedWeight(const test::testBackend& backend, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reportedWeight(backend)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// GET /weights until its document lists a scale with a weight.
nlohmann::json servedWeights(std::chrono::milliseconds within) {
    httplib::Client client("127.0.0.1", 47100);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    auto deadline = std::chrono::steady_clock::now() + within;
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto res = client.Get("/weights"); res && res->status == 200) {
            last = nlohmann::json::parse(res->body, nullptr, false);
            if (last.is_object() && last["scales"].is_array() && !last["scales"].empty() &&
                last["scales"][0].contains("weight_kg"))
                return last;
        }
        std::this_thread::sleep_for(200ms);
    }
    return last;
}

TEST_F(windowsAgent, pairsRunsReportsServesWeightsAndEndsOnCtrlC) {
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    auto run = startWindowsInFolders({"run"}, env);
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) { return out.find("reading Weighbridge at 127.0.0.1:") != out.npos; },
        wineBoot))
        << run->out() << run->err();
    ASSERT_TRUE(waitForReportedWeight(backend, 20s)) << run->out();
    EXPECT_DOUBLE_EQ(*reportedWeight(backend), 1234.5);

    nlohmann::json served = servedWeights(10s);
    ASSERT_TRUE(served.is_object()) << served.dump();
    ASSERT_EQ(served["scales"].size(), 1u) << served.dump();
    EXPECT_EQ(served["scales"][0]["scale_id"], "s1");
    EXPECT_EQ(served["scales"][0]["name"], "Weighbridge");
    EXPECT_DOUBLE_EQ(served["scales"][0]["weight_kg"].get<double>(), 1234.5);
    EXPECT_EQ(served["yard"], "North Yard");
    EXPECT_EQ(served["version"], "1.7.0");

    // The Windows build serves the same live view, and a browser shows it.
    httplib::Client client("127.0.0.1", 47100);
    client.set_read_timeout(5);
    auto page = client.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_TRUE(page->get_header_value("Content-Security-Policy").starts_with("default-src 'none'"));
    auto live = client.Get("/live");
    ASSERT_TRUE(live) << httplib::to_string(live.error());
    nlohmann::json shown = nlohmann::json::parse(live->body, nullptr, false);
    ASSERT_TRUE(shown.is_object()) << live->body;
    EXPECT_EQ(shown["scales"][0]["decimals"], 1) << live->body;
    if (test::headlessChromium chromium; chromium.found()) {
        test::openBrowser browser(chromium, "http://127.0.0.1:47100/");
        ASSERT_EQ(browser.problem(), "");
        const std::string kg = "document.querySelector('section[data-scale=\"s1\"] .kg')?.innerText ?? null";
        EXPECT_EQ(browser.waitFor(kg, "1,234.5", 10s), "1,234.5");
    }

    // A Ctrl+C reaches the console handlers of the process it is sent to, so
    // it goes to the agent's own process; cmd then ends with the agent's code.
    std::string wineTmp = userEnv()["TMPDIR"];
    pid_t agent = agentProcess(wineTmp);
    ASSERT_GT(agent, 0) << "no KelvarnScales.exe process with TMPDIR " << wineTmp;
    ASSERT_EQ(::kill(agent, SIGINT), 0);
    EXPECT_EQ(run->wait(20s), 0) << run->out() << run->err();
}

TEST_F(windowsAgent, runWithoutAPairingIsAProblemNamingTheExecutable) {
    auto run = startWindowsInFolders({"run"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(run->wait(wineBoot), 1) << run->err();
    EXPECT_TRUE(run->out().starts_with("Problem: this computer isn't paired with Kelvarn yet (can't read "))
        << run->out();
    EXPECT_TRUE(run->out().ends_with("). Run KelvarnScales.exe and enter a pairing code\n"))
        << run->out();
    EXPECT_TRUE(backend.calls().empty());
}

// Standard output into a pipe that stops being read, as a pager waiting for
// a key leaves it: the Modbus loop logs the weighbridge's loss and goes on
// reading the second scale.
TEST_F(windowsAgent, aConsoleThatTakesNoOutputHoldsUpNoScale) {
    test::modbusSim second;
    ASSERT_TRUE(second.start().has_value());
    second.setHolding(0, {0, 7000});
    nlohmann::json platform = weighbridge(second.port());
    platform["id"] = "s2";
    platform["name"] = "Platform";
    backend.setScales("win-token",
                      {"r1", nlohmann::json::array({weighbridge(sim.port()), platform})});
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();

    stallablePipe console;
    auto run = startWindowsInFolders({"run"}, env, console.path());
    ASSERT_TRUE(servesWeight("s2", 700, wineBoot)) << console.text();

    console.stall();
    sim.stop();  // logged by the Modbus loop, to a console that takes nothing
    const auto log = scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.log";
    ASSERT_TRUE(waitForFileText(log, "  Weighbridge: ", 10s)) << slurp(log);
    for (std::uint16_t tenths : {7100, 13200, 900, 44100}) {
        SCOPED_TRACE(tenths);
        second.setHolding(0, {0, tenths});
        EXPECT_TRUE(servesWeight("s2", tenths / 10.0, 2s)) << "the second scale froze";
    }

    console.readAgain();
    pid_t agent = agentProcess(userEnv()["TMPDIR"]);
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGINT), 0);
    EXPECT_EQ(run->wait(20s), 0) << console.text();
    std::string waited = console.afterStall();
    EXPECT_NE(waited.find("  Weighbridge: "), std::string::npos) << waited;
    EXPECT_TRUE(slurp(log).ends_with(waited)) << waited;
}

}  // namespace
}  // namespace kelvarn::e2e
