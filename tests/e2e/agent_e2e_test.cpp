// The agent as a site runs it: the real program paired against the test back
// end, reading simulated indicators, reporting, and surviving a back end that
// goes away, comes back, or stops accepting the PC.
#include <algorithm>
#include <atomic>
#include <thread>

#include <httplib.h>

#include "base/calendar.h"
#include "e2e/agent_fixture.h"
#include "e2e/local_view.h"
#include "e2e/silent_name_server.h"
#include "support/pty_posix.h"
#include "e2e/stallable_pipe.h"

namespace kelvarn::e2e {
namespace {

bool carriesWeight(const arrivedReport& r, const std::string& scaleId, double kg) {
    nlohmann::json reading = r.of(scaleId);
    return reading.is_object() && reading.value("weight_kg", -1.0) == kg;
}

double secondsBetween(steadyClock::time_point from, steadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class agentRun : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (auto* sim : {&first, &second}) {
            ASSERT_TRUE(sim->start().has_value());
            setWeight(*sim, 0);
        }
    }

    // The agent paired and started on one scale, "Weighbridge", the first
    // simulator.
    void runWeighbridge() {
        setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", first.port())}));
        pair();
        startAgent();
    }

    test::modbusSim first;
    test::modbusSim second;
};

TEST_F(agentRun, NotPairedIsAProblemAndStartsNothing) {
    auto run = start({"run"}, {{"KELVARN_URL", backend->url()}});
    EXPECT_EQ(run->wait(10s), 1);
    EXPECT_TRUE(run->out().starts_with("Problem: this computer isn't paired with Kelvarn yet (can't read "))
        << run->out();
    EXPECT_NE(run->out().find("). Run KelvarnScales and enter a pairing code"), std::string::npos)
        << run->out();
    EXPECT_EQ(backend->calls().size(), 0u);
    EXPECT_EQ(first.connectionsAccepted(), 0u);
}

TEST_F(agentRun, ReportsAChangeAtOnceAndASteadyWeightEveryTwoSeconds) {
    setWeight(first, 1500);
    reportWatch reports(*backend);
    runWeighbridge();
    ASSERT_TRUE(waitForLog("reading Weighbridge at 127.0.0.1:" + std::to_string(first.port()) +
                           " (unit 1)"))
        << agent->out();

    // Once the weight has settled, nothing changes: a heartbeat every 2 s.
    auto settled = reports.until([](const auto& r) { return r.weighs("s1", 1500, true); }, 10s);
    ASSERT_TRUE(settled) << agent->out();
    auto beat = reports.next(5s);
    ASSERT_TRUE(beat);
    EXPECT_TRUE(beat->weighs("s1", 1500, true)) << beat->body;
    double gap = secondsBetween(settled->at, beat->at);
    EXPECT_GE(gap, 1.9) << "a report without a change came early";
    EXPECT_LE(gap, 3.0) << "the heartbeat came late";

    // A change right after a report goes out on the next pass, long before
    // the heartbeat would be due.
    setWeight(first, 2750);
    auto changed = reports.next(2s);
    ASSERT_TRUE(changed) << agent->out();
    EXPECT_TRUE(carriesWeight(*changed, "s1", 2750)) << changed->body;
    EXPECT_LE(secondsBetween(beat->at, changed->at), 1.5);
    EXPECT_EQ(changed->of("s1").value("stable", true), false) << changed->body;
    EXPECT_TRUE(changed->of("s1").contains("raw")) << changed->body;

    stopAgent();
    EXPECT_TRUE(first.waitForAllClosed(2s));
}

TEST_F(agentRun, WithoutScalesAnEmptyReportGoesOutEveryFiveSeconds) {
    setScales("r1", nlohmann::json::array());
    pair();
    reportWatch reports(*backend);
    startAgent();
    ASSERT_TRUE(waitForLog("no scales are set up for this computer yet: add them in Kelvarn under "
                           "Settings, Scales"))
        << agent->out();
    auto one = reports.next(5s);
    auto two = reports.next(8s);
    ASSERT_TRUE(one && two) << agent->out();
    for (const auto* r : {&*one, &*two}) {
        EXPECT_TRUE(r->readings.is_array() && r->readings.empty()) << r->body;
        EXPECT_NE(r->body.find("\"p_readings\":[]"), std::string::npos) << r->body;
    }
    double gap = secondsBetween(one->at, two->at);
    EXPECT_GE(gap, 4.9);
    EXPECT_LE(gap, 6.5);
    stopAgent();
}

// A new list keeps what is unchanged, restarts what moved, and stops what
// went, and is fetched once for its rev.
TEST_F(agentRun, ANewRevIsFetchedOnceAndAppliedScaleByScale) {
    test::modbusSim moved("127.0.0.2");
    ASSERT_TRUE(moved.start().has_value());
    setWeight(moved, 4200);
    test::modbusSim third;
    ASSERT_TRUE(third.start().has_value());

    setScales("r1", nlohmann::json::array({modbusScale("s1", "First", first.port()),
                                           modbusScale("s2", "Second", second.port()),
                                           modbusScale("s3", "Third", third.port())}));
    pair();
    startAgent();
    for (const char* name : {"First", "Second", "Third"})
        ASSERT_TRUE(waitForLog(std::string("reading ") + name + " at ")) << agent->out();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 2, 10s));
    EXPECT_EQ(backend->callCount(test::configFunction), 1u);

    nlohmann::json firstMoved = modbusScale("s1", "First", moved.port());
    firstMoved["host"] = "127.0.0.2";
    setScales("r2", nlohmann::json::array({firstMoved, modbusScale("s2", "Second", second.port())}));

    reportWatch reports(*backend);
    ASSERT_TRUE(reports.until([](const auto& r) { return carriesWeight(r, "s1", 4200); }, 10s))
        << agent->out();
    // Several accepted reports name r2 after it is in use: none fetches again.
    ASSERT_TRUE(reports.until([](const auto& r) { return r.of("s3").is_null(); }, 5s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reports.next(5s));
    EXPECT_EQ(backend->callCount(test::configFunction), 2u);

    EXPECT_EQ(logged("reading First at 127.0.0.2:" + std::to_string(moved.port()) + " (unit 1)"), 1u);
    EXPECT_EQ(logged("reading Second at"), 1u) << "an unchanged scale was restarted";
    EXPECT_EQ(logged("stopped reading Third"), 1u) << agent->out();
    EXPECT_EQ(logged("stopped reading"), 1u) << agent->out();
    EXPECT_EQ(second.connectionsAccepted(), 1u);
    EXPECT_TRUE(first.waitForAllClosed(2s));
    EXPECT_TRUE(third.waitForAllClosed(2s));
    stopAgent();
}

