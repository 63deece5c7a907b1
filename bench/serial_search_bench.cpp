// The search's serial half over the seven ports of its end-to-end test: a
// 9600 8N1 and a 2400 7E1 indicator streaming, one silent until asked "W"
// at 4800 8N1, a libmodbus RTU unit 5 at 19200 8E1, a silent port, a
// configured scale's port and one another program holds. The indicators
// run in a child process, so that the benchmark's CPU clock is the
// search's alone. Its time is judged beside its bound (the silent port's:
// listening, every request at every setting, every RTU unit), and its CPU.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/rtu_probe.h"
#include "discovery/serial_search.h"
#include "ratio.h"
#include "serial/rtu_line.h"
#include "support/libmodbus_server_posix.h"
#include "support/uart_indicator_posix.h"

namespace {

using namespace std::chrono_literals;
using kelvarn::test::uartIndicator;
using mode = uartIndicator::mode;

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Simulated lines in a child process: `serve` makes them, writes their
// paths to its first descriptor, one a line, and waits for the second to
// close.
class yardProcess {
public:
    explicit yardProcess(void (*serve)(int paths, int stop)) {
        int paths[2], stop[2];
        if (::pipe(paths) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(paths[0]);
            ::close(stop[1]);
            serve(paths[1], stop[0]);
            ::_exit(0);
        }
        ::close(paths[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        std::string got;
        char buf[512];
        for (ssize_t n; (n = ::read(paths[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        ::close(paths[0]);
        for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1)
            ports_.push_back(got.substr(at, end - at));
    }
    ~yardProcess() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    const std::vector<std::string>& ports() const { return ports_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::vector<std::string> ports_;
};

void tellPathsAndWait(int paths, int stop, std::string list) {
    [[maybe_unused]] ssize_t n = ::write(paths, list.data(), list.size());
    ::close(paths);
    char byte;
    while (::read(stop, &byte, 1) > 0) {}
}

// fast, slow, asked, silent, configured, held, rtu.
void serveSevenLines(int paths, int stop) {
        uartIndicator fast({.how = mode::streams});
        uartIndicator slow({.how = mode::streams, .own = {2400, 7, 'E'}});
        uartIndicator asked({.how = mode::answers, .own = {4800, 8, 'N'}, .request = "W\r\n"});
        uartIndicator silent({.how = mode::silent});
        uartIndicator configured({.how = mode::streams});
        uartIndicator held({.how = mode::streams});
        uartIndicator rtu({.how = mode::relays, .own = {19200, 8, 'E'}});
        kelvarn::test::libmodbusRtuServer unit5;
        unit5.setHolding(0, std::vector<std::uint16_t>{0, 7000});
        const bool serving = unit5.start(rtu.farPath(), 5, 19200, 'E').has_value();
        int holder = ::open(held.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        bool ready = holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0 && serving;
        std::string list;
        for (auto* l : {&fast, &slow, &asked, &silent, &configured, &held, &rtu})
            if (ready && l->ok()) list += l->path() + "\n";
        tellPathsAndWait(paths, stop, list);
}

// A flood at every setting, a 10 MB line, garbage to every request, a line
// that hangs up at once.
void serveBadLines(int paths, int stop) {
    uartIndicator flood({.how = mode::floods});
    uartIndicator huge({.how = mode::sendsHugeLine});
    uartIndicator garbage({.how = mode::answersGarbage});
    uartIndicator closes({.how = mode::closesAtOnce});
    std::string list;
    for (auto* l : {&flood, &huge, &garbage, &closes})
        if (l->ok()) list += l->path() + "\n";
    tellPathsAndWait(paths, stop, list);
}

std::vector<kelvarn::profileDef> benchProfiles() {
    kelvarn::serialSpec asked;
    asked.Baud = 4800;
    asked.Request = R"(W\r\n)";
    kelvarn::profileDef continuous{.Key = "continuous", .Name = "continuous"};
    continuous.Config.Serial = kelvarn::serialSpec{};
    kelvarn::profileDef askedW{.Key = "asked-w", .Name = "asked-w"};
    askedW.Config.Serial = asked;
    return {continuous, askedW, kelvarn::profileDef{.Key = "int32-at-0", .Name = "Int32 at 0"}};
}

// The silent port's bound: three settings listened to, the one request at
// every setting, then every RTU unit waited for in full.
struct serialBound {
    double listen, ask, rtu;
    double total() const { return listen + ask + rtu + 0.5; }
};
serialBound silentPortBound() {
    using std::chrono::duration;
    double units = double(kelvarn::lastProbedUnit - kelvarn::firstProbedUnit + 1) *
                   double(kelvarn::rtuProbeSettings().size());
    return {kelvarn::silentAfterSettings * duration<double>(kelvarn::listenWindow).count(),
            double(kelvarn::listenSettings().size()) * duration<double>(kelvarn::answerWindow).count(),
            units * (duration<double>(kelvarn::rtuResponseTimeout).count() + 0.03)};
}

long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// One serial half over the yard's lines, timed and its CPU taken.
struct searchRun {
    std::vector<kelvarn::foundPort> result;
    double seconds = 0;
    double cpuSeconds = 0;
};
searchRun searchYard(const yardProcess& yard, const std::vector<kelvarn::scaleDef>& scales) {
    std::vector<kelvarn::serialPortInfo> ports;
    for (const std::string& p : yard.ports()) ports.push_back({p, ""});
    std::vector<kelvarn::profileDef> profiles = benchProfiles();
    searchRun run;
    double cpuBefore = processCpuSeconds();
    auto began = std::chrono::steady_clock::now();
    run.result = kelvarn::searchSerialPorts(kelvarn::context(), ports, profiles, scales);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    run.cpuSeconds = processCpuSeconds() - cpuBefore;
    return run;
}

}  // namespace

static void BM_serialHalfSevenPorts(benchmark::State& state) {
    double seconds = 0, cpuSeconds = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        yardProcess yard(serveSevenLines);
        if (yard.ports().size() != 7) {
            state.SkipWithError("the seven simulated lines didn't start");
            return;
        }
        kelvarn::scaleDef scale{.Name = "Weighbridge 1", .Connection = "serial", .SerialPort = yard.ports()[4]};
        searchRun run = searchYard(yard, {scale});
        seconds = run.seconds;
        cpuSeconds = run.cpuSeconds;
        found = 0;
        for (const auto& p : run.result)
            found += p.Outcome == "lines" || p.Outcome == "answers" || p.Outcome == "modbus_rtu";
        state.SetIterationTime(seconds);
    }
    serialBound b = silentPortBound();
    double bound = b.total();
    state.counters["found"] = double(found);
    state.counters["cpu_s"] = cpuSeconds;
    state.counters["bound_s"] = bound;
    using kelvarn::bench::addGoal;
    addGoal("serial half, seven ports", seconds, bound, "s",
            fmt::format("bound: listening {:.0f} s, asking {:.0f} s, RTU units {:.1f} s; {} of 4 "
                        "indicators found",
                        b.listen, b.ask, b.rtu, found));
    addGoal("CPU of the serial half", cpuSeconds * 1000, 0.02 * bound * 1000, "ms",
            "the goal is 2% of one core over the bound");
}
BENCHMARK(BM_serialHalfSevenPorts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

static void BM_serialHalfBadLines(benchmark::State& state) {
    double seconds = 0, cpuSeconds = 0;
    long peakGrowthKib = 0;
    std::size_t inWords = 0;
    for (auto _ : state) {
        yardProcess yard(serveBadLines);
        if (yard.ports().size() != 4) {
            state.SkipWithError("the four simulated lines didn't start");
            return;
        }
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        long before = statusKib("VmRSS:");
        searchRun run = searchYard(yard, {});
        seconds = run.seconds;
        cpuSeconds = run.cpuSeconds;
        peakGrowthKib = statusKib("VmHWM:") - before;
        inWords = 0;
        for (const auto& p : run.result) inWords += !p.Summary.empty() && p.Lines.empty();
        state.SetIterationTime(seconds);
    }
    double bound = silentPortBound().total();
    state.counters["cpu_s"] = cpuSeconds;
    state.counters["peak_growth_KiB"] = double(peakGrowthKib);
    state.counters["reported_in_words"] = double(inWords);
    using kelvarn::bench::addGoal;
    addGoal("serial half, four bad lines", seconds, bound, "s", "the silent port's bound");
    addGoal("CPU of the serial half, bad lines", cpuSeconds * 1000, 0.02 * bound * 1000, "ms",
            "2% of one core over the bound");
    addGoal("peak memory growth, bad lines", double(peakGrowthKib), 4096, "KiB",
            fmt::format("{} of 4 reported in words", inWords));
}
BENCHMARK(BM_serialHalfBadLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
