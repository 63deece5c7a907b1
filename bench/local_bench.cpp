// GET /weights over one keep-alive loopback connection with ten scales in the
// view, the way the web application polls it (goal: 10,000 a second or more);
// under load from wrk with 50 and 400 connections beside nginx serving the
// same bytes from a file, in the same run (goal: at least 0.8 times nginx's
// requests a second); and a normal GET on a fresh connection while wrk floods
// with 400, 1000 and 3000 connections, beside the same GET to nginx under
// the same flood (goal: a median time within 3 times nginx's). Each server
// gets one thread for its connections: the endpoint its io thread, nginx one
// worker process.
// KELVARN_BENCH_WRK_SECONDS sets each wrk run's length (default 5 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "local/server.h"
#include "bench_env.h"
#include "ratio.h"
#include "support/process_posix.h"
#include "support/support.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The view behind both servers' answers: weights run from 12340 to 12520 in steps of 20, and
// scales with an even number are stable.
std::vector<kelvarn::localScale> tenScales() {
    std::vector<kelvarn::localScale> view;
    for (int i = 0; i < 10; ++i) {
        kelvarn::localScale s;
        s.ScaleID = "scale-" + std::to_string(i);
        s.Connected = true;
        s.WeightKg = 12340 + 20 * i;
        s.Stable = i % 2 == 0;
        s.Raw["weight"] = 12340 + 20 * i;
        s.Raw["status"] = "0x0001";
        s.ReadAt = std::chrono::system_clock::now();
        s.Name = "Weighbridge " + std::to_string(i);
        view.push_back(std::move(s));
    }
    return view;
}

}  // namespace

// One request is in flight at a time: each iteration writes it and reads the whole answer before
// the next, so the rate is the inverse of the round trip time.
static void BM_localWeightsGet(benchmark::State& state) {
    kelvarn::context ctx = kelvarn::context().withCancel();
    kelvarn::localWeights weights("North Yard");
    weights.setLocalView(tenScales());
    // Port 0 leaves the choice of port to the system, so the client below asks server.port() for
    // it.
    kelvarn::localServer server = kelvarn::startLocalServer(ctx, weights, 0);
    if (!server.serving()) {
        state.SkipWithError("the endpoint could not listen");
        return;
    }
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), ec);
    // Without no_delay a small write could be held back until earlier data is acknowledged, and
    // that wait would count as round trip time. Both steps share ec, so one check covers them.
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        state.SkipWithError(ec.message().c_str());
        return;
    }
    // 11 stands for HTTP/1.1, where a connection stays open by default, so the loop can reuse this
    // socket and request.
    http::request<http::empty_body> req{http::verb::get, "/weights", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server.port()));
    req.set(http::field::origin, "http://localhost:3000");
    // Kept outside the loop because a read may take in bytes beyond the current answer, and those
    // must still be there for the next one.
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, req, ec);
        // A new message each time, so no header or body carries over from the previous answer.
        http::response<http::string_body> res;
        if (!ec) http::read(socket, buffer, res, ec);
        if (ec || res.result_int() != 200) {
            state.SkipWithError(ec ? ec.message().c_str() : "not 200");
            break;
        }
        benchmark::DoNotOptimize(res.body().data());
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    ctx.cancel();
}
// The server's share of the work runs on another thread while this one waits, so this thread's CPU
// time would understate the round trip.
BENCHMARK(BM_localWeightsGet)->UseRealTime();

// The handler alone, without sockets: what each request costs the io thread.
static void handlerAlone(benchmark::State& state, const char* path, const char* origin) {
    kelvarn::localWeights weights("North Yard");
    weights.setLocalView(tenScales());
    kelvarn::localRequest req{"GET", path, "127.0.0.1:47100", origin};
    for (auto _ : state) {
        auto res = kelvarn::localHandler(weights, req, 47100);
        benchmark::DoNotOptimize(res.body.data());
    }
}

// The web application's poll.
static void BM_localHandler(benchmark::State& state) {
    handlerAlone(state, "/weights", "http://localhost:3000");
}
BENCHMARK(BM_localHandler);

// The live view's refresh: the view copied and encoded with its raw data
// for every request (one a second).
static void BM_liveHandler(benchmark::State& state) { handlerAlone(state, "/live", ""); }
BENCHMARK(BM_liveHandler);

namespace {

constexpr const char* wrkPath = "/usr/bin/wrk";
constexpr const char* nginxPath = "/usr/sbin/nginx";
// wrk sends this to both servers, and nginx's configuration echoes it through $http_origin.
constexpr const char* pageOrigin = "http://localhost:3000";

std::chrono::seconds wrkTime() {
    return kelvarn::bench::secondsFromEnv("KELVARN_BENCH_WRK_SECONDS", std::chrono::seconds(5));
}

// 127.0.0.1 and the port; 0 for any.
sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    return addr;
}