TEST_F(agentRun, WithTheBackEndDownAtStartTheSavedListIsReadAtOnce) {
    runWeighbridge();
    ASSERT_TRUE(waitForLog("reading Weighbridge at ")) << agent->out();
    stopAgent();
    ASSERT_TRUE(std::filesystem::exists(dataFolder() / "scales.json"));

    backend->stop();
    std::uint64_t acceptedBefore = first.connectionsAccepted();
    startAgent();
    ASSERT_TRUE(waitForLog(": using the scale list saved last time")) << agent->out();
    ASSERT_TRUE(waitForLog("reading Weighbridge at ", 2s)) << agent->out();
    EXPECT_EQ(logged("getting the scale list"), 0u) << agent->out();
    EXPECT_TRUE(first.waitForRequests(first.requestsTotal() + 1, 5s));
    EXPECT_GT(first.connectionsAccepted(), acceptedBefore);

    // The saved list has no rev: the first accepted report names the
    // current one, which is fetched.
    ASSERT_NO_FATAL_FAILURE(restartBackend());
    EXPECT_TRUE(backend->waitForCalls(test::configFunction, 1, 15s)) << agent->out();
    EXPECT_EQ(backend->calls().front().function, test::reportFunction);
    stopAgent();
}

TEST_F(agentRun, ABackEndThatGoesAwayIsLoggedOnceAndItsReturnOnce) {
    runWeighbridge();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 2, 10s)) << agent->out();

    int port = backend->port();
    backend->stop();
    ASSERT_TRUE(waitForLog("sending readings: can't reach Kelvarn: ")) << agent->out();
    std::this_thread::sleep_for(5s);  // two more failed attempts at least
    EXPECT_EQ(logged("sending readings:"), 1u) << agent->out();
    EXPECT_NE(agent->out().find(" (will keep trying)"), std::string::npos) << agent->out();

    ASSERT_NO_FATAL_FAILURE(restartBackend());
    ASSERT_EQ(backend->port(), port);
    ASSERT_TRUE(waitForLog("sending readings to Kelvarn again")) << agent->out();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 2, 10s));
    EXPECT_EQ(logged("sending readings to Kelvarn again"), 1u);
    EXPECT_EQ(logged("sending readings:"), 1u);
    stopAgent();
}

