// The network search run as staff and the back end run it: the find command
// and the agent asked to search, each only over networks of the test's own
// namespace (the runner's fresh one, and a far end or a silent veth in it).
#include <signal.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "e2e/find_fixture.h"

namespace kelvarn::e2e {
namespace {

// Runs the built program's network search against simulated indicators and checks what it prints,
// logs and uploads. The find command is run to its end and its whole output compared with text
// joined from the constants below, first unpaired, then paired, then with the back end failing.
// For the agent, the fixture pairs and starts it with one scale; the back end's answer to a report
// then asks for a search, and the tests read the log and the recorded discovery calls. Both
// fixtures need the base SetUp first and stop there if it skipped.
constexpr auto searchWithin = std::chrono::seconds(40);

const std::string acmeLines = "10.77.0.20 port 502 unit 1 (Acme W-200)\n" +
                              readsLine("Acme W-200", "?") +
                              readsLine("Int16 at 5, one decimal", "0 kg") +
                              readsLine("Int32 at 0", "850 kg");
const std::string progressAndReport = "2 device(s) answer on port 502. Checking which profile "
                                      "fits...\n\n";
// Has no device line of its own, because that line differs: bare for an unpaired PC, marked with
// the scale's name for a paired one.
const std::string silentCandidates = readsLine("Acme W-200", "0 kg") +
                                     readsLine("Int16 at 5, one decimal", "0.5 kg") +
                                     readsLine("Int32 at 0", "1234 kg");

class findCommand : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be tested
        // here before any network is built.
        if (IsSkipped()) return;
        // Only once inside the runner's own namespace.
        indicators = std::make_unique<farIndicators>();
        ASSERT_EQ(indicators->error(), "");
        writeYardProfiles(scratch.path() / "ProgramData");
    }
    // The exit code is checked without ending the test, so the caller still compares the output
    // and a failure shows both.
    std::string find(const std::string& word = "find") {
        auto p = start({word}, {{"KELVARN_URL", backend->url()}});
        EXPECT_EQ(p->wait(searchWithin), 0) << p->out();
        return p->out();
    }
    // Built in SetUp, since a plain member would be constructed before the skip check could run.
    std::unique_ptr<farIndicators> indicators;
};