// A loopback port nothing listens on now, for nginx to take.
std::optional<int> unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopbackAddress(0);
    socklen_t len = sizeof addr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return ntohs(addr.sin_port);
}

// nginx in the foreground, one process, serving `body` at /weights with the
// headers the endpoint gives a page's GET; its files in `folder`. Like the
// endpoint it takes in every connection waiting to be accepted at each turn
// (without multi_accept a fresh connection waits seconds behind wrk -c3000's),
// from a queue as long as the endpoint's.
std::string nginxConfig(const std::filesystem::path& folder, int port) {
    std::string dir = folder.string();
    return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; multi_accept on; }}
http {{
    access_log off;
    server_tokens off;
    etag off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{
        listen 127.0.0.1:{1} backlog={2};
        root {0};
        location = /weights {{
            default_type application/json;
            add_header Access-Control-Allow-Origin $http_origin;
            add_header Vary Origin;
            add_header Access-Control-Allow-Private-Network true;
            add_header Access-Control-Allow-Methods GET;
            add_header Cache-Control no-store;
        }}
    }}
}}
)",
                       dir, port, SOMAXCONN);
}

// Until something accepts connections on the loopback port, for at most 5 s.
bool listening(int port) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopbackAddress(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        ::usleep(10000);
    }
    return false;
}

struct wrkRun {
    double perSecond = 0;
    std::string problem;  // "" when every answer was a 200
    std::string socketErrors;  // wrk's own line, when it had any
};

// Runs wrk once and picks the figures out of its printed report. A failed start, a non-zero exit
// or a missing rate gives a rate of 0 with the reason in `problem`. Socket errors don't count as a
// problem; they are only passed on to the goal's note.
wrkRun runWrk(const std::string& url, int connections) {
    auto time = wrkTime();
    kelvarn::test::process wrk({wrkPath, "-t4", "-c" + std::to_string(connections),
                                "-d" + std::to_string(time.count()) + "s", "-H",
                                std::string("Origin: ") + pageOrigin, url});
    if (!wrk.startError().empty()) return {0, wrk.startError()};
    // The limit is the run's own length plus 30 s, so 35 s at the default.
    auto code = wrk.waitOrKill(std::chrono::duration_cast<std::chrono::milliseconds>(time) +
                               std::chrono::seconds(30));
    if (code != 0) return {0, "wrk failed: " + wrk.err() + wrk.out()};
    std::smatch m;
    // smatch keeps iterators into the text it searched, so the text needs a name that outlives the
    // matches; regex_search refuses a temporary string.
    const std::string& out = wrk.out();
    if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        return {0, "no rate in wrk's output: " + out};
    wrkRun run{std::stod(m[1]), {}};
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
        run.problem = m[1].str() + " answers weren't 200";
    if (std::regex_search(out, m, std::regex(R"(Socket errors: ([^\n]*))")))
        run.socketErrors = m[1].str();
    return run;
}

// Begins with its own separator so that it can be appended to the note as it stands.
std::string errorsNote(const char* who, const wrkRun& run) {
    return run.socketErrors.empty() ? "" : fmt::format("; {} socket errors: {}", who, run.socketErrors);
}

// The ratio is turned round because addGoal takes an upper limit: 90,000/s for the endpoint and
// 100,000/s for nginx give 1.11, under 1.25, and the note says 0.90x. Both rates must be above
// zero, as each is a divisor; the caller checks that first.
void addRateGoal(int connections, const wrkRun& ours, const wrkRun& nginx) {
    double ratio = ours.perSecond / nginx.perSecond;
    // Reported as nginx's rate over ours, which must stay under 1 / 0.8.
    kelvarn::bench::addGoal(
        fmt::format("nginx / endpoint requests a second, wrk -c{}", connections),
        nginx.perSecond / ours.perSecond, 1 / 0.8, "x",
        fmt::format("endpoint {:.0f}/s, nginx {:.0f}/s: endpoint {:.2f}x nginx (goal at least "
                    "0.80x: {}){}{}",
                    ours.perSecond, nginx.perSecond, ratio, ratio >= 0.8 ? "met" : "missed",
                    errorsNote("endpoint", ours), errorsNote("nginx", nginx)));
}

