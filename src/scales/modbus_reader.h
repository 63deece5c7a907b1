// The Modbus TCP reader of a scale's poller: polls the indicator's registers
// at the poll interval, turns them into readings, and backs off while the
// indicator can't be read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "modbus/client.h"
#include "scales/reader.h"
#include "scales/reading.h"
#include "scales/scale.h"
#include "scales/stability.h"
#include "scales/weight.h"

namespace kelvarn {

class modbusReader final : public scaleReader {
public:
    // `def` already has the poller's defaults (withPollerDefaults).
    explicit modbusReader(const scaleDef& def);

    void run(scalePoller& poller, const context& stop) override;
    // One Modbus poll.
    result<reading> readOnce();

private:
    void readRawBlock(const scaleConfig& cfg, std::uint8_t weightFn,
                      std::map<std::string, nlohmann::json>& raw);

    scaleDef def_;
    result<scaleConfig> shifted_;  // the registers actually read: def_ moved by its offset
    weightFormat weight_;          // def_'s weight, its type and unit looked up
    std::unique_ptr<modbusConn> mb_;
    stability stab_;

    std::optional<steadyClock::time_point> rawBlockAt_;
    std::optional<std::vector<std::uint16_t>> rawBlock_;
};

}  // namespace kelvarn
