// The test back end itself: its answers, what it records, and TLS with the
// test CA, exercised with an independent HTTP client.
#include <future>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/support.h"
#include "test_backend.h"
#include "test_ca.h"

namespace kelvarn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Converts to true for any answer that arrived, a 403 or 500 included, and to false only when none
// did, so callers check the status separately.
httplib::Result post(httplib::Client& client, const std::string& function, const std::string& body) {
    return client.Post("/rest/v1/rpc/" + function, body, "application/json");
}

// Each test gets a backend of its own, with one pairing code and one scale list already
// programmed, and a client pointed at it. The client is destroyed first, then the backend, whose
// destructor stops the server.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.ok()) << backend.startError();
        // The empty last field is the name: the pairing answer then takes the p_computer the
        // client sent, "PC-1" in the first case of the table below.
        backend.addPairing("ABCD-2345", {"agent-1", "tok-1", "North yard", "Gate 2", ""});
        backend.setScales("tok-1", {"rev-7", json::array({{{"id", "s1"}}}), json::array()});
        client.set_read_timeout(10s);
        client.set_tcp_nodelay(true);
    }

    // Declared before client, whose initializer needs backend.url() and so the port the backend's
    // constructor has bound.
    testBackend backend;
    httplib::Client client{backend.url()};
};

struct answerCase {
    const char* what;
    const char* function;
    json params;
    int status;
    json body;  // members that must be there; null: no body
};

// The cases share one backend and none uses up what another needs: pairing with a code leaves it
// valid, and reports change no list. The default list differs from tok-1's in rev, scales and
// profiles, so a mix-up of the two shows.
TEST_F(BackendTest, AnswersEachFunctionAsProgrammed) {
    backend.setDefaultScales({"rev-0", json::array(), json::array({{{"name", "p"}}})});
    const answerCase cases[] = {
        {"known code", "scale_agent_pair",
         {{"p_code", "ABCD-2345"}, {"p_computer", "PC-1"}, {"p_version", "1.7.0"}}, 200,
         {{"agent_id", "agent-1"}, {"token", "tok-1"}, {"name", "PC-1"}, {"yard", "North yard"}, {"site", "Gate 2"}}},
        {"unknown code", "scale_agent_pair", {{"p_code", "ZZZZ-0000"}}, 400, {{"code", "P0001"}}},
        {"own list", "scale_agent_config", {{"p_token", "tok-1"}, {"p_version", "1.7.0"}}, 200,
         {{"rev", "rev-7"}, {"scales", json::array({{{"id", "s1"}}})}, {"profiles", json::array()}}},
        {"default list", "scale_agent_config", {{"p_token", "other"}}, 200,
         {{"rev", "rev-0"}, {"scales", json::array()}, {"profiles", json::array({{{"name", "p"}}})}}},
        {"report carries the list's rev", "scale_agent_report",
         {{"p_token", "tok-1"}, {"p_readings", json::array()}}, 200, {{"rev", "rev-7"}, {"discover", false}}},
        {"no token", "scale_agent_report", {{"p_readings", json::array()}}, 403, {{"code", "28000"}}},
        {"discovery result", "scale_agent_discovery_result", {{"p_token", "tok-1"}, {"p_result", json::object()}},
         204, nullptr},
        {"unknown function", "scale_agent_nothing", json::object(), 404, {{"code", "PGRST202"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(client, c.function, c.params.dump());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        if (c.body.is_null()) {
            EXPECT_EQ(res->body, "");
            continue;
        }
        // With exceptions off, a body that isn't JSON parses to a discarded value, which fails the
        // object check and gets printed instead of throwing.
        json got = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(got.is_object()) << res->body;
        // Only the members the case names are compared, so details and hint may come along
        // unmentioned. A missing member reads as null through got[key], which matches none of the
        // expected values.
        for (const auto& [key, value] : c.body.items()) {
            EXPECT_EQ(got[key], value) << key;
        }
        if (c.status >= 300) {
            EXPECT_FALSE(got.value("message", "").empty());
        }
    }
}

// A body that can't be parsed is still recorded, with null params and the raw text, so a test can
// see what a client really sent.
TEST_F(BackendTest, BrokenJsonIsRefusedLikeTheGateway) {
    auto res = post(client, "scale_agent_report", "{not json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["code"], "PGRST102");
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_TRUE(backend.calls()[0].params.is_null());
    EXPECT_EQ(backend.calls()[0].body, "{not json");
}

TEST_F(BackendTest, ReportAnswerCanBeProgrammed) {
    // This rev wins over rev-7 of tok-1's list, and the whole answer is compared, so an extra
    // member would fail it too.
    backend.setReportAnswer({"rev-9", true});
    auto res = post(client, "scale_agent_report", R"({"p_token":"tok-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"rev", "rev-9"}, {"discover", true}}));

    backend.setReportAnswer({std::nullopt, false});
    backend.setScales("tok-1", {"rev-8"});
    res = post(client, "scale_agent_report", R"({"p_token":"tok-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"rev", "rev-8"}, {"discover", false}}));
}

