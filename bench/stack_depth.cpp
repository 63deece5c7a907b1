// Measures how much stack the deepest paths take: JSON nested as deep as
// the reader allows (1000 levels) read, copied and written again, and RE2 compiling
// and running deeply nested and repetitive patterns. Built on both builds
// (stack_depth, stack_depth.exe); the figures choose the threads' stack size.
//
// How: a region below the caller's frame is filled with a mark, the path
// runs in that region, and the deepest byte no longer marked tells how far
// it reached. A measurement, not a test: the figures are printed.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/pattern.h"

namespace {

constexpr std::size_t probeBytes = 4u << 20;  // half the 8 MiB reserve
constexpr unsigned char mark = 0xA5;

// Marks the region below this frame and returns its lowest address.
[[gnu::noinline]] std::uintptr_t markRegion() {
    unsigned char region[probeBytes];
    std::memset(region, mark, sizeof region);
    asm volatile("" : : "r"(region) : "memory");
    return reinterpret_cast<std::uintptr_t>(region);
}

// How many bytes below the region's top were written since it was marked.
[[gnu::noinline]] std::size_t bytesReached(std::uintptr_t low) {
    const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(low);
    std::size_t i = 0;
    while (i < probeBytes && p[i] == mark) i++;
    return probeBytes - i;
}

[[gnu::noinline]] std::size_t stackUsedBy(const std::function<void()>& path) {
    const std::uintptr_t low = markRegion();
    path();
    return bytesReached(low);
}

std::string nestedArrays(int depth) {
    return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}

std::string nestedGroups(int depth) {
    return std::string(std::size_t(depth), '(') + "a" + std::string(std::size_t(depth), ')');
}

bool ok = true;

void report(const std::string& what, const std::function<void()>& path) {
    const std::size_t used = stackUsedBy(path);
    fmt::print("{:<58} {}{:>8.1f} KiB\n", what, used == probeBytes ? "at least " : "",
               double(used) / 1024);
}

}  // namespace

int main() {
    const std::string deepest = nestedArrays(1000);
    report("parseJson, arrays nested 1000 levels", [&] {
        ok = ok && kelvarn::parseJson(deepest).has_value();
    });
    report("parseJson and appendJsonValue, 1000 levels", [&] {
        auto json = kelvarn::parseJson(deepest);
        std::string out;
        if (json) kelvarn::appendJsonValue(out, *json);
        ok = ok && out.size() == deepest.size();
    });
    const auto parsed = kelvarn::parseJson(deepest);
    report("copying and comparing a value nested 1000 levels", [&] {
        const nlohmann::json copy = parsed.value();
        ok = ok && copy == *parsed;
    });
    report("nlohmann::json::dump, 1000 levels", [&] {
        ok = ok && parsed->dump() == deepest;
    });
    report("parseJson refusing 1001 levels", [&] {
        ok = ok && !kelvarn::parseJson(nestedArrays(1001));
    });
    for (int depth : {100, 1000}) {
        const std::string text = std::string(std::size_t(depth), 'a');
        report(fmt::format("RE2 compile and find, {} nested groups", depth), [&] {
            auto p = kelvarn::pattern::compile(nestedGroups(depth));
            if (p) ok = ok && p->find(text).has_value();
            else fmt::print("  ({})\n", p.error().message());
        });
    }
    report("RE2 (\\d+)+kg against 768 digits", [&] {
        auto p = kelvarn::pattern::compile(R"((\d+)+kg)");
        ok = ok && p && !p->find(std::string(768, '7'));
    });
    report("RE2 weight pattern against a 200,000-character line", [&] {
        auto p = kelvarn::pattern::compile(R"(([+-]?\s*\d+(?:[.,]\d+)?)\s*(kg|lb|t)\b)");
        ok = ok && p && p->find(std::string(199'987, 'x') + "ST,GS,+1.50kg");
    });
    fmt::print("{}\n", ok ? "every path gave its expected result" : "a path gave a wrong result");
    return ok ? 0 : 1;
}