TEST_F(agentRun, ARefusedTokenPausesAMinuteAndCtrlCEndsThePause) {
    runWeighbridge();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 1, 10s)) << agent->out();

    backend->refuseToken(agentToken);
    const std::string refused =
        "Kelvarn says this computer is no longer paired. Make a new pairing code in Kelvarn and run "
        "KelvarnScales to pair again.";
    ASSERT_TRUE(waitForLog(refused)) << agent->out();
    size_t attempts = backend->callCount(test::reportFunction);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(backend->callCount(test::reportFunction), attempts) << "tried again within the minute";
    EXPECT_EQ(logged(refused), 1u);
    EXPECT_EQ(logged("sending readings:"), 0u);

    auto pressed = steadyClock::now();
    stopAgent(2s);
    EXPECT_LT(secondsBetween(pressed, steadyClock::now()), 2.0);
}

// Answers the agent can't use are failures like any other: logged in plain
// words, tried again, and forgotten once good answers come back.
TEST_F(agentRun, UnusableAnswersAreLoggedAndTheAgentCarriesOn) {
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", first.port())}));
    backend->setOverride(test::configFunction,
                         test::cannedAnswer::fixed(200, R"({"rev":"r1","scales":[{"id":5}]})"));
    pair();
    startAgent();
    ASSERT_TRUE(waitForLog("getting the scale list: \"scales[0].id\" should be text, not a number"))
        << agent->out();
    backend->clearOverride(test::configFunction);
    ASSERT_TRUE(waitForLog("reading Weighbridge at ", 10s)) << agent->out();

    struct badReport {
        test::cannedAnswer answer;
        std::string logged;
    };
    const std::vector<badReport> cases = {
        {test::cannedAnswer::htmlError(502), "sending readings: Kelvarn answered 502 (will keep trying)"},
        {test::cannedAnswer::fixed(200, R"({"rev":7})"),
         "sending readings: \"rev\" should be text, not a number (will keep trying)"},
        {test::cannedAnswer::fixed(200, "<html>"),
         "sending readings: broken JSON at line 1, column 1 (will keep trying)"},
    };
    size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        backend->setOverride(test::reportFunction, c.answer);
        ASSERT_TRUE(waitForLogged("sending readings: ", ++failures)) << agent->out();
        EXPECT_EQ(logged(c.logged), 1u) << agent->out();
        backend->clearOverride(test::reportFunction);
        ASSERT_TRUE(waitForLogged("sending readings to Kelvarn again", failures)) << agent->out();
        EXPECT_EQ(logged("sending readings: "), failures) << "a run of failures logs once";
    }
    stopAgent();
}

// A back end that takes the connection and never answers holds up reports,
// not the local view: a truck weighed meanwhile shows its weight at once.
TEST_F(agentRun, TheLocalViewFollowsTheScaleWhileTheBackEndHangs) {
    setWeight(first, 1200);
    runWeighbridge();
    ASSERT_TRUE(servesWeight("s1", 1200, 10s)) << agent->out();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 1, 10s)) << agent->out();

    backend->setOverride(test::reportFunction, test::cannedAnswer::never());
    size_t before = backend->callCount(test::reportFunction);
    setWeight(first, 1250);  // a change is reported on the next pass, and hangs
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, before + 1, 5s)) << agent->out();
    for (std::uint32_t kg : {15119u, 24180u, 8040u}) {
        SCOPED_TRACE(kg);
        setWeight(first, kg);
        EXPECT_TRUE(servesWeight("s1", kg, 1500ms)) << "the local view froze\n" << agent->out();
    }
    EXPECT_EQ(backend->callCount(test::reportFunction), before + 1) << "a second report while one hangs";

    auto pressed = steadyClock::now();
    stopAgent(3s);
    EXPECT_LT(secondsBetween(pressed, steadyClock::now()), 3.0) << "the hanging report held up the stop";
}

