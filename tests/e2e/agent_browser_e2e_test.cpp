// The running agent's weights endpoint as the web application meets it: the
// agent paired and reading a simulated indicator, and headless Chromium
// loading pages from loopback origins that fetch 127.0.0.1:47100/weights
// across origins. The whole test sits in the runner's network namespace, so
// the port is this test's own and nothing the browser tries leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "platform/limits.h"
#include "support/chromium_posix.h"

namespace kelvarn::e2e {
namespace {

constexpr std::uint32_t weighedKg = 24680;
constexpr int endpointPort = 47100;
const std::string weightsUrl = "http://127.0.0.1:" + std::to_string(endpointPort) + "/weights";

// The agent paired with the test back end, running, and serving a weight.
class agentForBrowser : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, weighedKg);
        setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}));
        pair();
        if (HasFatalFailure()) return;
        reportWatch reports(*backend);
        agentEnv["KELVARN_URL"] = backend->url();
        agent = start({"run"}, agentEnv);
        // The report loop publishes the view before it reports, so once a
        // report carries the weight the endpoint serves it.
        auto weighed = reports.until(
            [](const arrivedReport& r) { return r.of("s1").contains("weight_kg"); }, 10s);
        ASSERT_TRUE(weighed) << "no report with the weight of s1\n" << agent->out();
        firstWeighed = *weighed;
    }

    void TearDown() override {
        if (agent) stopAgent();
    }

    envAdditions agentEnv;  // for the run command
    test::modbusSim sim;
    arrivedReport firstWeighed;
};

// Two page servers, one whose page GETs the weights and one whose page POSTs;
// each serves on every loopback address, so it stands for several origins.
// The agent also admits the GET page's origin on 127.0.0.3 by KELVARN_ORIGIN.
class agentInBrowser : public agentForBrowser {
protected:
    void SetUp() override {
        if (!browser.found()) KELVARN_SKIP_WITHOUT(test::headlessChromium::missing);
        // The page servers listen on every address: only inside the namespace.
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        getter.emplace(test::fetchingPage(weightsUrl));
        poster.emplace(test::fetchingPage(weightsUrl, "POST"));
        ASSERT_GT(getter->port(), 0);
        ASSERT_GT(poster->port(), 0);
        agentEnv["KELVARN_ORIGIN"] = originOf("http://127.0.0.3", *getter);
        agentForBrowser::SetUp();
    }

    static std::string originOf(const std::string& schemeAndHost, const test::pageServer& pages) {
        return schemeAndHost + ":" + std::to_string(pages.port());
    }

    // What the page shows when loaded from this scheme and host.
    std::string shownBy(const std::string& schemeAndHost, const test::pageServer& pages) {
        test::browserRun ran = browser.load(originOf(schemeAndHost, pages) + "/");
        if (ran.timedOut) return "(browser timed out) " + ran.out;
        return test::pageOutput(ran.out);
    }

    test::headlessChromium browser;
    std::optional<test::pageServer> getter;
    std::optional<test::pageServer> poster;
};

TEST_F(agentInBrowser, aPageOnLocalhostReadsTheWeightsWithoutTheRawData) {
    std::string shown = shownBy("http://localhost", *getter);
    ASSERT_TRUE(shown.starts_with("read ")) << shown;
    nlohmann::json document = nlohmann::json::parse(shown.substr(5), nullptr, false);
    ASSERT_TRUE(document.is_object()) << shown;
    ASSERT_EQ(document["scales"].size(), 1u) << shown;
    const auto& scale = document["scales"][0];
    EXPECT_EQ(scale["scale_id"], "s1");
    EXPECT_EQ(scale["name"], "Weighbridge");
    EXPECT_EQ(scale["weight_kg"], weighedKg);
    EXPECT_FALSE(scale.contains("raw")) << shown;
    EXPECT_EQ(document["version"], "1.7.0");
    EXPECT_EQ(document["yard"], "North Yard");

    // The raw data is held back from the page only: the back end still gets it.
    EXPECT_TRUE(firstWeighed.of("s1").contains("raw")) << firstWeighed.body;
}

