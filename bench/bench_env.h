// Settings a benchmark run takes from the environment.
#pragma once

#include <chrono>
#include <cstdlib>

namespace kelvarn::bench {

// The whole seconds the variable names, or `fallback` when it is unset or
// not a positive number.
inline std::chrono::seconds secondsFromEnv(const char* variable, std::chrono::seconds fallback) {
    const char* text = std::getenv(variable);
    int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? std::chrono::seconds(seconds) : fallback;
}

}  // namespace kelvarn::bench