// How far the time of reading of the scale's served reading lags behind the
// document's "now"; nothing when it can't be read.
std::optional<double> servedLag(httplib::Client& client, const std::string& scaleId) {
    auto res = client.Get("/weights");
    if (!res || res->status != 200) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
    if (!doc.is_object() || !doc["scales"].is_array() || !doc["now"].is_string()) return std::nullopt;
    auto now = kelvarn::parseRfc3339(doc["now"].get<std::string>());
    for (const auto& s : doc["scales"]) {
        if (s.value("scale_id", "") != scaleId || !s["read_at"].is_string()) continue;
        auto readAt = kelvarn::parseRfc3339(s["read_at"].get<std::string>());
        if (now && readAt) return std::chrono::duration<double>(*now - *readAt).count();
    }
    return std::nullopt;
}

// With nothing changing the loop wakes only when something is due; a page
// that keeps reading the view keeps it within a tick or so of the scale.
TEST_F(agentRun, ASteadyScaleServedToAPageThatPollsStaysFresh) {
    setWeight(first, 1500);
    runWeighbridge();
    ASSERT_TRUE(servesWeight("s1", 1500, 10s)) << agent->out();
    std::this_thread::sleep_for(3s);  // settled and quiet: no reader for a while
    httplib::Client client("127.0.0.1", 47100);
    client.set_connection_timeout(1);
    client.set_read_timeout(1);
    double worst = 0;
    for (int i = 0; i < 30; ++i) {
        auto lag = servedLag(client, "s1");
        ASSERT_TRUE(lag) << agent->out();
        // The first answers after the quiet spell may show the older view.
        if (i >= 3) worst = std::max(worst, *lag);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(worst, 1.0) << "the served reading lagged behind the scale";
    stopAgent();
}

// A console that stops taking output holds up no scale: the Modbus loop
// logs one scale's loss and goes on reading the other, whose weight the
// local view keeps following; the echo catches up once the console reads.
TEST_F(agentRun, AConsoleThatTakesNoOutputHoldsUpNoScale) {
    setWeight(second, 700);
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", first.port()),
                                           modbusScale("s2", "Platform", second.port())}));
    pair();
    stallablePipe console;
    envAdditions env = userEnv();
    env["KELVARN_URL"] = backend->url();
    process run({kelvarnExe(), "run"}, env, console.path());
    ASSERT_TRUE(servesWeight("s2", 700, 10s)) << console.text();

    console.stall();
    first.stop();  // logged by the Modbus loop, to a console that takes nothing
    ASSERT_TRUE(waitForFileText(logFile(), "  Weighbridge: ", 10s)) << slurp(logFile());
    httplib::Client client("127.0.0.1", 47100);
    client.set_connection_timeout(1);
    client.set_read_timeout(1);
    for (std::uint32_t kg : {710u, 1320u, 90u, 4410u}) {
        SCOPED_TRACE(kg);
        setWeight(second, kg);
        EXPECT_TRUE(servesWeight("s2", kg, 1500ms)) << "the second scale froze";
        auto lag = servedLag(client, "s2");
        ASSERT_TRUE(lag);
        EXPECT_LT(*lag, 1.0) << "the second scale's reading went stale";
    }

    console.readAgain();
    run.sendSignal(SIGINT);
    EXPECT_EQ(run.wait(5s), 0) << console.text();
    // What waited comes after the test's filler, as the file has it.
    std::string waited = console.afterStall();
    EXPECT_NE(waited.find("  Weighbridge: "), std::string::npos) << waited;
    EXPECT_TRUE(slurp(logFile()).ends_with(waited)) << waited;
}

