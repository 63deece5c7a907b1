/*
 * Tests the client side of the back-end calls over real loopback sockets. A test starts a
 * loopbackServer with a handler that makes the answers, points the client at it, calls rpc or
 * rpcCall, and then checks the result, the error and the requests that arrived. The server runs
 * one thread that accepts and one thread per connection; a mutex guards what they share with the
 * test, and one condition variable wakes both tests waiting for a call and answers being held
 * back. The RpcRequest tests need no server, and the last test uses a TLS back end instead.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "support/support.h"
#include "test_backend.h"
#include "test_ca.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

// One request as readRequest parsed it. If a header name comes twice, the later value replaces the
// earlier one.
struct receivedCall {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Tests fill this by position, as in reply{200, "{}"}, so the order of the members matters.
struct reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    steadyClock::duration delay{};
    bool never = false;  // hold the answer until the server stops
};

// A keep-alive HTTP/1.1 server on loopback with a raw accept counter, so a
// test can see whether the client reused its connection.
class loopbackServer {
public:
    using handler = std::function<reply(const receivedCall&)>;

    // The port is left at zero, so the system picks a free one and getsockname reads it back. That
    // lets several servers exist without agreeing on ports.
    explicit loopbackServer(handler h) : handler_(std::move(h)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is already listening and port_ is set.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Ends every thread before the members go away. Setting stopping_ and shutting the connections
    // down under one lock means a connection is either in open_ and gets shut down here, or is
    // turned away by acceptLoop.
    ~loopbackServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        // Wakes answers held in holdFor; shutting the sockets down alone wouldn't, as those
        // threads wait on cv_ and not in recv.
        cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        // The acceptor must end first because it adds to workers_, which the next line walks.
        // Neither join may hold mu_, since the threads need it to finish.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Needs no lock, as the counter is atomic.
    int accepted() const { return accepted_; }

    // Gives a copy, so a test can look through it while connections are still being served.
    std::vector<receivedCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // False when fewer than n calls came within five seconds, so a client that sends nothing can't
    // hang the test here.
    bool waitForCalls(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    }

private:
    // Runs until accept fails, which the destructor brings about by shutting the listener down.
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            // A connection can be accepted just as the destructor runs. It would miss the shutdown
            // of open_, and its worker could then block in recv for good, so it is closed here.
            if (stopping_) {
                ::close(fd);
                return;
            }
            accepted_++;
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Serves one connection, request after request, until the client closes it, sending fails or
    // the server stops. pending lives across the loop because one recv may bring the start of the
    // next request too.
    void serve(int fd) {
        std::string pending;
        receivedCall call;
        while (readRequest(fd, pending, call)) {
            {
                // Recorded before the handler runs, so waitForCalls also sees a call whose answer
                // is held back, and a client that has its answer finds its call in the list.
                std::lock_guard lock(mu_);
                calls_.push_back(call);
            }
            cv_.notify_all();
            reply r = handler_(call);
            if (!holdFor(r)) break;
            // The Content-Length tells the client where the answer ends, which is what lets the
            // connection stay open for another call.
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " +
                               r.contentType + "\r\nContent-Length: " +
                               std::to_string(r.body.size()) + "\r\n\r\n";
            if (!sendAll(fd, head + r.body)) break;
        }
        ::close(fd);
    }

    // Waits out the reply's delay, or until the server stops for one marked never. False means the
    // server is stopping and the answer must not be sent. With the default delay of zero it
    // returns at once.
    bool holdFor(const reply& r) {
        std::unique_lock lock(mu_);
        if (r.never) cv_.wait(lock, [&] { return stopping_; });
        else cv_.wait_for(lock, r.delay, [&] { return stopping_; });
        return !stopping_;
    }

    // Takes one request off the front of pending, reading more as needed; false means the
    // connection ended before the request was whole. It understands only bodies sized by
    // Content-Length.
    static bool readRequest(int fd, std::string& pending, receivedCall& call) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, pending)) return false;
        call = {};
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // From "POST /a HTTP/1.1" the method is "POST"; the rest, "/a HTTP/1.1", is then cut at
        // its first space to leave "/a".
        call.method = requestLine.substr(0, requestLine.find(' '));
        call.path = requestLine.substr(call.method.size() + 1);
        call.path.resize(call.path.find(' '));
        while (lineEnd != std::string::npos) {
            std::size_t start = lineEnd + 2;
            // On the last header this finds nothing and gives npos. The length below is then
            // larger than what is left, so substr takes the rest, and the loop ends.
            lineEnd = head.find("\r\n", start);
            std::string line = head.substr(start, lineEnd - start);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A header with nothing after the colon gives npos and is stored as an empty string,
            // so a test can tell an empty header from an absent one.
            std::size_t valueAt = line.find_first_not_of(' ', colon + 1);
            call.headers[name] = valueAt == std::string::npos ? "" : line.substr(valueAt);
        }
        std::size_t length = call.headers.contains("content-length")
                                 ? std::stoul(call.headers["content-length"])
                                 : 0;
        while (pending.size() < length)
            if (!readMore(fd, pending)) return false;
        call.body = pending.substr(0, length);
        // Leaves whatever follows the body in pending for the next round.
        pending.erase(0, length);
        return true;
    }

    static bool readMore(int fd, std::string& pending) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the other side closed the connection and a negative value is an error; both
        // end the serving of it.
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // send may take only part of the bytes, so it repeats from where it stopped. MSG_NOSIGNAL
    // turns writing to a closed connection into an error; otherwise SIGPIPE would end the whole
    // test program, for instance after a client timed out.
    static bool sendAll(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    handler handler_;
    int listener_ = -1;
    int port_ = 0;
    // Started in the constructor's body and not in its initialiser list, because the mutex and the
    // other members below are built after this one and the thread uses them.
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::atomic<int> accepted_{0};
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::vector<receivedCall> calls_;
};

// The answer type the tests decode into. fields ties each JSON key to a member; a key not named
// there, such as "other" in the Answers test, is passed over.
struct pairAnswer {
    std::string Name;
    std::int64_t Rev = 0;
    template <class F>
    void fields(F& f) {
        f("name", Name);
        f("rev", Rev);
    }
};

double secondsSince(steadyClock::time_point start) {
    return std::chrono::duration<double>(steadyClock::now() - start).count();
}

// Points the client at one server; a proxy from the environment must never
// see loopback test traffic.
class RpcTest : public ::testing::Test {
protected:
    // The suffix goes after the port, so a test can add slashes that the client has to remove.
    void use(const loopbackServer& server, std::string suffix = "") {
        setRpcBaseUrl(server.url() + suffix);
    }
    test::scopedEnv noProxy_{"no_proxy", "*"};
    test::scopedEnv noProxyUpper_{"NO_PROXY", "*"};
};

TEST(RpcRequest, AddressHeadersAndBody) {
    struct testCase {
        std::string baseUrl;
        std::string key;
        std::string url;
        bool authorization;
    };
    // Slashes at the end of the base go, a path in it stays, and the scheme may be in capitals.
    // The Authorization header depends on the key starting with exactly "ey": "e" is too short and
    // "Eyx" has the wrong case.
    const testCase cases[] = {
        {"https://api.example.invalid", "eyJhbGciOi", "https://api.example.invalid/rest/v1/rpc/pair_agent", true},
        {"https://api.example.invalid///", "sb_publishable_x", "https://api.example.invalid/rest/v1/rpc/pair_agent", false},
        {"HTTP://127.0.0.1:8080/base/", "e", "HTTP://127.0.0.1:8080/base/rest/v1/rpc/pair_agent", false},
        {"https://h", "Eyx", "https://h/rest/v1/rpc/pair_agent", false},
    };
    // rawJson goes into the body as it is, so a string has to be encoded first while 7 stays a
    // bare number.
    rpcParams params{{"p_code", rawJson{encodeJson(std::string("ABCD"))}}, {"p_host", rawJson{"7"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseUrl + " " + c.key);
        auto request = rpcRequest(c.baseUrl, c.key, "pair_agent", params);
        ASSERT_TRUE(request) << request.error().message();
        EXPECT_EQ(request->url, c.url);
        EXPECT_EQ(request->body, R"({"p_code":"ABCD","p_host":7})");
        std::map<std::string, std::string> headers(request->headers.begin(), request->headers.end());
        EXPECT_EQ(headers["apikey"], c.key);
        EXPECT_EQ(headers.contains("Authorization"), c.authorization);
        if (c.authorization) {
            EXPECT_EQ(headers["Authorization"], "Bearer " + c.key);
        }
        EXPECT_EQ(headers["Content-Type"], "application/json");
        EXPECT_EQ(headers["User-Agent"], "KelvarnScales/1.7.0");
    }
    // No parameters still give an empty JSON object, not an empty body.
    EXPECT_EQ(rpcRequest("https://h", "k", "f", {})->body, "{}");
}

TEST(RpcRequest, UnusableBaseUrlIsTheError) {
    // In order: nothing, no scheme, another scheme, no host, a path but no host, and a space in
    // the host. The message quotes each as it was given.
    for (std::string url : {"", "api.example.invalid", "ftp://h", "https://", "https:///x", "https://h x"}) {
        auto request = rpcRequest(url, "k", "f", {});
        ASSERT_FALSE(request) << url;
        EXPECT_EQ(request.error().message(),
                  "the back-end URL \"" + url + "\" is not an http or https address");
    }
}

TEST_F(RpcTest, SendsThePostTheGatewayExpects) {
    loopbackServer server([](const receivedCall&) { return reply{200, "{}"}; });
    // The base URL now ends in two slashes; the path checked below must start with just one.
    use(server, "//");
    rpcParams params{{"p_token", rawJson{encodeJson(std::string("t1"))}}};
    ASSERT_TRUE(rpc(context(), "get_scales", params));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/rest/v1/rpc/get_scales");
    EXPECT_EQ(calls[0].body, R"({"p_token":"t1"})");
    EXPECT_EQ(calls[0].headers["apikey"], rpcApiKey());  // sent even when empty
    EXPECT_EQ(calls[0].headers.contains("authorization"), rpcApiKey().starts_with("ey"));
    EXPECT_EQ(calls[0].headers["content-type"], "application/json");
    EXPECT_EQ(calls[0].headers["user-agent"], "KelvarnScales/1.7.0");
    // This server sends no interim 100 answer, so a client that asked for one would hold its body
    // back waiting for it.
    EXPECT_FALSE(calls[0].headers.contains("expect"));
}

TEST_F(RpcTest, Answers) {
    struct testCase {
        std::string name;
        reply answer;
        bool wantResult;
        std::string failure;  // empty: success
        // Empty when the failure isn't the back end refusing: a 200 whose body can't be decoded is
        // an error, but no rpcError.
        std::optional<rpcError> refusal;
    };
    const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
    // An empty body fails only where a result is wanted. For a refusal the back end's own message
    // is used if it has one; an HTML page or a bare code falls back to "answered" with the status.
    const testCase cases[] = {
        {"result", {200, R"({"name":"YARD","rev":3,"other":true})"}, true, "", {}},
        {"empty body, result wanted", {200, ""}, true, "unexpected end of JSON input", {}},
        {"empty body, no result", {204, ""}, false, "", {}},
        {"token refused", {403, R"({"code":"28000","message":"unknown agent token","hint":null})"}, true,
         "unknown agent token", rpcError{403, "28000", "unknown agent token"}},
        {"HTML error page", {500, html, "text/html"}, true, "Kelvarn answered 500", rpcError{500, "", ""}},
        {"other code", {404, R"({"code":"PGRST202","message":"no such function"})"}, false,
         "no such function", rpcError{404, "PGRST202", "no such function"}},
        {"code without message", {400, R"({"code":"P0001"})"}, false, "Kelvarn answered 400",
         rpcError{400, "P0001", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopbackServer server([&](const receivedCall&) { return c.answer; });
        use(server);
        pairAnswer answer;
        // Without an answer pointer nothing is decoded into a result, which is how the empty 204
        // succeeds.
        auto r = c.wantResult ? rpc(context(), "pair_agent", {}, &answer) : rpc(context(), "pair_agent", {});
        if (c.failure.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            if (c.wantResult) {
                EXPECT_EQ(answer.Name, "YARD");
                EXPECT_EQ(answer.Rev, 3);
            }
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.failure);
        auto refusal = asRpcError(r.error());
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->Status, c.refusal->Status);
        // The error's code() is the HTTP status; the code from the JSON body is kept apart in
        // rpcError's Code.
        EXPECT_EQ(r.error().code(), c.refusal->Status);
        EXPECT_EQ(refusal->Code, c.refusal->Code);
        EXPECT_EQ(refusal->Message, c.refusal->Message);
        EXPECT_EQ(refusal->notPaired(), c.refusal->notPaired());
        EXPECT_EQ(r.error().is(errorKind::notPaired), c.refusal->notPaired());
    }
}

// A back end that quotes the request in its error would put the token in a
// message the agent logs and shows; the key is hidden the same way (the
// end-to-end secrets test runs with one).
TEST_F(RpcTest, AnErrorQuotingTheTokenHidesItInEveryFormItWasSent) {
    // Has a quote and a backslash, so its JSON form differs from the token itself: to"k\en-1 is
    // sent as to\"k\\en-1. Hiding just one of the two forms would let the other through.
    const std::string token = "to\"k\\en-1";
    const std::string sent = encodeJson(token);
    // Drops the quotes encodeJson puts around the string, leaving the form found inside the body.
    const std::string asSent = sent.substr(1, sent.size() - 2);
    struct quoteCase {
        std::string name;
        std::string quoted;
        std::string shown;
    };
    // In "the body" the quotes around the token stay and only what is between them is replaced.
    // "to-ken" resembles the token but isn't it, so it must come through unchanged.
    const std::vector<quoteCase> cases = {
        {"the token", token, "[hidden]"},
        {"the token as the body has it", asSent, "[hidden]"},
        {"the token twice", token + "," + token, "[hidden],[hidden]"},
        {"the body", R"({"p_token":)" + sent + "}", R"({"p_token":"[hidden]"})"},
        {"something else", "to-ken", "to-ken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The quoted text is put in both the code and the message, since both reach the caller,
        // one through detail() and the other through message().
        std::string body = R"({"code":)" + encodeJson("P" + c.quoted) + R"(,"message":)" +
                           encodeJson("bad request " + c.quoted) + "}";
        loopbackServer server([&](const receivedCall&) { return reply{400, body}; });
        use(server);
        auto r = rpc(context(), "scale_agent_report", {{"p_token", rawJson{sent}}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "bad request " + c.shown);
        EXPECT_EQ(r.error().detail(), "P" + c.shown);
    }
}

TEST_F(RpcTest, NonJsonSuccessGivesTheDecoderError) {
    loopbackServer server([](const receivedCall&) { return reply{200, "<html>ok</html>", "text/html"}; });
    use(server);
    // Starts with a value of its own to show that a failed decode leaves the caller's answer as it
    // was.
    pairAnswer answer{"kept", 1};
    auto r = rpc(context(), "pair_agent", {}, &answer);
    ASSERT_FALSE(r);
    EXPECT_FALSE(asRpcError(r.error()));
    // The server did answer, so the error must not read like a network failure.
    EXPECT_EQ(r.error().message().find("can't reach"), std::string::npos);
    EXPECT_EQ(answer.Name, "kept");
}

TEST_F(RpcTest, RefusedConnectionCantReachKelvarn) {
    int port;
    {
        // Lives just long enough to be given a port; once it is gone nothing listens there and a
        // connection is refused.
        loopbackServer gone([](const receivedCall&) { return reply{}; });
        port = gone.port();
    }
    setRpcBaseUrl("http://127.0.0.1:" + std::to_string(port));
    auto r = rpc(context(), "get_scales", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't reach Kelvarn: connection refused");
    EXPECT_FALSE(asRpcError(r.error()));
}

TEST_F(RpcTest, SilentServerTimesOutAfterTheClientLimit) {
    loopbackServer server([](const receivedCall&) { return reply{.never = true}; });
    use(server);
    auto start = steadyClock::now();
    // The caller allows 60 seconds, so it has to be the client's own limit that ends the call. The
    // bounds below leave room around ten seconds for timers and slow machines.
    auto r = rpc(context().withTimeout(60s), "get_scales", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't reach Kelvarn: timed out");
    EXPECT_TRUE(r.error().is(errorKind::timeout));
    EXPECT_GE(secondsSince(start), 9.5);
    EXPECT_LT(secondsSince(start), 30.0);
}

TEST_F(RpcTest, ShorterCallerDeadlineWins) {
    loopbackServer server([](const receivedCall&) { return reply{.never = true}; });
    use(server);
    auto start = steadyClock::now();
    // Far shorter than the client's own limit, so ending within five seconds shows that the
    // caller's deadline was the one used.
    auto r = rpc(context().withTimeout(300ms), "get_scales", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't reach Kelvarn: timed out");
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(RpcTest, CancelAbortsTheCallInFlight) {
    loopbackServer server([](const receivedCall&) { return reply{.never = true}; });
    use(server);
    context ctx = context().withCancel();
    // Written by the canceller and read only after join, which makes it safe without a lock.
    steadyClock::time_point cancelledAt;
    std::thread canceller([&] {
        // Waits until the server has the whole request; cancelling earlier would test a call that
        // hadn't been sent yet.
        server.waitForCalls(1);
        cancelledAt = steadyClock::now();
        ctx.cancel();
    });
    auto r = rpc(ctx, "get_scales", {});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "can't reach Kelvarn: cancelled");
    EXPECT_TRUE(r.error().is(errorKind::cancelled));
    EXPECT_LT(secondsSince(cancelledAt), 1.0);  // far from the 10 s limit
}

TEST_F(RpcTest, AlreadyCancelledContextSendsNothing) {
    loopbackServer server([](const receivedCall&) { return reply{200, "{}"}; });
    use(server);
    context ctx = context().withCancel();
    ctx.cancel();
    auto r = rpc(ctx, "get_scales", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errorKind::cancelled));
    // The error alone would look the same had the request gone out and then been dropped, so the
    // server's list is checked too.
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(RpcTest, AnswerIsCutAtOneMebibyte) {
    // Valid JSON while whole, at twice the limit plus four bytes, so a decoding failure can only
    // come from the cut.
    std::string big = "[\"" + std::string(2 * rpcMaxBody, 'a') + "\"]";
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        loopbackServer server([&](const receivedCall&) { return reply{status, big}; });
        use(server);
        auto body = rpcCall(context(), "get_scales", {});
        // The cut body no longer parses as an error object, so the message falls back to the
        // status.
        if (status == 500) {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().message(), "Kelvarn answered 500");
            continue;
        }
        ASSERT_TRUE(body) << body.error().message();
        // rpcCall hands the cut body over as a success; the loss shows only in rpc below, where
        // the string has no closing quote and the decoder fails.
        EXPECT_EQ(body->size(), rpcMaxBody);
        EXPECT_EQ(*body, big.substr(0, rpcMaxBody));
        std::vector<std::string> list;
        EXPECT_FALSE(rpc(context(), "get_scales", {}, &list));
    }
}

TEST_F(RpcTest, AnswerOfExactlyTheLimitIsWhole) {
    // The two quotes and rpcMaxBody - 2 letters make exactly rpcMaxBody bytes. Cutting one byte
    // too early would lose the closing quote and fail the decode.
    std::string exact = "\"" + std::string(rpcMaxBody - 2, 'a') + "\"";
    loopbackServer server([&](const receivedCall&) { return reply{200, exact}; });
    use(server);
    std::string text;
    ASSERT_TRUE(rpc(context(), "get_scales", {}, &text));
    EXPECT_EQ(text.size(), rpcMaxBody - 2);
}

TEST_F(RpcTest, CallsReuseOneConnection) {
    loopbackServer server([](const receivedCall&) { return reply{200, R"({"rev":1})"}; });
    use(server);
    for (int i = 0; i < 3; i++) {
        // New for each call, so a Rev left from the call before can't pass the check.
        pairAnswer answer;
        ASSERT_TRUE(rpc(context(), "get_scales", {}, &answer));
        EXPECT_EQ(answer.Rev, 1);
    }
    // Counts connections, not calls: a client that connected anew each time would give 3.
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(RpcTest, TasksCallAtTheSameTime) {
    // Each call waits, a few seconds at most, for the other to arrive: calls
    // made one after the other show as one inside, however slow the machine.
    std::mutex lock;
    // These outlive the server, which is declared after them and joins its threads first when the
    // test ends; the handler uses them from those threads.
    std::condition_variable arrived;
    int inside = 0, most = 0;
    loopbackServer server([&](const receivedCall& call) {
        std::unique_lock hold(lock);
        // inside falls again as calls leave, so the highest count is kept apart and read at the
        // end.
        most = std::max(most, ++inside);
        arrived.notify_all();
        arrived.wait_for(hold, 3s, [&] { return inside >= 2; });
        --inside;
        // Sends each caller's own body back, so answers swapped between the two calls would show
        // as the wrong Rev.
        return reply{200, call.body};
    });
    use(server);
    auto call = [](std::int64_t rev, pairAnswer& answer) {
        return rpc(context(), "report", {{"rev", rawJson{std::to_string(rev)}}}, &answer);
    };
    pairAnswer first, second;
    result<> firstResult, secondResult;
    std::thread other([&] { secondResult = call(2, second); });
    firstResult = call(1, first);
    other.join();
    ASSERT_TRUE(firstResult) << firstResult.error().message();
    ASSERT_TRUE(secondResult) << secondResult.error().message();
    EXPECT_EQ(first.Rev, 1);
    EXPECT_EQ(second.Rev, 2);
    // A server thread may still be in the handler's last steps, so most is read under the same
    // lock.
    EXPECT_EQ([&] { std::scoped_lock hold(lock); return most; }(), 2);
    // Both connections stay open for later calls.
    std::thread again([&] { secondResult = call(4, second); });
    firstResult = call(3, first);
    again.join();
    EXPECT_TRUE(firstResult && secondResult);
    // 3 and 4, so both calls of the second round brought new answers.
    EXPECT_EQ(first.Rev + second.Rev, 7);
    // Four calls over two connections: the second round opened none of its own.
    EXPECT_EQ(server.accepted(), 2);
}

// Real TLS: the client trusts a CA named by the usual environment variables
// and nothing it didn't sign.
TEST_F(RpcTest, VerifiesCertificatesAgainstTheNamedRoots) {
    test::tempFolder folder;
    auto ca = test::makeTestCa(folder.path());
    ASSERT_TRUE(ca) << ca.error();
    struct testCase {
        const char* variable;
        bool signedByCa;
    };
    // The first two name the CA through one variable each. The third still trusts that CA but
    // meets a server whose certificate comes from elsewhere.
    const testCase cases[] = {
        {"CURL_CA_BUNDLE", true},
        {"SSL_CERT_FILE", true},
        {"CURL_CA_BUNDLE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + (c.signedByCa ? " signed" : " stranger"));
        // Both are unset first so that roots named in the surrounding environment can't decide the
        // outcome; only then is the one under test set.
        test::scopedEnv bundle("CURL_CA_BUNDLE", std::nullopt);
        test::scopedEnv file("SSL_CERT_FILE", std::nullopt);
        test::scopedEnv trust(c.variable, ca->caCert.string());
        test::tlsIdentity identity = c.signedByCa
            ? test::tlsIdentity{ca->serverCert.string(), ca->serverKey.string()}
            : test::tlsIdentity{ca->strangerCert.string(), ca->strangerKey.string()};
        test::testBackend backend({.tls = identity});
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.setOverride(test::pairFunction, test::cannedAnswer::fixed(200, R"({"rev":5})"));
        setRpcBaseUrl(backend.url());
        pairAnswer answer;
        auto r = rpc(context().withTimeout(5s), test::pairFunction, {}, &answer);
        if (c.signedByCa) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(answer.Rev, 5);
        } else {
            ASSERT_FALSE(r);
            // Only the start is compared, as the rest of the text is the TLS failure's own. Ruling
            // out a timeout shows that the call was turned down and didn't just run out of time.
            EXPECT_TRUE(r.error().message().starts_with("can't reach Kelvarn: ")) << r.error().message();
            EXPECT_FALSE(r.error().is(errorKind::timeout)) << r.error().message();
            // The certificate has to be refused before the request is sent, so the back end must
            // not have seen the call.
            EXPECT_EQ(backend.callCount(test::pairFunction), 0u);
        }
    }
}

}  // namespace
}  // namespace kelvarn
