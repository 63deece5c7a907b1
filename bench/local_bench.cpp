// GET /weights over one keep-alive loopback connection with ten scales in the
// view, the way the web application polls it (goal: 10,000 a second or more);
// and under load from wrk with 50 and 400 connections beside nginx serving
// the same bytes from a file, in the same run (goal: at least 0.8 times
// nginx's requests a second). Each gets one thread for its connections: the
// endpoint its io thread, nginx one worker process.
// KELVARN_BENCH_WRK_SECONDS sets each wrk run's length (default 5 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/local_server.h"
#include "bench_env.h"
#include "ratio.h"
#include "support/process_posix.h"
#include "support/support.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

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

static void BM_localWeightsGet(benchmark::State& state) {
    kelvarn::context ctx = kelvarn::context().withCancel();
    kelvarn::localWeights weights("North Yard");
    weights.setLocalView(tenScales());
    kelvarn::localServer server = kelvarn::startLocalServer(ctx, weights, 0);
    if (!server.serving()) {
        state.SkipWithError("the endpoint could not listen");
        return;
    }
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        state.SkipWithError(ec.message().c_str());
        return;
    }
    http::request<http::empty_body> req{http::verb::get, "/weights", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server.port()));
    req.set(http::field::origin, "http://localhost:3000");
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, req, ec);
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
constexpr const char* pageOrigin = "http://localhost:3000";

std::chrono::seconds wrkTime() {
    return kelvarn::bench::secondsFromEnv("KELVARN_BENCH_WRK_SECONDS", std::chrono::seconds(5));
}

// A loopback port nothing listens on now, for nginx to take.
std::optional<int> unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return ntohs(addr.sin_port);
}

// nginx in the foreground, one process, serving `body` at /weights with the
// headers the endpoint gives a page's GET; its files in `folder`.
std::string nginxConfig(const std::filesystem::path& folder, int port) {
    std::string dir = folder.string();
    return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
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
        listen 127.0.0.1:{1};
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
                       dir, port);
}

// Until something accepts connections on the loopback port, for at most 5 s.
bool listening(int port) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(port));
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

wrkRun runWrk(const std::string& url, int connections) {
    auto time = wrkTime();
    kelvarn::test::process wrk({wrkPath, "-t4", "-c" + std::to_string(connections),
                                "-d" + std::to_string(time.count()) + "s", "-H",
                                std::string("Origin: ") + pageOrigin, url});
    if (!wrk.startError().empty()) return {0, wrk.startError()};
    auto code = wrk.waitOrKill(std::chrono::duration_cast<std::chrono::milliseconds>(time) +
                               std::chrono::seconds(30));
    if (code != 0) return {0, "wrk failed: " + wrk.err() + wrk.out()};
    std::smatch m;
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

std::string errorsNote(const char* who, const wrkRun& run) {
    return run.socketErrors.empty() ? "" : fmt::format("; {} socket errors: {}", who, run.socketErrors);
}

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

}  // namespace

// One pass of wrk per server and connection count, the two servers in turn.
static void BM_localWeightsBesideNginx(benchmark::State& state) {
    if (::access(wrkPath, X_OK) != 0 || ::access(nginxPath, X_OK) != 0) {
        state.SkipWithError("needs wrk and nginx (scripts/install-deps)");
        return;
    }
    kelvarn::context ctx = kelvarn::context().withCancel();
    kelvarn::localWeights weights("North Yard");
    weights.setLocalView(tenScales());
    kelvarn::localServer server = kelvarn::startLocalServer(ctx, weights, 0);
    kelvarn::test::tempFolder folder;
    auto nginxPort = unusedPort();
    if (!server.serving() || !nginxPort) {
        state.SkipWithError("no loopback port to listen on");
        return;
    }
    std::ofstream(folder.path() / "weights")
        << kelvarn::weightsDocument(*weights.document(), std::chrono::system_clock::now());
    std::ofstream(folder.path() / "nginx.conf") << nginxConfig(folder.path(), *nginxPort);
    kelvarn::test::process nginx({nginxPath, "-p", folder.str(), "-c", (folder.path() / "nginx.conf").string()});
    if (!listening(*nginxPort)) {
        state.SkipWithError(("nginx didn't start: " + nginx.err()).c_str());
        return;
    }
    const std::string ourUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/weights";
    const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(*nginxPort) + "/weights";
    for (auto _ : state) {
        for (int connections : {50, 400}) {
            wrkRun theirs = runWrk(nginxUrl, connections);
            wrkRun ours = runWrk(ourUrl, connections);
            for (const wrkRun* run : {&theirs, &ours})
                if (!run->problem.empty() || run->perSecond <= 0) {
                    state.SkipWithError(run->problem.empty() ? "no requests" : run->problem.c_str());
                    ctx.cancel();
                    return;
                }
            state.counters["endpoint_c" + std::to_string(connections)] = ours.perSecond;
            state.counters["nginx_c" + std::to_string(connections)] = theirs.perSecond;
            addRateGoal(connections, ours, theirs);
        }
    }
    nginx.sendSignal(SIGTERM);
    nginx.waitOrKill(std::chrono::seconds(5));
    ctx.cancel();
}
BENCHMARK(BM_localWeightsBesideNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