// nginx serving the endpoint's document beside it, for as long as it lives.
class nginxBeside {
public:
    explicit nginxBeside(const kelvarn::localWeights& weights) : port_(unusedPort()) {
        if (!port_) {
            problem_ = "no loopback port to listen on";
            return;
        }
        std::ofstream(folder_.path() / "weights")
            << kelvarn::weightsDocument(*weights.document(), std::chrono::system_clock::now());
        std::ofstream(folder_.path() / "nginx.conf") << nginxConfig(folder_.path(), *port_);
        nginx_.emplace(std::vector<std::string>{nginxPath, "-p", folder_.str(), "-c",
                                                (folder_.path() / "nginx.conf").string()});
        if (!listening(*port_)) problem_ = "nginx didn't start: " + nginx_->err();
    }
    ~nginxBeside() {
        if (!nginx_) return;
        nginx_->sendSignal(SIGTERM);
        nginx_->waitOrKill(std::chrono::seconds(5));
    }

    // "" once nginx serves, else why it doesn't.
    const std::string& problem() const { return problem_; }
    int port() const { return port_.value_or(0); }

private:
    kelvarn::test::tempFolder folder_;
    std::optional<int> port_;
    std::optional<kelvarn::test::process> nginx_;
    std::string problem_;
};

// The endpoint with ten scales in its view, and nginx serving its document.
struct endpointAndNginx {
    endpointAndNginx() {
        weights.setLocalView(tenScales());
        server = kelvarn::startLocalServer(ctx, weights, 0);
        nginx.emplace(weights);
    }
    ~endpointAndNginx() { ctx.cancel(); }

    // Whether both serve; when not, the benchmark is skipped with the reason.
    bool serving(benchmark::State& state) const {
        if (!server.serving()) state.SkipWithError("no loopback port to listen on");
        else if (!nginx->problem().empty()) state.SkipWithError(nginx->problem().c_str());
        return server.serving() && nginx->problem().empty();
    }

    kelvarn::context ctx = kelvarn::context().withCancel();
    kelvarn::localWeights weights{"North Yard"};
    kelvarn::localServer server;
    std::optional<nginxBeside> nginx;
};

std::string weightsUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/weights"; }

bool haveWrkAndNginx(benchmark::State& state) {
    if (::access(wrkPath, X_OK) == 0 && ::access(nginxPath, X_OK) == 0) return true;
    state.SkipWithError("needs wrk and nginx (scripts/install-deps)");
    return false;
}

}  // namespace

// One pass of wrk per server and connection count, the two servers in turn.
static void BM_localWeightsBesideNginx(benchmark::State& state) {
    if (!haveWrkAndNginx(state)) return;
    endpointAndNginx servers;
    if (!servers.serving(state)) return;
    const std::string ourUrl = weightsUrl(servers.server.port());
    const std::string nginxUrl = weightsUrl(servers.nginx->port());
    for (auto _ : state) {
        for (int connections : {50, 400}) {
            wrkRun theirs = runWrk(nginxUrl, connections);
            wrkRun ours = runWrk(ourUrl, connections);
            for (const wrkRun* run : {&theirs, &ours})
                if (!run->problem.empty() || run->perSecond <= 0) {
                    state.SkipWithError(run->problem.empty() ? "no requests" : run->problem.c_str());
                    return;
                }
            state.counters["endpoint_c" + std::to_string(connections)] = ours.perSecond;
            state.counters["nginx_c" + std::to_string(connections)] = theirs.perSecond;
            addRateGoal(connections, ours, theirs);
        }
    }
}
BENCHMARK(BM_localWeightsBesideNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

namespace {

using milliseconds = std::chrono::duration<double, std::milli>;

// A probe that gets no whole answer within this counts as taking this long.
constexpr auto probeLimit = std::chrono::milliseconds(5000);

// Milliseconds left until `deadline`, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::max<std::int64_t>(left.count(), 0));
}

// Whether a wait on the socket for `events` ends in time and without an error.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, msLeft(deadline)) == 1 && (p.revents & events) &&
           !(p.revents & (POLLERR | POLLNVAL));
}

// Whether `bytes` hold a whole 200 with its Content-Length of body.
enum class answerState { partial, ok, notOk };
answerState answerIn(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return answerState::partial;
    if (!bytes.starts_with("HTTP/1.1 200 ")) return answerState::notOk;
    auto at = bytes.find("Content-Length: ");
    if (at == std::string::npos || at > end) return answerState::notOk;
    std::size_t length = std::stoul(bytes.substr(at + 16));
    return bytes.size() >= end + 4 + length ? answerState::ok : answerState::partial;
}

// One GET on a fresh connection, as a page that opens one does: its time from
// the connect to the whole answer, or nothing when it fails or takes longer
// than the limit.
std::optional<milliseconds> freshGet(int port, const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + probeLimit;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr = loopbackAddress(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
              (errno == EINPROGRESS && ready(fd, POLLOUT, deadline));
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string bytes;
    answerState state = answerState::partial;
    while (ok && state == answerState::partial && ready(fd, POLLIN, deadline)) {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, std::size_t(n));
        state = answerIn(bytes);
    }
    ::close(fd);
    if (state != answerState::ok) return std::nullopt;
    return milliseconds(std::chrono::steady_clock::now() - start);
}

