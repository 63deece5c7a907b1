// What answers of the back end over the 1 MiB limit leave in the agent's
// memory once they are over: a service runs for months, and one proxy's
// oversized error page must not stay resident for the rest of them.
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"
#include "support/footprint_posix.h"
#include "support/support.h"
#include "test_ca.h"

namespace kelvarn::e2e {
namespace {

// Far below the two megabytes the heap kept before such answers' memory
// went back to the system, far above what a few reports move.
constexpr double keptBound = 768;  // KiB

// Over HTTPS with a certificate from the test CA, as the agent reaches the
// back end.
class answerMemory : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto made = test::makeTestCa(folder.path());
        ASSERT_TRUE(made) << made.error();
        ca = *made;
        backend = std::make_unique<test::testBackend>(
            test::backendOptions{.tls = test::tlsIdentity{ca.serverCert.string(), ca.serverKey.string()}});
        ASSERT_TRUE(backend->ok()) << backend->startError();
        backend->addPairing(pairingCode, {"agent-7", agentToken, "North Yard", "Gate 2", "Weigh PC"});
    }
    envAdditions userEnv() override {
        envAdditions env = agentTest::userEnv();
        env["CURL_CA_BUNDLE"] = ca.caCert.string();
        return env;
    }
    test::tempFolder folder;
    test::testCa ca;
};

TEST_F(answerMemory, answersOverTheLimitLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's heap this is about";
#endif
    test::modbusSim sim;
    ASSERT_TRUE(sim.start().has_value());
    setWeight(sim, 800);
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}));
    pair();
    reportWatch reports(*backend);
    startAgent();
    ASSERT_TRUE(reports.until([](const arrivedReport& r) { return r.weighs("s1", 800, true); }, 20s))
        << agent->out();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reports.next(5s)) << agent->out();  // heartbeats
    auto before = test::medianFootprint(agent->pid(), 3, 200ms);
    ASSERT_TRUE(before);

    size_t seen = backend->callCount(test::reportFunction);
    backend->setOverride(test::reportFunction, test::cannedAnswer::jsonOfSize((1 << 20) + 100));
    ASSERT_TRUE(backend->waitForCalls(test::reportFunction, seen + 4, 20s)) << agent->out();
    backend->clearOverride(test::reportFunction);
    ASSERT_TRUE(waitForLog("sending readings to Kelvarn again")) << agent->out();
    auto after = test::medianFootprint(agent->pid(), 3, 200ms);
    ASSERT_TRUE(after);
    EXPECT_LT(after->writtenKib - before->writtenKib, keptBound)
        << "KiB written before " << before->writtenKib << ", after " << after->writtenKib;
    stopAgent();
}

}  // namespace
}  // namespace kelvarn::e2e
