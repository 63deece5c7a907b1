// Modbus RTU scales on this PC's serial ports: every RTU scale that names
// one port shares one open port (a bus) on a task of its own, and their
// units take turns, one transaction at a time. A unit that fails is paused
// alone; a port that fails is every unit's problem.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "scales/reader.h"
#include "scales/scale.h"

namespace kelvarn {

class rtuBus;
struct rtuUnit;

// The reader of an RTU scale's poller: its unit joins the bus of its port
// and is read there, without a task of its own.
class rtuReader final : public scaleReader {
public:
    // `def` already has the poller's defaults (withPollerDefaults).
    explicit rtuReader(const scaleDef& def);
    ~rtuReader() override;

    void run(scalePoller& poller, const context& stop) override;
    bool attach(scalePoller& poller) override;
    // Returns once the bus no longer reads the unit nor publishes to its
    // poller; the last unit to leave a bus closes its port.
    void detach() override;

private:
    scaleDef def_;
    std::shared_ptr<rtuBus> bus_;
    std::shared_ptr<rtuUnit> unit_;
};

// The scales of a list that can't be read beside the others naming their
// port (by the scale's ID, why): a port named by a text scale and an RTU
// scale, or by RTU scales with different line settings, is opened for none
// of them. Names are compared as the port is opened (serialDevicePath).
std::map<std::string, std::string> portClashes(std::span<const scaleDef> scales);

}  // namespace kelvarn
