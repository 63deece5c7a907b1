// One scale's latest state as pollers publish it and the report loop and the
// local endpoint send it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kelvarn {

struct reading {
    std::string ScaleID;
    bool Connected = false;
    // A whole number of grams; absent in every reading with an error. A
    // negative zero (from a status sign bit) is kept and written -0.
    std::optional<double> WeightKg;
    bool Stable = false;
    bool AtZero = false;
    bool Overload = false;
    std::string Error;  // "starting" before a poller's first attempt ends
    // Diagnostic data ("weight", "status", "scan", "scan_error", "port",
    // "lines"); keys written in byte order.
    std::map<std::string, nlohmann::json> Raw;
    std::chrono::system_clock::time_point ReadAt;

    // Nothing that matters to the back end differs: the weights (numerically,
    // both absent counting as equal), the flags and the error text. The scale,
    // the raw data and the time are left out.
    bool same(const reading& other) const;

    template <class F>
    void fields(F& f) {
        f("scale_id", ScaleID);
        f("connected", Connected);
        f("weight_kg", WeightKg, omitEmpty);
        f("stable", Stable);
        f("at_zero", AtZero);
        f("overload", Overload);
        f("error", Error, omitEmpty);
        f("raw", Raw, omitEmpty);
        f("read_at", ReadAt);
    }
};

// A reading with the scale's name after its keys, for the local endpoint.
struct localScale : reading {
    std::string Name;

    template <class F>
    void fields(F& f) {
        reading::fields(f);
        f("name", Name);
    }
};

}  // namespace kelvarn