// A weight that changes at every poll, while a page reads the view, which
// wakes the loop at every tick besides: still four reports a second at most.
TEST_F(agentRun, AWeightChangingAtEveryPollIsReportedFourTimesASecondAtMost) {
    setWeight(first, 1000);
    runWeighbridge();
    ASSERT_TRUE(servesWeight("s1", 1000, 10s)) << agent->out();
    httplib::Client client("127.0.0.1", 47100);
    client.set_connection_timeout(1);
    client.set_read_timeout(1);

    std::uint32_t kg = 1000;
    auto during = [&](std::chrono::milliseconds length) {
        for (auto end = steadyClock::now() + length; steadyClock::now() < end;) {
            setWeight(first, ++kg);
            client.Get("/weights");
            std::this_thread::sleep_for(25ms);
        }
    };
    during(1s);  // the loop in its stride
    size_t before = backend->callCount(test::reportFunction);
    during(4s);
    size_t made = backend->callCount(test::reportFunction) - before;
    EXPECT_LE(made, 4u * 4 + 1) << "reports came closer than a tick apart";
    EXPECT_GE(made, 6u) << "changes waited for the heartbeat";
    stopAgent();
}

// A new rev whose list can't be used is fetched again after 5 s, then 10 s,
// ..., not after every report, and its failure is logged once.
TEST_F(agentRun, ANewListThatCantBeUsedIsFetchedAgainAfterABackOff) {
    runWeighbridge();
    ASSERT_TRUE(waitForLog("reading Weighbridge at ")) << agent->out();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 2, 10s)) << agent->out();
    ASSERT_EQ(backend->callCount(test::configFunction), 1u);

    backend->setOverride(test::configFunction,
                         test::cannedAnswer::fixed(200, R"({"rev":"r2","scales":[{"id":5}]})"));
    setScales("r2", nlohmann::json::array({modbusScale("s1", "Weighbridge", first.port())}));
    const std::string failed = "getting the new scale list: \"scales[0].id\" should be text, not a number";
    ASSERT_TRUE(waitForLog(failed)) << agent->out();
    auto firstFailure = steadyClock::now();
    ASSERT_EQ(backend->callCount(test::configFunction), 2u);

    // Reports go on every 2 s; the list waits out its 5 s.
    ASSERT_TRUE(backend->waitForCalls(test::configFunction, 3, 10s)) << agent->out();
    double gap = secondsBetween(firstFailure, steadyClock::now());
    EXPECT_GE(gap, 4.5) << "fetched again before the back-off";
    EXPECT_LE(gap, 8.0);
    size_t reportsInTheGap = backend->callCount(test::reportFunction);
    EXPECT_EQ(logged(failed), 1u) << "the same failure is logged once";

    // The next wait is 10 s; once the list can be used, it is used, and
    // fetched no more.
    backend->clearOverride(test::configFunction);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(backend->callCount(test::configFunction), 3u) << "the second wait is longer";
    EXPECT_GT(backend->callCount(test::reportFunction), reportsInTheGap);
    ASSERT_TRUE(backend->waitForCalls(test::configFunction, 4, 12s)) << agent->out();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(backend->callCount(test::configFunction), 4u) << "a list in use was fetched again";
    EXPECT_EQ(logged("getting the new scale list"), 1u) << agent->out();
    EXPECT_EQ(logged("reading Weighbridge at "), 1u) << "the unchanged scale was restarted";
    stopAgent();
}

// A fetch of a new list that never comes back doesn't hold up reports.
TEST_F(agentRun, ANewListThatHangsDoesNotHoldUpReports) {
    runWeighbridge();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 2, 10s)) << agent->out();
    backend->setOverride(test::configFunction, test::cannedAnswer::never());
    setScales("r2", nlohmann::json::array({modbusScale("s1", "Weighbridge", first.port())}));
    ASSERT_TRUE(backend->waitForCalls(test::configFunction, 2, 10s)) << agent->out();

    reportWatch reports(*backend);
    auto hung = steadyClock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reports.next(3s)) << "reports stopped while the list hangs";
    EXPECT_LT(secondsBetween(hung, steadyClock::now()), 9.0);
    EXPECT_EQ(backend->callCount(test::configFunction), 2u);
    stopAgent(3s);
}

