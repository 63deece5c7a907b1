// The Modbus TCP reader of a scale's poller: what one poll asks of the
// indicator and how its words become a reading; the polling itself runs on
// the scales' shared Modbus loop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/errors.h"
#include "scales/reader.h"
#include "scales/reading.h"
#include "scales/scale.h"
#include "scales/stability.h"
#include "scales/weight.h"

namespace kelvarn {

// One register read.
struct registerRequest {
    std::uint8_t fn = 3;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};

// The requests of one poll, worked out once from the definition.
struct pollPlan {
    // Why the settings can't be read; success when they can.
    result<> usable;
    // The weight, with the status beside it when the two are close.
    registerRequest first;
    std::size_t weightAt = 0;                 // the weight's first word in `first`
    std::size_t weightCount = 0;
    std::optional<std::size_t> statusAt;      // the status word in `first`, when combined
    std::optional<registerRequest> status;    // the status read on its own
    // The raw register block, when one is set up.
    bool scanActive = false;
    result<> scanUsable;
    registerRequest scan;
    std::int64_t scanFn = 0;                  // as configured: 0 when left out
    std::int64_t scanAddress = 0;

    // `def` already has the poller's defaults (withPollerDefaults).
    static pollPlan of(const scaleDef& def);
};

// What the status bits and the weight words say, before stability.
struct wordsMeaning {
    double kg = 0;
    bool indicatorStable = true;
    bool zero = false;
    bool overload = false;
};

// Turns a poll's weight and status words into their meaning. The same words
// as the poll before give the answer before, without decoding them again.
class wordsDecoder {
public:
    wordsDecoder(const scaleDef& def);
    const result<wordsMeaning>& decode(std::span<const std::uint16_t> weight,
                                       std::optional<std::uint16_t> status);

private:
    result<wordsMeaning> decodeFresh(std::span<const std::uint16_t> weight,
                                     std::optional<std::uint16_t> status) const;

    std::optional<statusSpec> status_;
    weightFormat weight_;
    bool held_ = false;
    std::array<std::uint16_t, 2> lastWeight_{};
    std::size_t lastCount_ = 0;
    std::optional<std::uint16_t> lastStatus_;
    result<wordsMeaning> last_;
};

// The requests of one poll in turn and what their words make, for a
// transport that asks one request at a time (the RTU bus): the weight (the
// status beside it, or after it), then the raw block at most every 2 s. A
// failed weight or status read fails the poll; a failed raw block read
// leaves the poll good, its text in the raw data's "scan_error".
class pollSteps {
public:
    // `def` already has the poller's defaults (withPollerDefaults).
    explicit pollSteps(const scaleDef& def);

    // Starts a poll: its first request, or why the settings can't be read.
    result<registerRequest> begin();
    // The register bytes of the request asked (big-endian words): the next
    // request, or none when the poll is done (polled() and raw() hold it).
    result<std::optional<registerRequest>> answered(std::span<const std::uint8_t> bytes);
    // The request asked failed: none when the poll is still good.
    result<std::optional<registerRequest>> failed(error why);

    const polledWeight& polled() const { return polled_; }
    const modbusRaw& raw() const { return raw_; }
    // Forgets the weights seen, as every failed poll does.
    void resetStability() { stab_.reset(); }

private:
    enum class step { first, status, scan };
    result<std::optional<registerRequest>> decide();
    result<std::optional<registerRequest>> pollFailed(error why);

    const pollPlan plan_;
    wordsDecoder decoder_;
    stability stab_;
    step step_ = step::first;
    std::chrono::system_clock::time_point readAt_;
    steadyClock::time_point steadyAt_;
    std::array<std::uint16_t, 125> firstWords_{};
    std::uint16_t statusWord_ = 0;
    std::optional<steadyClock::time_point> scanAt_;
    polledWeight polled_;
    modbusRaw raw_;
};

class modbusSession;

class modbusReader final : public scaleReader {
public:
    // `def` already has the poller's defaults (withPollerDefaults). Joins
    // the shared loop without polling yet.
    explicit modbusReader(const scaleDef& def);
    // Leaves the loop, its connection closed.
    ~modbusReader() override;

    // Polls on the loop until `stop` ends; for callers with a task to spare.
    void run(scalePoller& poller, const context& stop) override;
    bool attach(scalePoller& poller) override;
    void detach() override;
    // One Modbus poll, waited for; only while not attached.
    result<reading> readOnce();

private:
    std::shared_ptr<modbusSession> session_;
    bool attached_ = false;
};

}  // namespace kelvarn
