// A stand-in for the cloud back end on loopback: a real HTTP(S) server that
// serves the agent's four remote functions with answers a test programs, the
// way the hosted database's REST gateway would, and records every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib { class Server; struct Request; struct Response; }

namespace kelvarn::test {

// What "scale_agent_pair" hands out for one pairing code.
struct pairingAnswer {
    std::string agentId;
    std::string token;
    std::string yard;
    std::string site;
    std::string name;  // empty: the computer name the agent sent
};

// One agent's scale list, as "scale_agent_config" answers it.
struct scaleList {
    std::string rev;
    nlohmann::json scales = nlohmann::json::array();
    nlohmann::json profiles = nlohmann::json::array();
};

// The members of a report's answer. No rev: the token's scale-list rev.
struct reportAnswer {
    std::optional<std::string> rev;
    bool discover = false;
};

// Replaces a function's own answer, or only delays it.
struct cannedAnswer {
    std::optional<int> status;  // unset: the function answers as programmed
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool hold = false;  // never answer; the request is released by stop()
    std::vector<std::pair<std::string, std::string>> headers;  // added to the answer

    static cannedAnswer fixed(int status, std::string body,
                              std::string contentType = "application/json");
    static cannedAnswer htmlError(int status);  // a proxy's HTML error page
    static cannedAnswer emptyBody();            // 200 with nothing in it
    static cannedAnswer jsonOfSize(size_t bytes);  // a valid JSON object of exactly that size
    static cannedAnswer delayed(std::chrono::milliseconds delay);
    static cannedAnswer never();
    // A redirect the client must not follow: the body holds the token.
    static cannedAnswer redirect(int status, std::string location);
};

struct recordedCall {
    std::string function;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json params;  // discarded (null) when the body isn't JSON
    std::string remoteAddr;
    int remotePort = 0;  // tells connections apart

    // The first value of the header, or "" when absent (name in any case).
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct tlsIdentity {
    std::string cert;  // a PEM file's path, or the PEM text itself
    std::string key;
};

struct backendOptions {
    int port = 0;  // 0: an ephemeral port
    std::optional<tlsIdentity> tls;
    // How long an idle kept-alive connection stays open. stop() waits up to
    // this long for such connections, so tests keep it short.
    int keepAliveSeconds = 1;
    // Told of every call once its answer is made (on the server's threads),
    // with the answer's status and body: a long run keeps its own tally and
    // clears the calls.
    std::function<void(const recordedCall&, int status, const std::string& body)> answered;
};

inline constexpr const char* pairFunction = "scale_agent_pair";
inline constexpr const char* configFunction = "scale_agent_config";
inline constexpr const char* reportFunction = "scale_agent_report";
inline constexpr const char* discoveryFunction = "scale_agent_discovery_result";

class testBackend {
public:
    // Listens on 127.0.0.1 at once; check ok() / startError().
    explicit testBackend(backendOptions options = {});
    ~testBackend();
    testBackend(const testBackend&) = delete;
    testBackend& operator=(const testBackend&) = delete;

    bool ok() const { return startError_.empty(); }
    const std::string& startError() const { return startError_; }
    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."

    // Releases held and delayed requests and closes the server; idempotent.
    // Returns within keepAliveSeconds even while clients keep connections open.
    void stop();

    // Programming. Every setter may be called while requests are served.
    void addPairing(const std::string& code, pairingAnswer answer);
    void setScales(const std::string& token, scaleList list);
    void setDefaultScales(scaleList list);  // for tokens without a list of their own
    void setReportAnswer(reportAnswer answer);
    void refuseToken(const std::string& token);  // 403 with code "28000"
    void acceptToken(const std::string& token);
    void setOverride(const std::string& function, cannedAnswer answer);
    void clearOverride(const std::string& function);

    // Inspection.
    std::vector<recordedCall> calls() const;
    std::vector<recordedCall> calls(const std::string& function) const;
    size_t callCount(const std::string& function) const;
    // True once at least `count` calls of the function arrived in time.
    bool waitForCalls(const std::string& function, size_t count,
                      std::chrono::milliseconds timeout) const;
    void clearCalls();
    // The "p_info" of every report so far, in the order they arrived: null
    // for a report that carried none.
    std::vector<nlohmann::json> reportInfos() const;

private:
    struct reply {
        int status;
        std::string body;
        std::string contentType = "application/json";
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    void answerCall(const std::string& function, const nlohmann::json& params, httplib::Response& res);
    recordedCall record(const std::string& function, const httplib::Request& req,
                        const nlohmann::json& params);
    // Waits out the override's delay or hold; false when stop() ended it.
    bool waitAsTold(const cannedAnswer& answer);
    reply answer(const std::string& function, const nlohmann::json& params);
    reply pair(const nlohmann::json& params);
    reply config(const std::string& token);
    reply report(const std::string& token);
    std::optional<reply> tokenProblem(const nlohmann::json& params) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    std::string scheme_ = "http";
    int port_ = 0;
    std::string startError_;
    std::function<void(const recordedCall&, int status, const std::string& body)> answered_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;  // a call arrived, or stopping
    bool stopping_ = false;
    std::map<std::string, pairingAnswer> pairings_;
    std::map<std::string, scaleList> scales_;
    scaleList defaultScales_;
    reportAnswer reportAnswer_;
    std::set<std::string> refused_;
    std::map<std::string, cannedAnswer> overrides_;
    std::vector<recordedCall> calls_;
    std::vector<nlohmann::json> reportInfos_;
};

}  // namespace kelvarn::test