// A message from the back end that holds a line break and a time stamp
// stays one line, escaped, on the console and in the log.
TEST_F(agentRun, ABackEndMessageCantForgeALogLine) {
    pair();
    backend->setOverride(test::configFunction,
                         test::cannedAnswer::fixed(
                             500, R"({"message":"busy\r\n2026-01-01 00:00:00  Weighbridge: reading again"})"));
    startAgent();
    const std::string escaped =
        "  getting the scale list: busy\\x0d\\x0a2026-01-01 00:00:00  Weighbridge: reading again\r\n";
    ASSERT_TRUE(waitForLog(escaped)) << agent->out();
    EXPECT_EQ(logged("reading again"), 1u) << agent->out();
    stopAgent();
    std::string log = slurp(logFile());
    EXPECT_NE(log.find(escaped), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00"), std::string::npos) << log;
}

TEST_F(agentRun, SigtermEndsTheAgentAsCtrlCDoes) {
    runWeighbridge();
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, 1, 10s)) << agent->out();
    stopAgent(5s, SIGTERM);
}

TEST_F(agentRun, WithoutABackEndOrASavedListItWaitsAndCtrlCEndsTheWait) {
    pair();
    backend->stop();
    startAgent();
    ASSERT_TRUE(waitForLog("getting the scale list: can't reach Kelvarn: ")) << agent->out();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(logged("getting the scale list"), 1u) << "the first wait is 5 s";
    stopAgent(2s);
}

// A scale named by a host whose name server never answers shows the problem
// within about the connect time-out, and Ctrl+C ends the agent at once even
// while a look-up is under way.
TEST_F(agentRun, AHostNameWhoseNameServerIsSilentGivesUpInTimeAndStopsAtOnce) {
    silentNameServer names(scratch.path());
    ASSERT_TRUE(names.ready());
    nlohmann::json scale = modbusScale("s1", "Weighbridge", 502);
    scale["host"] = "scale1.yard";
    setScales("r1", nlohmann::json::array({scale}));
    pair();
    envAdditions env = userEnv();
    env["KELVARN_URL"] = backend->url();
    agent = std::make_unique<process>(names.inMountNamespace({kelvarnExe(), "run"}), env);
    ASSERT_TRUE(waitForLog("reading Weighbridge at scale1.yard")) << agent->out();
    auto started = steadyClock::now();
    ASSERT_TRUE(waitForLog("Weighbridge: can't connect to scale1.yard:502: can't look up "
                           "scale1.yard in time", 4s))
        << agent->out();
    EXPECT_LT(secondsBetween(started, steadyClock::now()), 2.5) << agent->out();

    // The next look-up starts after the 1 s pause: Ctrl+C in its middle.
    std::this_thread::sleep_for(1500ms);
    auto pressed = steadyClock::now();
    stopAgent(3s);
    EXPECT_LT(secondsBetween(pressed, steadyClock::now()), 2.0) << agent->out();
    EXPECT_EQ(logged("cancelled"), 0u) << agent->out();
}

