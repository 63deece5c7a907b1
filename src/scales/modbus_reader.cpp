#include "scales/modbus_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/log.h"
#include "scales/poller.h"

namespace kelvarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr steadyClock::duration rawBlockEvery = seconds(2);
// Status and weight this close together are read in one request.
constexpr std::int64_t combinedReach = 16;

// Codes and addresses that don't fit a Modbus request are refused as the
// client would refuse them, instead of being cut to another code or address.
result<> checkRequest(std::string_view what, std::int64_t fn, std::int64_t address) {
    if (auto ok = checkReadFunction(fn); !ok) return ok;
    if (address < 0 || address > 65535)
        return fail(fmt::format("the {} address {} with offset +0 is outside 0-65535", what, address));
    return {};
}

nlohmann::json wordsJson(std::span<const std::uint16_t> words) {
    return nlohmann::json(std::vector<std::uint16_t>(words.begin(), words.end()));
}

}  // namespace

modbusReader::modbusReader(const scaleDef& def)
    : def_(def),
      shifted_(def_.Config.withOffset()),
      weight_(def_.Config.Weight),
      mb_(newModbus(def_.Host, def_.Port, std::uint8_t(def_.UnitID))),
      stab_(milliseconds(def_.Config.Stability.WindowMs), def_.Config.Stability.ToleranceKg) {}

void modbusReader::run(scalePoller& poller, const context& stop) {
    // A stop ends a name look-up or a connect under way at once.
    mb_->cancelWith(stop);
    steadyClock::duration pause = seconds(1);
    std::string logged;
    for (;;) {
        auto got = readOnce();
        if (!got) {
            if (stop.done()) break;  // cut short by the stop: nothing to tell
            const std::string& text = got.error().message();
            stab_.reset();
            poller.set(poller.failedReading(text));
            if (text != logged) {
                logf("{}: {}", def_.Name, text);
                logged = text;
            }
            if (!sleepCtx(stop, pause)) break;
            pause = scalePoller::nextPause(pause);
            continue;
        }
        if (!logged.empty()) {
            logf("{}: reading again", def_.Name);
            logged.clear();
        }
        poller.set(std::move(*got));
        if (!sleepCtx(stop, milliseconds(def_.Config.PollMs))) break;
        pause = seconds(1);
    }
    mb_->close();
}

result<reading> modbusReader::readOnce() {
    if (!shifted_) return fail(std::move(shifted_.error()));
    const scaleConfig& cfg = *shifted_;
    const regSpec& w = cfg.Weight;
    if (!weight_.type)
        return fail(fmt::format("unknown number type {} in the scale settings", quote(w.Type)));
    const std::int64_t n = std::int64_t(wordsOf(*weight_.type));
    if (auto ok = checkRequest("weight", w.Fn, w.Address); !ok) return fail(std::move(ok.error()));
    if (cfg.Status)
        if (auto ok = checkRequest("status", cfg.Status->Fn, cfg.Status->Address); !ok)
            return fail(std::move(ok.error()));

    auto readAt = std::chrono::system_clock::now();
    auto steadyAt = steadyClock::now();
    std::map<std::string, nlohmann::json> raw;

    std::vector<std::uint16_t> weightWords;
    std::optional<std::uint16_t> statusWord;
    const std::optional<statusSpec>& st = cfg.Status;
    if (st && st->Fn == w.Fn && std::abs(st->Address - w.Address) < combinedReach) {
        std::int64_t start = std::min(w.Address, st->Address);
        std::int64_t count = std::max(w.Address + n, st->Address + 1) - start;
        auto words = mb_->readRegisters(std::uint8_t(w.Fn), std::uint16_t(start),
                                        std::uint16_t(count));
        if (!words) return fail(std::move(words.error()));
        auto first = words->begin() + (w.Address - start);
        weightWords.assign(first, first + n);
        statusWord = (*words)[size_t(st->Address - start)];
    } else {
        auto words = mb_->readRegisters(std::uint8_t(w.Fn), std::uint16_t(w.Address),
                                        std::uint16_t(n));
        if (!words) return fail(std::move(words.error()));
        weightWords = std::move(*words);
        if (st) {
            auto status = mb_->readRegisters(std::uint8_t(st->Fn), std::uint16_t(st->Address), 1);
            if (!status) return fail(std::move(status.error()));
            statusWord = (*status)[0];
        }
    }
    raw["weight"] = wordsJson(weightWords);

    auto decoded = decodeWeight(weightWords, weight_);
    if (!decoded) return fail(std::move(decoded.error()));
    double kg = *decoded;

    bool indicatorStable = true, zero = false, overload = false;
    if (statusWord) {
        std::uint16_t word = *statusWord;
        raw["status"] = word;
        if (auto valid = statusSpec::readBit(st->ValidBit, word);
            valid && *valid != st->ValidWhen.value_or(1))
            return fail("the indicator says its weight data isn't ready (data-OK bit off)");
        if (auto negative = statusSpec::readBit(st->NegativeBit, word); negative && *negative)
            kg = -std::fabs(kg);
        if (auto stable = statusSpec::readBit(st->StableBit, word))
            indicatorStable = *stable == st->StableWhen.value_or(1);
        zero = statusSpec::readBit(st->ZeroBit, word).value_or(0) == 1;
        overload = statusSpec::readBit(st->OverloadBit, word).value_or(0) == 1;
    }

    bool steady = stab_.add(steadyAt, kg);
    reading r;
    r.ScaleID = def_.ID;
    r.Connected = true;
    r.WeightKg = kg;
    r.Stable = steady && indicatorStable && !overload;
    r.AtZero = zero || kg == 0;
    r.Overload = overload;
    r.ReadAt = readAt;
    readRawBlock(cfg, std::uint8_t(w.Fn), raw);
    r.Raw = std::move(raw);
    return r;
}

// The extra block of raw registers, read at most every 2 s; its last good
// words ride along in every reading until the next attempt.
void modbusReader::readRawBlock(const scaleConfig& cfg, std::uint8_t weightFn,
                              std::map<std::string, nlohmann::json>& raw) {
    if (!cfg.RawBlock || !cfg.RawBlock->active()) return;
    const rawBlockSpec& scan = *cfg.RawBlock;
    auto now = steadyClock::now();
    if (!rawBlockAt_ || now - *rawBlockAt_ > rawBlockEvery) {
        std::int64_t fn = scan.Fn == 0 ? weightFn : scan.Fn;
        result<std::vector<std::uint16_t>> words = fail("");
        if (auto ok = checkRequest("scan", fn, scan.Address); !ok)
            words = fail(std::move(ok.error()));
        else
            words = mb_->readRegisters(std::uint8_t(fn), std::uint16_t(scan.Address),
                                       std::uint16_t(scan.Count));
        if (words) {
            rawBlock_ = std::move(*words);
        } else {
            rawBlock_.reset();
            raw["scan_error"] = words.error().message();
        }
        rawBlockAt_ = now;
    }
    if (rawBlock_)
        raw["scan"] = nlohmann::json{{"fn", scan.Fn}, {"address", scan.Address},
                                     {"registers", wordsJson(*rawBlock_)}};
}

}  // namespace kelvarn
