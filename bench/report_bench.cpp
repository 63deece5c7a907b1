// The report's transport: reports one after another to a loopback server
// through the kept libcurl handles. Counts the unix sockets (a multi handle's
// wake-up pair is two) that appear after the first report, per report (goal:
// none; handles made for each report show two every time), beside the
// descriptors the process held before and after, and the TCP connections the
// reports came over (goal: one, kept from the first report on).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "net/http.h"
#include "ratio.h"
#include "support/descriptors_posix.h"

namespace {

constexpr int reports = 200;

std::size_t openDescriptors() {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// Notes, at each report it takes, the unix sockets not held at the first.
class reportSink {
public:
    reportSink() {
        server_.Post("/rest/v1/rpc/scale_agent_report",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         note(kelvarn::test::openUnixSockets(), req.remote_port);
                         res.set_content(R"({"rev":"1","discover":false})", "application/json");
                     });
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_timeout(1);
        // As a gateway keeps them: the library's default closes after five.
        server_.set_keep_alive_max_count(2 * reports);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~reportSink() {
        server_.stop();
        thread_.join();
    }
    bool ok() const { return port_ > 0; }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/rest/v1/rpc/scale_agent_report";
    }
    std::size_t newSockets() {
        std::lock_guard lock(mu_);
        return made_.size();
    }
    // Each connection comes from a port of its own on loopback.
    std::size_t connections() {
        std::lock_guard lock(mu_);
        return clientPorts_.size();
    }

private:
    void note(std::set<unsigned long> held, int clientPort) {
        std::lock_guard lock(mu_);
        clientPorts_.insert(clientPort);
        if (!first_) {
            first_ = std::move(held);
            return;
        }
        for (unsigned long inode : held)
            if (!first_->contains(inode)) made_.insert(inode);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::optional<std::set<unsigned long>> first_;
    std::set<unsigned long> made_;
    std::set<int> clientPorts_;
};

}  // namespace

static void BM_reportTransport(benchmark::State& state) {
    reportSink sink;
    if (!sink.ok()) {
        state.SkipWithError("the report sink could not listen");
        return;
    }
    kelvarn::httpRequest report{sink.url(),
                                {{"Content-Type", "application/json"}},
                                R"({"p_token":"bench","p_readings":[]})"};
    std::size_t before = openDescriptors();
    for (auto _ : state) {
        auto answer = kelvarn::httpPost(kelvarn::context(), report, 1 << 20);
        if (!answer || answer->status != 200) {
            state.SkipWithError(answer ? "not 200" : answer.error().message().c_str());
            return;
        }
    }
    std::size_t after = openDescriptors();
    double perReport = double(sink.newSockets()) / double(state.iterations() - 1);
    state.counters["new_sockets_per_report"] = perReport;
    state.counters["tcp_connections"] = double(sink.connections());
    kelvarn::bench::addGoal(
        "unix sockets made per report, after the first", perReport, 0.5, "sockets",
        fmt::format("{} reports, {} made in all; descriptors held {} before, {} after; {} TCP "
                    "connections",
                    state.iterations(), sink.newSockets(), before, after, sink.connections()));
}
BENCHMARK(BM_reportTransport)->Iterations(reports)->Unit(benchmark::kMicrosecond);