TEST_F(agentInBrowser, onlyPagesOfAllowedOriginsReadAndOnlyGetIsServed) {
    struct pageCase {
        std::string schemeAndHost;
        std::string method;
        std::string shownStart;
    };
    const std::vector<pageCase> cases = {
        {"http://127.0.0.2", "GET", "refused TypeError"},
        {"http://127.0.0.3", "GET", "read {\"now\":"},
        {"http://127.0.0.2", "POST", "refused TypeError"},
        // A POST without custom headers goes without a preflight; its answer
        // carries the cross-origin headers, so the page reads the refusal.
        {"http://localhost", "POST", "read GET only\n"},
    };
    for (const auto& c : cases) {
        const test::pageServer& pages = c.method == "GET" ? *getter : *poster;
        SCOPED_TRACE(c.method + " from " + originOf(c.schemeAndHost, pages));
        std::string shown = shownBy(c.schemeAndHost, pages);
        EXPECT_TRUE(shown.starts_with(c.shownStart)) << shown;
    }
}

TEST_F(agentForBrowser, answersThePreflightAndRefusesOtherMethodsWithCrossOriginHeaders) {
    const std::string origin = "http://localhost:8080";
    const httplib::Headers fromPage = {{"Origin", origin}};
    httplib::Client client("127.0.0.1", endpointPort);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);

    auto preflight = client.Options("/weights", fromPage);
    ASSERT_TRUE(preflight) << httplib::to_string(preflight.error());
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->body, "");
    auto post = client.Post("/weights", fromPage, "{}", "application/json");
    ASSERT_TRUE(post) << httplib::to_string(post.error());
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->body, "GET only\n");
    EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    for (const auto* res : {&preflight.value(), &post.value()}) {
        SCOPED_TRACE(res->status);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(res->get_header_value("Vary"), "Origin");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET");
    }
}

// A connection to the endpoint that sends headers announcing a body and holds
// the body back; -1 when it can't be made.
int holdingBackItsBody() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(endpointPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string head = "POST /weights HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(endpointPort) +
                             "\r\nContent-Length: 100\r\n\r\nonly part of it";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// At the usual limit of 1,024 descriptors, more connections than that which
// hold back their bodies neither lock page requests out nor leave the poller
// without a socket to reconnect with.
TEST_F(agentForBrowser, servesAndPollsAtTheUsualDescriptorLimitWhileConnectionsAreHeld) {
    const rlimit usual{1024, 1024};
    ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &usual, nullptr), 0) << std::strerror(errno);
    platform::raiseDescriptorLimit();  // this test's own end of the connections
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 1300) GTEST_SKIP() << "this test process may open too few descriptors";

    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        int fd = holdingBackItsBody();
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        held.push_back(fd);
    }
    struct closeAll {
        std::vector<int>& fds;
        ~closeAll() {
            for (int fd : fds) ::close(fd);
        }
    } closer{held};

    httplib::Client client("127.0.0.1", endpointPort);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    auto got = client.Get("/weights");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 200);

    // The indicator restarts with a new weight: the poller needs a new socket.
    reportWatch reports(*backend);
    const std::uint64_t connectionsBefore = sim.connectionsAccepted();
    sim.stop();
    setWeight(sim, weighedKg + 100);
    ASSERT_TRUE(sim.start().has_value());
    auto weighed = reports.until(
        [](const arrivedReport& r) {
            return r.of("s1").value("weight_kg", -1.0) == double(weighedKg + 100);
        },
        10s);
    EXPECT_TRUE(weighed) << agent->out();
    EXPECT_GT(sim.connectionsAccepted(), connectionsBefore);
    EXPECT_EQ(linesWith(agent->out(), "too many open files"), 0u) << agent->out();
}

}  // namespace
}  // namespace kelvarn::e2e
