// The pattern cases timed on both builds: Google Benchmark's pattern_bench on
// Linux and pattern_timing.exe under wine, so the figures stand side by side.
#pragma once

#include <string>
#include <vector>

namespace kelvarn::bench {

struct patternCase {
    std::string name;        // as the Linux benchmark is called
    std::string expression;
    std::string text;
    bool find = true;        // find with groups, or only ask whether it matches
    double limitMs = 0;      // the goal per call, when there is one
};

inline const std::string weightPattern = R"(([+-]?\s*\d+(?:[.,]\d+)?)\s*(kg|lb|t)\b)";
inline const std::string indicatorLine = "ST,GS,  +0012.50 kg\r\n";

// A reading at the end of 200,000 characters of noise.
inline std::string longLine() {
    const std::string reading = "ST,GS,+1.50kg";
    return std::string(200'000 - reading.size(), 'x') + reading;
}

// Nested repetition that never matches: exponential for a backtracking
// engine, linear for RE2.
inline const std::string nestedPattern = R"((\d+)+kg)";
inline std::string digits768() { return std::string(768, '7'); }

inline std::vector<patternCase> patternCases() {
    return {
        {"BM_pattern_indicatorLine", weightPattern, indicatorLine},
        {"BM_pattern_stableMark", "^ST,", indicatorLine, false},
        {"BM_pattern_200000CharacterLine", weightPattern, longLine(), true, 1.0},
        {"BM_pattern_nestedRepetition768Digits", nestedPattern, digits768(), true, 1.0},
    };
}

}  // namespace kelvarn::bench
