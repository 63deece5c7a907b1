/*
 * Works out which register reads make up one poll and turns the words that come back into a weight
 * with its flags. The plan is fixed once from the definition; pollSteps then walks it: begin gives
 * the first request, and each reply goes to answered, or each failure to failed, until no further
 * request comes back. Weight and status meet in decide, which passes them through the decoder and
 * the stability window. modbusReader sends nothing itself but hands its calls to a session on the
 * shared loop.
 */
#include "scales/modbus_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "modbus/frame.h"
#include "scales/modbus_loop.h"

namespace kelvarn {

namespace {

// Status and weight this close together are read in one request.
constexpr std::int64_t combinedReach = 16;
// The raw block is read at most this often.
constexpr steadyClock::duration rawBlockEvery = std::chrono::seconds(2);

// Codes and addresses that don't fit a Modbus request are refused as the
// client would refuse them, instead of being cut to another code or address.
result<> checkRequest(std::string_view what, std::int64_t fn, std::int64_t address) {
    if (auto ok = checkReadFunction(fn); !ok) return ok;
    if (address < 0 || address > 65535)
        return fail(fmt::format("the {} address {} with offset +0 is outside 0-65535", what, address));
    return {};
}

// The casts cut silently, so a request is fit to send only when checkRequest has passed its code
// and address: 65536 would turn into address 0.
registerRequest request(std::int64_t fn, std::int64_t start, std::int64_t count) {
    return {std::uint8_t(fn), std::uint16_t(start), std::uint16_t(count)};
}

result<> checkWeightAndStatus(const scaleConfig& cfg, const weightFormat& weight) {
    const regSpec& w = cfg.Weight;
    if (!weight.type)
        return fail(fmt::format("unknown number type {} in the scale settings", quote(w.Type)));
    if (auto ok = checkRequest("weight", w.Fn, w.Address); !ok) return ok;
    if (cfg.Status)
        if (auto ok = checkRequest("status", cfg.Status->Fn, cfg.Status->Address); !ok) return ok;
    return {};
}

// A bad code or address here goes into scanUsable and leaves plan.usable alone, so the weight can
// still be polled. A code of 0 takes the weight's code for the request, while scanFn keeps the 0.
void planScan(const scaleConfig& cfg, pollPlan& plan) {
    if (!cfg.RawBlock || !cfg.RawBlock->active()) return;
    const rawBlockSpec& scan = *cfg.RawBlock;
    std::int64_t fn = scan.Fn == 0 ? cfg.Weight.Fn : scan.Fn;
    plan.scanActive = true;
    plan.scanUsable = checkRequest("scan", fn, scan.Address);
    plan.scan = request(fn, scan.Address, scan.Count);
    plan.scanFn = scan.Fn;
    plan.scanAddress = scan.Address;
}

}  // namespace

pollPlan pollPlan::of(const scaleDef& def) {
    pollPlan plan;
    if (!fitsUnitId(def.UnitID)) {
        plan.usable = fail(fmt::format(
            "the unit ID {} is outside 0-255 (check the scale's unit ID in Kelvarn)", def.UnitID));
        return plan;
    }
    auto shifted = def.Config.withOffset();
    if (!shifted) {
        plan.usable = fail(std::move(shifted.error()));
        return plan;
    }
    const scaleConfig& cfg = *shifted;
    weightFormat weight(def.Config.Weight);
    if (plan.usable = checkWeightAndStatus(cfg, weight); !plan.usable) return plan;

    const regSpec& w = cfg.Weight;
    const std::int64_t n = std::int64_t(wordsOf(*weight.type));
    plan.weightCount = std::size_t(n);
    const std::optional<statusSpec>& st = cfg.Status;
    // One request carries a single function code, so the codes must match; either register may
    // come first. A two-word weight at 100 with the status at 98 gives start 98 and count max(102,
    // 99) - 98 = 4, the weight at index 2 and the status at 0.
    if (st && st->Fn == w.Fn && std::abs(st->Address - w.Address) < combinedReach) {
        std::int64_t start = std::min(w.Address, st->Address);
        std::int64_t count = std::max(w.Address + n, st->Address + 1) - start;
        plan.first = request(w.Fn, start, count);
        plan.weightAt = std::size_t(w.Address - start);
        plan.statusAt = std::size_t(st->Address - start);
    } else {
        plan.first = request(w.Fn, w.Address, n);
        if (st) plan.status = request(st->Fn, st->Address, 1);
    }
    planScan(cfg, plan);
    return plan;
}

wordsDecoder::wordsDecoder(const scaleDef& def)
    : status_(def.Config.Status), weight_(def.Config.Weight), last_(fail("")) {}

const result<wordsMeaning>& wordsDecoder::decode(std::span<const std::uint16_t> weight,
                                                 std::optional<std::uint16_t> status) {
    // The size test has to come before std::equal, which relies on lastWeight_ holding as many
    // words as the new weight. Failures are remembered too, so the same bad words bring the same
    // error back.
    bool same = held_ && weight.size() == lastCount_ && status == lastStatus_ &&
                std::equal(weight.begin(), weight.end(), lastWeight_.begin());
    if (same) return last_;
    last_ = decodeFresh(weight, status);
    held_ = weight.size() <= lastWeight_.size();
    lastCount_ = std::min(weight.size(), lastWeight_.size());
    std::copy_n(weight.begin(), lastCount_, lastWeight_.begin());
    lastStatus_ = status;
    return last_;
}

result<wordsMeaning> wordsDecoder::decodeFresh(std::span<const std::uint16_t> weight,
                                               std::optional<std::uint16_t> status) const {
    auto decoded = decodeWeight(weight, weight_);
    if (!decoded) return fail(std::move(decoded.error()));
    wordsMeaning m;
    m.kg = *decoded;
    if (!status) return m;
    // A status word may be passed only when the definition has a status; decide keeps to that
    // because the plan's status fields are set from the same setting.
    const statusSpec& st = *status_;
    std::uint16_t word = *status;
    if (auto valid = statusSpec::readBit(st.ValidBit, word); valid && *valid != st.ValidWhen.value_or(1))
        return fail("the indicator says its weight data isn't ready (data-OK bit off)");
    // Once the bit is set it alone gives the sign: 12.5 and -12.5 both become -12.5, so an already
    // negative number isn't flipped to positive.
    if (auto negative = statusSpec::readBit(st.NegativeBit, word); negative && *negative)
        m.kg = -std::fabs(m.kg);
    if (auto stable = statusSpec::readBit(st.StableBit, word))
        m.indicatorStable = *stable == st.StableWhen.value_or(1);
    m.zero = statusSpec::readBit(st.ZeroBit, word).value_or(0) == 1;
    m.overload = statusSpec::readBit(st.OverloadBit, word).value_or(0) == 1;
    return m;
}

pollSteps::pollSteps(const scaleDef& def)
    : plan_(pollPlan::of(def)), decoder_(def),
      stab_(std::chrono::milliseconds(def.Config.Stability.WindowMs), def.Config.Stability.ToleranceKg) {
    raw_.scanFn = plan_.scanFn;
    raw_.scanAddress = plan_.scanAddress;
}

// Both times are taken before the request goes out, so they mark the asking and not the reply. The
// steady one feeds the stability window, which a change of the PC's clock then can't upset.
result<registerRequest> pollSteps::begin() {
    readAt_ = std::chrono::system_clock::now();
    steadyAt_ = steadyClock::now();
    raw_.scanError.clear();
    step_ = step::first;
    if (!plan_.usable) {
        stab_.reset();
        return fail(plan_.usable.error());
    }
    return plan_.first;
}

result<std::optional<registerRequest>> pollSteps::answered(std::span<const std::uint8_t> bytes) {
    switch (step_) {
    case step::first:
        unpackWords(bytes, std::span(firstWords_).first(bytes.size() / 2));
        if (!plan_.status) return decide();
        step_ = step::status;
        return *plan_.status;
    case step::status:
        statusWord_ = be16(bytes.data());
        return decide();
    case step::scan:
        raw_.scanWords.resize(bytes.size() / 2);
        unpackWords(bytes, raw_.scanWords);
        raw_.scanHeld = true;
        return std::nullopt;
    }
    return std::nullopt;
}

result<std::optional<registerRequest>> pollSteps::failed(error why) {
    if (step_ != step::scan) return pollFailed(std::move(why));
    raw_.scanHeld = false;
    raw_.scanError = why.message();
    return std::nullopt;
}

result<std::optional<registerRequest>> pollSteps::pollFailed(error why) {
    stab_.reset();
    return fail(std::move(why));
}

result<std::optional<registerRequest>> pollSteps::decide() {
    std::span<const std::uint16_t> weight(firstWords_.data() + plan_.weightAt, plan_.weightCount);
    std::optional<std::uint16_t> status;
    if (plan_.statusAt) status = firstWords_[*plan_.statusAt];
    else if (plan_.status) status = statusWord_;
    const result<wordsMeaning>& meaning = decoder_.decode(weight, status);
    if (!meaning) return pollFailed(meaning.error());
    const wordsMeaning& m = *meaning;
    bool steady = stab_.add(steadyAt_, m.kg);
    polled_.WeightKg = m.kg;
    polled_.Stable = steady && m.indicatorStable && !m.overload;
    polled_.AtZero = m.zero || m.kg == 0;
    polled_.Overload = m.overload;
    polled_.ReadAt = readAt_;
    raw_.weight.assign(weight.begin(), weight.end());
    raw_.status = status;
    // The raw block's last good words ride along in every reading until
    // its next read.
    auto now = steadyClock::now();
    // scanAt_ holds the time of the last try, good or not, so a failing block also waits its turn.
    // With calls exactly 250 ms apart and a read at 0, the one at 2000 ms is still skipped and
    // 2250 ms reads again.
    if (!plan_.scanActive || (scanAt_ && now - *scanAt_ <= rawBlockEvery)) return std::nullopt;
    scanAt_ = now;
    // Set before the usable test: failed looks at step_, and with any other step a bad scan
    // setting would fail a poll whose weight is already good.
    step_ = step::scan;
    if (!plan_.scanUsable) return failed(plan_.scanUsable.error());
    return plan_.scan;
}

modbusReader::modbusReader(const scaleDef& def) : session_(modbusLoop::shared().join(def)) {}

modbusReader::~modbusReader() { modbusLoop::shared().leave(session_); }

void modbusReader::run(scalePoller& poller, const context& stop) {
    attach(poller);
    sleepCtx(stop, steadyClock::duration::max());  // the loop reads until the stop
    detach();
}

bool modbusReader::attach(scalePoller& poller) {
    modbusLoop::shared().poll(session_, poller);
    attached_ = true;
    return true;
}

// The loop's stop returns only when nothing more will be published, so the poller is no longer
// used after this. attached_ makes a repeated call do nothing.
void modbusReader::detach() {
    if (!attached_) return;
    modbusLoop::shared().stop(session_);
    attached_ = false;
}

result<reading> modbusReader::readOnce() { return modbusLoop::shared().pollOnce(session_); }

}  // namespace kelvarn