TEST_F(BackendTest, RecordsHeadersBodyAndParams) {
    httplib::Headers headers{{"apikey", "key-1"}, {"Authorization", "Bearer key-1"},
                             {"User-Agent", "KelvarnScales/1.7.0"}};
    const std::string body = R"({"p_token":"tok-1","p_version":"1.7.0"})";
    ASSERT_TRUE(client.Post("/rest/v1/rpc/scale_agent_config", headers, body, "application/json"));

    // calls() returns a copy, so the reference taken from it below stays good whatever the backend
    // records or clears later.
    auto calls = backend.calls(configFunction);
    ASSERT_EQ(calls.size(), 1u);
    const recordedCall& call = calls[0];
    EXPECT_EQ(call.function, "scale_agent_config");
    EXPECT_EQ(call.body, body);
    EXPECT_EQ(call.params["p_token"], "tok-1");
    EXPECT_EQ(call.header("APIKEY"), "key-1");
    EXPECT_EQ(call.header("authorization"), "Bearer key-1");
    EXPECT_EQ(call.header("User-Agent"), "KelvarnScales/1.7.0");
    EXPECT_EQ(call.header("Content-Type"), "application/json");
    EXPECT_FALSE(call.hasHeader("X-Missing"));
    EXPECT_EQ(call.remoteAddr, "127.0.0.1");
    EXPECT_EQ(backend.callCount(reportFunction), 0u);

    backend.clearCalls();
    EXPECT_TRUE(backend.calls().empty());
}

// Only reports add an entry, and one without p_info adds null, so entry n belongs to report n.
// Here that gives two entries for three calls: the object, then null; the config call's p_info is
// left out.
TEST_F(BackendTest, KeepsEachReportsInfoBlockInOrder) {
    ASSERT_TRUE(post(client, "scale_agent_report", R"({"p_token":"tok-1","p_info":{"profiles":[]}})"));
    ASSERT_TRUE(post(client, "scale_agent_report", R"({"p_token":"tok-1","p_readings":[]})"));
    ASSERT_TRUE(post(client, "scale_agent_config", R"({"p_token":"tok-1","p_info":{}})"));
    EXPECT_EQ(backend.reportInfos(),
              (std::vector<nlohmann::json>{{{"profiles", nlohmann::json::array()}}, nullptr}));
    backend.clearCalls();
    EXPECT_TRUE(backend.reportInfos().empty());
}

// A client that keeps its connection must be able to stay on it for a
// whole run, or connection-reuse checks of the agent would lie.
TEST_F(BackendTest, KeepsOneConnectionAcrossManyCalls) {
    // Without this the client closes its connection after each request, and every call would come
    // in on a new one.
    client.set_keep_alive(true);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(post(client, "scale_agent_report", R"({"p_token":"tok-1"})"));
    auto calls = backend.calls(reportFunction);
    ASSERT_EQ(calls.size(), 20u);
    for (const auto& call : calls) EXPECT_EQ(call.remotePort, calls[0].remotePort);
}

TEST_F(BackendTest, WaitForCallsSeesCallsFromOtherThreads) {
    EXPECT_FALSE(backend.waitForCalls(reportFunction, 1, 10ms));
    auto sender = std::async(std::launch::async, [&] {
        httplib::Client other(backend.url());
        for (int i = 0; i < 3; ++i) post(other, "scale_agent_report", R"({"p_token":"tok-1"})");
    });
    // The count runs over the whole record, so it doesn't matter whether the calls arrive before
    // or during the wait.
    EXPECT_TRUE(backend.waitForCalls(reportFunction, 3, 10s));
    // The third call counts once it is recorded, which is before its answer goes out, so the
    // sender may still be busy here.
    sender.get();
    EXPECT_FALSE(backend.waitForCalls(pairFunction, 1, 0ms));
}