// A back end that names a new rev in every answer: each list is fetched and
// applied, and the scales that read the same once a poller's defaults are
// filled in keep their pollers, whether they set every value, none, a poll
// interval below the least, a negative window or a status block without a
// function code.
TEST_F(agentRun, ARevChangingAtEveryReportRestartsNoUnchangedScale) {
    test::ptyPair line;
    ASSERT_TRUE(line.ok());
    nlohmann::json bare = {{"id", "s1"}, {"name", "Bare"}, {"host", "127.0.0.1"},
                           {"port", first.port()}, {"unit_id", 1}};
    nlohmann::json odd = modbusScale("s2", "Odd", second.port());
    odd["config"]["poll_ms"] = 40;
    odd["config"]["stability"]["window_ms"] = -5;
    odd["config"]["weight"]["fn"] = 0;
    odd["config"]["status"] = {{"address", 2}};
    nlohmann::json full = modbusScale("s3", "Full", first.port());
    nlohmann::json serial = {{"id", "s4"}, {"name", "Line"}, {"connection", "serial"},
                             {"serial_port", line.slave()}};
    const nlohmann::json scales = nlohmann::json::array({bare, odd, full, serial});
    setScales("r1", scales);
    pair();
    startAgent();
    for (const char* started : {"reading Bare at", "reading Odd at", "reading Full at", "reading Line on"})
        ASSERT_TRUE(waitForLog(started)) << agent->out();

    // A weight that keeps changing makes reports go out four times a second.
    std::atomic<bool> done = false;
    std::thread revs([&] {
        for (int n = 2; !done; ++n) {
            backend->setScales(agentToken, {"r" + std::to_string(n), scales});
            setWeight(first, std::uint32_t(n));
            std::this_thread::sleep_for(100ms);
        }
    });
    bool fetched = backend->waitForCalls(test::configFunction, 9, 20s);
    done = true;
    revs.join();
    ASSERT_TRUE(fetched) << agent->out();

    for (const char* started : {"reading Bare at", "reading Odd at", "reading Full at", "reading Line on"})
        EXPECT_EQ(logged(started), 1u) << started << " again: " << agent->out();
    EXPECT_EQ(logged("stopped reading"), 0u);
    EXPECT_EQ(second.connectionsAccepted(), 1u);
    stopAgent();
}

// Five hundred scales named by hosts whose name server never answers: the
// look-ups cost the agent a few threads and descriptors, not a few for each
// scale and attempt, every scale shows the problem in words, and a scale at
// an address goes on being read beside them.
TEST_F(agentRun, FiveHundredHostNamesWithASilentNameServerHoldBoundedThreads) {
    silentNameServer names(scratch.path());
    ASSERT_TRUE(names.ready());
    nlohmann::json scales = nlohmann::json::array({modbusScale("s0", "Weighbridge", first.port())});
    for (int i = 1; i <= 500; ++i) {
        nlohmann::json scale = modbusScale("s" + std::to_string(i), "Scale " + std::to_string(i), 502);
        scale["host"] = "scale" + std::to_string(i) + ".yard";
        scales.push_back(scale);
    }
    setScales("r1", scales);
    setWeight(first, 1234);
    pair();
    envAdditions env = userEnv();
    env["KELVARN_URL"] = backend->url();
    agent = std::make_unique<process>(names.inMountNamespace({kelvarnExe(), "run"}), env);
    ASSERT_TRUE(waitForLogged(": can't look up scale", 500, 10s)) << agent->out().substr(0, 4000);

    // Through the first attempts and the pauses of 1, 2 and 4 s after them.
    std::size_t mostThreads = 0, mostDescriptors = 0;
    for (auto until = steadyClock::now() + 8s; steadyClock::now() < until;) {
        mostThreads = std::max(mostThreads, test::threadCpuSeconds(agent->pid()).size());
        std::size_t descriptors = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(agent->pid()) + "/fd", ec), end;
             !ec && it != end; it.increment(ec))
            ++descriptors;
        mostDescriptors = std::max(mostDescriptors, descriptors);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(mostThreads, 16u) << "the agent's own threads and four look-ups";
    EXPECT_LE(mostDescriptors, 32u);
    RecordProperty("most_threads", int(mostThreads));
    RecordProperty("most_descriptors", int(mostDescriptors));

    reportWatch reports(*backend);
    auto last = reports.next(5s);
    ASSERT_TRUE(last);
    EXPECT_TRUE(carriesWeight(*last, "s0", 1234)) << last->body.substr(0, 2000);
    nlohmann::json named = last->of("s250");
    EXPECT_FALSE(named.contains("weight_kg"));
    EXPECT_EQ(named.value("error", ""),
              "can't connect to scale250.yard:502: can't look up scale250.yard in time (is the name "
              "right, and does this PC reach its name server?)");
    stopAgent(5s);
}

}  // namespace
}  // namespace kelvarn::e2e
