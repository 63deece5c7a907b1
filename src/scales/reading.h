// One scale's latest state as pollers publish it and the report loop and the
// local endpoint send it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "scales/counters.h"
#include "scales/scale.h"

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

// The raw words of a Modbus poll, kept as words: a reading's raw map is made
// from them only when the reading is asked for. Assigned in place, so an
// unchanged poll allocates nothing.
struct modbusRaw {
    std::vector<std::uint16_t> weight;      // "weight"
    std::optional<std::uint16_t> status;    // "status"
    bool scanHeld = false;                  // "scan": the last good block
    std::int64_t scanFn = 0;                // the block's configured code (0 when left out)
    std::int64_t scanAddress = 0;
    std::vector<std::uint16_t> scanWords;
    std::string scanError;                  // "scan_error", when not empty

    void addTo(std::map<std::string, nlohmann::json>& raw) const;
};

// The printable forms of a serial line's latest lines, oldest first, at
// most `keep`. Each form is cut to maxShownBytes, so a line of garbage costs
// little. A fixed ring of strings that keep their storage: once its slots
// have grown to fit, adding a line or assigning the whole allocates nothing.
class recentLines {
public:
    static constexpr size_t keep = 8;
    static constexpr size_t maxShownBytes = 256;

    void add(std::string_view line);
    bool empty() const { return count_ == 0; }
    std::vector<std::string> copy() const;

private:
    const std::string& fromOldest(size_t i) const { return slots_[(next_ + keep - count_ + i) % keep]; }

    std::array<std::string, keep> slots_;
    size_t next_ = 0;   // the slot the next line takes
    size_t count_ = 0;  // lines held
};

// The raw data of a serial line's reading, kept as text: a reading's raw
// map is made from it only when the reading is asked for.
struct serialRaw {
    std::string port;   // "port", as configured
    recentLines lines;  // "lines", once a line was received

    void addTo(std::map<std::string, nlohmann::json>& raw) const;
};

// What a good Modbus poll, or a serial line with a weight, decided.
struct polledWeight {
    double WeightKg = 0;
    bool Stable = false;
    bool AtZero = false;
    bool Overload = false;
    std::chrono::system_clock::time_point ReadAt;
};

// The reading of a good Modbus poll.
reading polledReading(const std::string& scaleID, const polledWeight& polled, const modbusRaw& raw);

// A reading with the scale's name after its keys, for the local endpoint.
struct localScale : reading {
    std::string Name;
    // How many decimals the live view shows (none: as the weight comes); not
    // part of the weights document.
    std::optional<int> decimals;
    // For the live view alone too: the poll interval in use, against which
    // it judges a reading stale, and while the scale isn't connected, when it
    // was last connected (or first watched, when it never was).
    std::optional<std::int64_t> pollMs;
    std::optional<std::chrono::system_clock::time_point> downSince;
    // What its reader has counted, read when the live view or the health
    // check is asked for.
    std::shared_ptr<const scaleCounters> counters;
    // How the scale is read, in words (reachInWords), and its kind, which
    // picks the advice beside an error; shared, so a tick copies no text.
    std::shared_ptr<const std::string> reach;
    scaleKind kind = scaleKind::modbusTcp;

    template <class F>
    void fields(F& f) {
        reading::fields(f);
        f("name", Name);
    }
};

}  // namespace kelvarn