// All three functions that take a token go through the same check; pairing has no token yet and
// isn't among them.
TEST_F(BackendTest, RefusedTokenGets28000UntilAcceptedAgain) {
    backend.refuseToken("tok-1");
    for (const char* function : {configFunction, reportFunction, discoveryFunction}) {
        SCOPED_TRACE(function);
        auto res = post(client, function, R"({"p_token":"tok-1"})");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        auto body = json::parse(res->body);
        EXPECT_EQ(body["code"], "28000");
        EXPECT_FALSE(body["message"].get<std::string>().empty());
    }
    auto other = post(client, reportFunction, R"({"p_token":"tok-2"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    backend.acceptToken("tok-1");
    auto res = post(client, reportFunction, R"({"p_token":"tok-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(BackendTest, OverridesReplaceTheAnswer) {
    struct overrideCase {
        const char* what;
        cannedAnswer answer;
        int status;
        std::string contentType;
    };
    const overrideCase cases[] = {
        {"HTML error page", cannedAnswer::htmlError(500), 500, "text/html"},
        {"empty body", cannedAnswer::emptyBody(), 200, "application/json"},
        {"fixed JSON", cannedAnswer::fixed(502, R"({"code":"X1"})"), 502, "application/json"},
        {"over 1 MiB", cannedAnswer::jsonOfSize((1 << 20) + 100), 200, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.setOverride(configFunction, c.answer);
        auto res = post(client, configFunction, R"({"p_token":"tok-1"})");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.answer.body);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
    }
    // The size counts the JSON around the padding: 8 bytes before it, 4990 letters and 2 bytes
    // after it make 5000.
    EXPECT_EQ(cannedAnswer::jsonOfSize(5000).body.size(), 5000u);
    EXPECT_TRUE(json::accept(cannedAnswer::jsonOfSize(5000).body));
    EXPECT_NE(cannedAnswer::htmlError(503).body.find("503"), std::string::npos);

    // Other functions and a cleared override answer as programmed.
    auto report = post(client, reportFunction, R"({"p_token":"tok-1"})");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    backend.clearOverride(configFunction);
    auto res = post(client, configFunction, R"({"p_token":"tok-1"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["rev"], "rev-7");
}

// A long run keeps its own tally of answered calls and clears the record.
TEST(BackendObserver, HearsEveryCallWithTheStatusItGotEvenAfterClearing) {
    // Declared before the backend, like the list below, so that both outlive its worker threads,
    // on which the observer runs.
    std::mutex mu;
    std::vector<std::tuple<std::string, int, std::string>> heard;
    testBackend backend({.answered = [&](const recordedCall& call, int status, const std::string& body) {
        std::lock_guard lock(mu);
        // Bodies that are JSON are reduced to "json", so the list compared below holds just what
        // matters; the empty body isn't valid JSON and stays as it is.
        heard.emplace_back(call.params.value("p_token", ""), status, json::accept(body) ? "json" : body);
    }});
    ASSERT_TRUE(backend.ok()) << backend.startError();
    httplib::Client client(backend.url());
    backend.refuseToken("tok-2");
    ASSERT_TRUE(post(client, reportFunction, R"({"p_token":"tok-1"})"));
    backend.clearCalls();
    ASSERT_TRUE(post(client, reportFunction, R"({"p_token":"tok-2"})"));
    backend.setOverride(reportFunction, cannedAnswer::emptyBody());
    ASSERT_TRUE(post(client, reportFunction, R"({"p_token":"tok-3"})"));
    // No waiting is needed: the observer runs before the handler returns and the answer goes out,
    // so all three entries are there once the last post has returned.
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::tuple<std::string, int, std::string>>{
                         {"tok-1", 200, "json"}, {"tok-2", 403, "json"}, {"tok-3", 200, ""}}));
    EXPECT_EQ(backend.callCount(reportFunction), 2u);
}

TEST_F(BackendTest, DelayedAnswerDoesNotHoldUpOtherCalls) {
    backend.setOverride(reportFunction, cannedAnswer::delayed(2s));
    auto delayed = std::async(std::launch::async, [&] {
        httplib::Client slow(backend.url());
        slow.set_read_timeout(10s);
        return post(slow, reportFunction, R"({"p_token":"tok-1"})");
    });
    // A call is recorded before its delay starts, so from here on the slow request is known to be
    // inside the server.
    ASSERT_TRUE(backend.waitForCalls(reportFunction, 1, 10s));

    auto quick = post(client, configFunction, R"({"p_token":"tok-1"})");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
    EXPECT_EQ(delayed.wait_for(0s), std::future_status::timeout) << "the delay wasn't applied";

    auto res = delayed.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["rev"], "rev-7");  // delayed, otherwise as programmed
}

TEST(BackendStop, ReleasesHeldAndDelayedRequests) {
    testBackend backend;
    ASSERT_TRUE(backend.ok());
    // One request is held without end and one for an hour, so within the client's 60 s only stop()
    // can release them.
    backend.setOverride(reportFunction, cannedAnswer::never());
    backend.setOverride(configFunction, cannedAnswer::delayed(1h));
    auto send = [&](const char* function) {
        return std::async(std::launch::async, [&backend, function] {
            httplib::Client client(backend.url());
            client.set_read_timeout(60s);
            auto res = post(client, function, R"({"p_token":"tok-1"})");
            return res ? res->status : -1;
        });
    };
    httplib::Client idle(backend.url());  // an open keep-alive connection mustn't stall stop()
    idle.set_keep_alive(true);
    // Any answer will do, here a 400 for an unknown code; the call is there to leave the
    // connection open.
    ASSERT_TRUE(post(idle, pairFunction, R"({"p_code":"X"})"));
    auto held = send(reportFunction);
    auto delayed = send(configFunction);
    // Both requests must be inside the server before it stops, or there would be nothing to
    // release.
    ASSERT_TRUE(backend.waitForCalls(reportFunction, 1, 10s));
    ASSERT_TRUE(backend.waitForCalls(configFunction, 1, 10s));

    backend.stop();  // must return; a hang here is the failure
    EXPECT_NE(held.get(), 200);
    EXPECT_NE(delayed.get(), 200);
    backend.stop();
}

class BackendTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = makeTestCa(folder.path());
        ASSERT_TRUE(made) << made.error();
        ca = *made;
    }

    // Makes one config call with certificate checking on, trusting the given file. A failed
    // handshake and any other failure to get an answer both give -1, so callers compare a single
    // number.
    static int configStatus(const std::string& url, const std::filesystem::path& trusted) {
        httplib::Client client(url);
        client.set_ca_cert_path(trusted.c_str());
        client.enable_server_certificate_verification(true);
        auto res = post(client, configFunction, R"({"p_token":"tok-1"})");
        return res ? res->status : -1;
    }

    tempFolder folder;
    testCa ca;
};