TEST_F(findCommand, anUnpairedPcReportsBothIndicatorsWithItsOwnProfiles) {
    for (const char* word : {"find", "discover"}) {
        EXPECT_EQ(find(word), yardAdvice + progressAndReport + acmeLines +
                                  "10.77.0.30 port 502 unit 255\n" + silentCandidates +
                                  closingAdvice)
            << word;
    }
    // Both runs were given the back end's address, so an empty list shows that an unpaired search
    // asks it for nothing.
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(findCommand, aPairedPcMarksItsScalesAndTellsWhenTheProfilesCantBeHad) {
    pair();
    // A back-end profile whose key a local file has loses to the file.
    backend->setScales(agentToken,
                       {"r1", nlohmann::json::array({{{"id", "s2"},
                                                      {"name", "Gate scale"},
                                                      {"host", "10.77.0.30"},
                                                      {"port", 502},
                                                      {"unit_id", 255}}}),
                        nlohmann::json::array(
                            {{{"key", "int32-at-0"}, {"name", "Back end's int32"}},
                             {{"key", "from-kelvarn"},
                              {"name", "From Kelvarn"},
                              {"config", {{"weight", {{"address", 5}, {"type", "uint16"}}}}}}})});
    std::string out = find();
    // The back end's own profile comes after the PC's files under each device. Its uint16 at
    // address 5 has no decimals and shows 5 kg where the one-decimal profile at the same address
    // shows 0.5 kg. "Back end's int32" must not appear.
    EXPECT_EQ(out, yardAdvice + progressAndReport + acmeLines + readsLine("From Kelvarn", "0 kg") +
                       "10.77.0.30 port 502 unit 255  [set up in Kelvarn as Gate scale]\n" +
                       silentCandidates + readsLine("From Kelvarn", "5 kg") + closingAdvice);
    ASSERT_EQ(backend->callCount(test::configFunction), 1u);
    auto params = backend->calls(test::configFunction)[0].params;
    EXPECT_EQ(params, (nlohmann::json{{"p_token", agentToken}, {"p_version", "1.7.0"}}));

    // The message in the error body is quoted in the first line and the search goes on. The scale
    // mark and the "From Kelvarn" lines disappear, so nothing from the earlier successful answer
    // is reused.
    backend->setOverride(test::configFunction,
                         test::cannedAnswer::fixed(500, R"({"message":"down for maintenance"})"));
    EXPECT_EQ(find(), "Couldn't get the profiles from Kelvarn (down for maintenance); using this "
                      "PC's profile files only.\n" +
                          yardAdvice + progressAndReport + acmeLines +
                          "10.77.0.30 port 502 unit 255\n" + silentCandidates + closingAdvice);
}

// An indicator that answers every request with frames of other transactions
// without end holds each request only until its time-out: the search ends
// within its bound, every request of it waiting its whole 800 ms (twelve to
// find each device's unit and one per profile, after the sweep's three waves
// of half a second), and says the indicator can't be read.
TEST_F(findCommand, aDeviceStreamingOtherTransactionsEndsWithinTheSearchsBound) {
    indicators->acme().failAlways(test::fault::streamOtherTransactions());
    const auto bound = 2 * (12 + 3) * std::chrono::milliseconds(800) + 3 * 500ms;
    auto started = std::chrono::steady_clock::now();
    auto p = start({"find"}, {{"KELVARN_URL", backend->url()}});
    ASSERT_EQ(p->wait(bound + 5s), 0) << p->out();
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    // Nothing it sent was an answer: no identity, no profile reads it, and
    // the other indicator is read as ever.
    EXPECT_EQ(p->out(), yardAdvice + progressAndReport + "10.77.0.20 port 502 unit 1\n" +
                            "   none of the profiles can read it: ask for its register map, or use "
                            "the test command\n" +
                            "10.77.0.30 port 502 unit 255\n" + silentCandidates + closingAdvice);
}

TEST_F(findCommand, ctrlCEndsTheSearchNotTheProcess) {
    auto p = start({"find"});
    ASSERT_TRUE(p->waitForLine(std::regex("Looking at 253 addresses .*"), 10s)) << p->out();
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->wait(3s), 0) << p->out();
    // Devices that answered the sweep by then are counted, none probed.
    std::string out = p->out();
    EXPECT_TRUE(out.starts_with(yardAdvice)) << out;
    // The check above doesn't end the test, and substr throws when its start lies past the end,
    // hence the min. If there is no newline, npos + 1 wraps to 0 and the empty string simply fails
    // the match.
    std::string after = out.substr(std::min(out.size(), yardAdvice.size()));
    EXPECT_TRUE(std::regex_match(after.substr(0, after.find('\n') + 1),
                                 std::regex(R"([0-2] device\(s\) answer on port 502\. .*\n)")))
        << out;
    EXPECT_TRUE(out.ends_with(" Checking which profile fits...\n\nNo Modbus TCP indicators "
                              "answered. Check each indicator has Modbus TCP switched on, is "
                              "connected to the network and has an address in the range "
                              "above.\n"))
        << p->out();
}

// The agent with one scale at "localhost", on a PC whose one network is a
// silent /22: a search takes its eleven waves of half a second.
class agentSearch : public agentTest {
protected:
    // The simulator, its weight and the back end's scale list are in place before the agent
    // starts. Waiting for the reading line means that the agent already knows its scale when a
    // test asks for a search.
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(test::silentVeth("lan", "10.88.4.1/22"), "");
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, 500);
        nlohmann::json scale = modbusScale("s1", "Weighbridge", sim.port());
        // A name instead of an address, so the uploaded result can show which of the two it
        // carries.
        scale["host"] = "localhost";
        setScales("r1", nlohmann::json::array({scale}));
        pair();
        startAgent();
        ASSERT_TRUE(waitForLog("reading Weighbridge at localhost:")) << agent->out();
    }
    // TearDown also runs after a skipped SetUp, when there is no link to delete.
    void TearDown() override {
        if (!IsSkipped()) test::ipCommand("link delete lan0");
    }
    // The setting stays until changed: while it is on, each report is answered with a request, and
    // the agent learns of a change only from its next report.
    void askForSearches(bool on) {
        backend->setReportAnswer({.discover = on});
    }
    test::modbusSim sim;
};

