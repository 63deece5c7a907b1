// GET /weights over one keep-alive loopback connection with ten scales in the
// view, the way the web application polls it (goal: 10,000 a second or more).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/local_server.h"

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
static void BM_localHandler(benchmark::State& state) {
    kelvarn::localWeights weights("North Yard");
    weights.setLocalView(tenScales());
    kelvarn::localRequest req{"GET", "/weights", "127.0.0.1:47100", "http://localhost:3000"};
    for (auto _ : state) {
        auto res = kelvarn::localHandler(weights, req, 47100);
        benchmark::DoNotOptimize(res.body.data());
    }
}
BENCHMARK(BM_localHandler);