TEST_F(BackendTlsTest, ServesHttpsWithACertificateFromTheCa) {
    // The identity is given as file paths here and as PEM text in the next test, so both forms are
    // covered.
    testBackend backend({.tls = tlsIdentity{ca.serverCert.string(), ca.serverKey.string()}});
    ASSERT_TRUE(backend.ok()) << backend.startError();
    EXPECT_TRUE(backend.url().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(configStatus(backend.url(), ca.caCert), 200);
    // Trusting only a certificate that isn't the issuer.
    EXPECT_EQ(configStatus(backend.url(), ca.strangerCert), -1);
}

TEST_F(BackendTlsTest, CertificateNotFromTheCaIsRefused) {
    testBackend backend({.tls = tlsIdentity{readFile(ca.strangerCert), readFile(ca.strangerKey)}});
    ASSERT_TRUE(backend.ok()) << backend.startError();  // PEM text works as well as paths
    EXPECT_EQ(configStatus(backend.url(), ca.caCert), -1);
    // The handshake fails before a request is sent, so nothing reaches the record.
    EXPECT_EQ(backend.callCount(configFunction), 0u);
}

TEST_F(BackendTlsTest, UnreadableIdentityFailsToStart) {
    // The constructor returns before a server exists, so the destructor's stop() has to cope with
    // having neither server nor thread.
    testBackend backend({.tls = tlsIdentity{(folder.path() / "missing.pem").string(), ca.serverKey.string()}});
    EXPECT_FALSE(backend.ok());
    EXPECT_FALSE(backend.startError().empty());
}

}  // namespace
}  // namespace kelvarn::test