TEST_F(agentSearch, uploadsOneResultWithTheScaleRevisitedByNameAndDropsRequestsMeanwhile) {
    // A weight that keeps changing: a report, and so a request, every tick.
    std::atomic<bool> weighing = true;
    std::jthread truck([&] {
        for (std::uint32_t kg = 600; weighing; kg += 10) {
            setWeight(sim, kg);
            std::this_thread::sleep_for(100ms);
        }
    });
    askForSearches(true);
    ASSERT_TRUE(waitForLog("Kelvarn asked this PC to look for scales on the network"))
        << agent->out();
    // Four more reports get the request while the first search runs. The check that no search has
    // finished matters: a request arriving after the end would rightly start another one.
    reportWatch reports(*backend);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(reports.next(5s)) << agent->out();
    askForSearches(false);
    EXPECT_EQ(logged("search finished"), 0u) << "the search should still be running";
    ASSERT_TRUE(backend->waitForCalls(test::discoveryFunction, 1, 30s)) << agent->out();
    weighing = false;
    // Leaves time for a request that was queued instead of dropped to show up as a second log
    // line.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(backend->callCount(test::discoveryFunction), 1u);
    EXPECT_EQ(logged("Kelvarn asked this PC to look for scales on the network"), 1u)
        << agent->out();
    EXPECT_EQ(logged("Looking at 1021 addresses for Modbus TCP indicators..."), 1u);
    EXPECT_EQ(logged("0 device(s) answer on port 502. Checking which profile fits..."), 1u);
    // One device although the sweep found none: the configured scale is on loopback, outside the
    // swept network, and is visited separately.
    EXPECT_TRUE(std::regex_search(
        agent->out(), std::regex(R"(  search finished: 1 device\(s\) found in \d+ seconds\r?\n)")))
        << agent->out();
    EXPECT_EQ(logged("sending the search result"), 0u);

    nlohmann::json params = backend->calls(test::discoveryFunction)[0].params;
    EXPECT_EQ(params["p_token"], agentToken);
    const nlohmann::json& result = params["p_result"];
    EXPECT_EQ(result["searched"], 1021);
    EXPECT_EQ(result["agent_version"], "1.7.0");
    ASSERT_TRUE(result["networks"].is_array()) << result.dump();
    EXPECT_EQ(result["networks"][0]["network"], "10.88.4.0/22") << result.dump();
    // Indexing a const JSON array isn't bounds-checked, so type and size are asserted before the
    // first element is used.
    ASSERT_TRUE(result["devices"].is_array()) << result.dump();
    ASSERT_EQ(result["devices"].size(), 1u) << result.dump();
    const nlohmann::json& d = result["devices"][0];
    EXPECT_EQ(d["ip"], "localhost");
    EXPECT_EQ(d["port"], sim.port());
    EXPECT_EQ(d["unit_id"], 1);
    EXPECT_EQ(d["configured"], "Weighbridge");
    EXPECT_TRUE(d["candidates"].is_null()) << "no profile on this PC or in Kelvarn";
    stopAgent();
}

TEST_F(agentSearch, aResultKelvarnRefusesIsLoggedOnceAndDropped) {
    backend->setOverride(test::discoveryFunction,
                         test::cannedAnswer::fixed(500, R"({"message":"result refused"})"));
    askForSearches(true);
    ASSERT_TRUE(waitForLog("Kelvarn asked this PC to look for scales on the network"))
        << agent->out();
    // Withdrawn while the search runs, as a later report could otherwise start a second search and
    // upload and spoil the count of one.
    askForSearches(false);
    ASSERT_TRUE(waitForLog("sending the search result: result refused", 30s)) << agent->out();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(backend->callCount(test::discoveryFunction), 1u) << "no retry";
    EXPECT_EQ(logged("sending the search result"), 1u);
    stopAgent();
}

TEST_F(agentSearch, stoppingTheAgentEndsTheSearchAtOnce) {
    askForSearches(true);
    ASSERT_TRUE(waitForLog("Looking at 1021 addresses for Modbus TCP indicators..."))
        << agent->out();
    // The full sweep takes about 5.5 seconds (eleven waves of half a second), so stopping in under
    // 3 shows it was cut short.
    auto began = steadyClock::now();
    stopAgent(3s);
    EXPECT_LT(steadyClock::now() - began, 3s);
    // What the cut-short search had is still told, and its upload fails at once.
    EXPECT_EQ(backend->callCount(test::discoveryFunction), 0u);
    // Zero here against one after a full search: the configured scale wasn't revisited either.
    EXPECT_EQ(logged("search finished: 0 device(s) found in "), 1u) << agent->out();
    EXPECT_EQ(logged("sending the search result: can't reach Kelvarn: cancelled"), 1u)
        << agent->out();
}

}  // namespace
}  // namespace kelvarn::e2e
