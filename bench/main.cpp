// Runs every benchmark and then reports each registered ratio and goal. As
// root it first moves into a fresh network namespace (see support/netns_posix.h).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <vector>

#include "ratio.h"
#include "support/netns_posix.h"

namespace kelvarn::bench {

namespace {

// Both names are benchmark function names, the keys of ratioReporter::seconds; goal is the highest
// allowed ours / reference.
struct pairGoal {
    std::string ours, reference;
    double goal;
};

// A static inside the function is built on first use, so addRatio works even while other files'
// globals are being initialised, whatever their order.
std::vector<pairGoal>& pairs() {
    static std::vector<pairGoal> all;
    return all;
}

struct limitGoal {
    std::string what;
    double measured, limit;
    std::string unit, beside;
};

std::vector<limitGoal>& limits() {
    static std::vector<limitGoal> all;
    return all;
}

// A figure equal to its limit counts as missed here, while a ratio equal to its goal is met.
void printLimits() {
    for (const auto& g : limits()) {
        fmt::print("goal {}: {:.3f} {} (goal under {:.2f} {}: {})", g.what, g.measured, g.unit,
                   g.limit, g.unit, g.measured < g.limit ? "met" : "missed");
        fmt::print("{}{}\n", g.beside.empty() ? "" : "; ", g.beside);
    }
}

// The console report, remembering each benchmark's real time per iteration.
class ratioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates such as means are left out, and the function name is the key because the full
    // name may carry suffixes such as /real_time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / double(run.iterations);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

// The return value lets a call initialise a variable at namespace scope, which registers the pair
// before main.
bool addRatio(std::string ours, std::string reference, double goal) {
    pairs().push_back({std::move(ours), std::move(reference), goal});
    return true;
}

void addGoal(std::string what, double measured, double limit, std::string unit,
             std::string beside) {
    limits().push_back({std::move(what), measured, limit, std::move(unit), std::move(beside)});
}

}  // namespace kelvarn::bench

int main(int argc, char** argv) {
    using namespace kelvarn::bench;
    // Before the first thread; the agent benchmark says why when it can't.
    kelvarn::test::enterFreshNetnsAtStart();
    benchmark::Initialize(&argc, argv);
    ratioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& p : pairs()) {
        auto ours = reporter.seconds.find(p.ours);
        auto reference = reporter.seconds.find(p.reference);
        // A benchmark that was filtered out has no time, so its pair is passed over.
        if (ours == reporter.seconds.end() || reference == reporter.seconds.end()) continue;
        double ratio = ours->second / reference->second;
        fmt::print("ratio {} / {}: {:.3f} (goal at most {:.2f}: {})\n", p.ours, p.reference, ratio,
                   p.goal, ratio <= p.goal ? "met" : "missed");
    }
    // Comes after the run because benchmarks add their goals while they run.
    printLimits();
    benchmark::Shutdown();
}