struct probeTimes {
    double medianMs = 0;
    double p90Ms = 0;
    double maxMs = 0;
    int probes = 0;
    int failed = 0;  // no whole 200 within the limit; counted at the limit
    std::string problem;  // "" when wrk flooded as asked
};

probeTimes summary(std::vector<double> ms, int failed) {
    probeTimes t;
    t.probes = int(ms.size());
    t.failed = failed;
    if (ms.empty()) return t;
    std::sort(ms.begin(), ms.end());
    t.medianMs = ms[ms.size() / 2];
    t.p90Ms = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    t.maxMs = ms.back();
    return t;
}

// wrk floods the server with `connections` for a run's length; after the
// first second a normal client does one GET at a time, each on a fresh
// connection, 20 ms apart, until shortly before wrk ends.
probeTimes probeUnderFlood(int port, int connections) {
    const auto time = wrkTime() + std::chrono::seconds(1);
    const std::string url = weightsUrl(port);
    kelvarn::test::process wrk({wrkPath, "-t4", "-c" + std::to_string(connections),
                                "-d" + std::to_string(time.count()) + "s", "-H",
                                std::string("Origin: ") + pageOrigin, url});
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /weights HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: " + pageOrigin + "\r\nConnection: close\r\n\r\n";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> ms;
    int failed = 0;
    while (std::chrono::steady_clock::now() - start < time - std::chrono::milliseconds(500)) {
        if (auto took = freshGet(port, request)) {
            ms.push_back(took->count());
        } else {
            ms.push_back(double(probeLimit.count()));
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto code = wrk.waitOrKill(std::chrono::duration_cast<std::chrono::milliseconds>(time) +
                               std::chrono::seconds(30));
    probeTimes times = summary(std::move(ms), failed);
    if (code != 0) times.problem = "wrk failed: " + wrk.startError() + wrk.err() + wrk.out();
    return times;
}

constexpr int floods[] = {400, 1000, 3000};

// wrk's connections, nginx's, the endpoint's, the probe's and some to spare.
constexpr rlim_t descriptorsNeeded = 3000 * 2 + 1024;

// wrk inherits the limit; a soft limit below what the largest flood needs is
// raised to the hard one. "" when enough, else why not.
std::string enoughDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "can't read the descriptor limit";
    if (limit.rlim_cur >= descriptorsNeeded) return "";
    limit.rlim_cur = std::min(limit.rlim_max, descriptorsNeeded);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < descriptorsNeeded)
        return fmt::format("needs {} descriptors (ulimit -n), the hard limit is {}",
                           descriptorsNeeded, limit.rlim_max);
    return "";
}

void addFloodGoal(int connections, const probeTimes& ours, const probeTimes& nginx) {
    double ratio = ours.medianMs / nginx.medianMs;
    kelvarn::bench::addGoal(
        fmt::format("endpoint / nginx, a normal GET's median time under wrk -c{}", connections),
        ratio, 3.0, "x",
        fmt::format("endpoint median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms, {} of {} failed; "
                    "nginx median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms, {} of {} failed",
                    ours.medianMs, ours.p90Ms, ours.maxMs, ours.failed, ours.probes,
                    nginx.medianMs, nginx.p90Ms, nginx.maxMs, nginx.failed, nginx.probes));
}

}  // namespace

// A normal request's time while wrk floods the server, the endpoint and nginx
// in turn under each flood.
static void BM_localWeightsUnderFlood(benchmark::State& state) {
    if (!haveWrkAndNginx(state)) return;
    if (auto why = enoughDescriptors(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    endpointAndNginx servers;
    if (!servers.serving(state)) return;
    for (auto _ : state) {
        for (int connections : floods) {
            probeTimes theirs = probeUnderFlood(servers.nginx->port(), connections);
            probeTimes ours = probeUnderFlood(servers.server.port(), connections);
            for (const probeTimes* run : {&theirs, &ours})
                if (!run->problem.empty()) {
                    state.SkipWithError(run->problem.c_str());
                    return;
                }
            const std::string c = "_c" + std::to_string(connections);
            state.counters["endpoint_median_ms" + c] = ours.medianMs;
            state.counters["endpoint_p90_ms" + c] = ours.p90Ms;
            state.counters["nginx_median_ms" + c] = theirs.medianMs;
            state.counters["nginx_p90_ms" + c] = theirs.p90Ms;
            state.counters["endpoint_failed" + c] = ours.failed;
            addFloodGoal(connections, ours, theirs);
        }
    }
}
BENCHMARK(BM_localWeightsUnderFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
