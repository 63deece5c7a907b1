// Modbus RTU through a serial server, on the Modbus loop's thread: the
// units behind one host:port share one connection and take turns as on a
// bus, one request at a time; each unit keeps its own poll interval,
// failures and back-off.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "scales/reader.h"
#include "scales/scale.h"

namespace kelvarn {

// How long a unit behind a serial server has to answer a request. An
// indicator answers in tens to a few hundred milliseconds; the serial
// server and the network add their own, and this is also the most one
// silent unit delays the others at each of its attempts.
inline constexpr std::chrono::milliseconds rtuOverTcpTimeout{1000};

class rtuServerUnit;

class rtuOverTcpReader final : public scaleReader {
public:
    // `def` already has the poller's defaults (withPollerDefaults). Joins
    // the serial server's connection without polling yet.
    explicit rtuOverTcpReader(const scaleDef& def);
    // Leaves the connection; the last unit to leave closes it.
    ~rtuOverTcpReader() override;

    // Polls on the loop until `stop` ends; for callers with a task to spare.
    void run(scalePoller& poller, const context& stop) override;
    bool attach(scalePoller& poller) override;
    void detach() override;

private:
    std::shared_ptr<rtuServerUnit> unit_;
    bool attached_ = false;
};

}  // namespace kelvarn
