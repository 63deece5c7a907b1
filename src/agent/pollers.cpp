#include "agent/pollers.h"

#include "scales/modbus_reader.h"
#include "scales/rtu_over_tcp.h"
#include "serial/rtu_bus.h"
#include "serial/session.h"

namespace kelvarn {

namespace {

// A scale that opens nothing: its reading says why until the list changes.
class refusedReader final : public scaleReader {
public:
    explicit refusedReader(std::string why) : why_(std::move(why)) {}
    void run(scalePoller& poller, const context& stop) override {
        attach(poller);
        sleepCtx(stop, steadyClock::duration::max());
    }
    bool attach(scalePoller& poller) override {
        poller.set(poller.failedReading(why_));
        return true;
    }

private:
    std::string why_;
};

std::unique_ptr<scaleReader> readerFor(const scaleDef& def) {
    switch (def.kind()) {
    case scaleKind::serialLines:
    case scaleKind::serialLinesOverTcp: return std::make_unique<serialReader>(def);
    case scaleKind::modbusRtu: return std::make_unique<rtuReader>(def);
    case scaleKind::modbusRtuOverTcp: return std::make_unique<rtuOverTcpReader>(def);
    case scaleKind::modbusTcp: break;
    }
    return std::make_unique<modbusReader>(def);
}

}  // namespace

std::unique_ptr<scalePoller> newPoller(const scaleDef& def, wakeup* changed, std::string refusal) {
    if (!refusal.empty())
        return std::make_unique<scalePoller>(
            def, [&](const scaleDef&) { return std::make_unique<refusedReader>(refusal); }, changed);
    return std::make_unique<scalePoller>(def, readerFor, changed);
}

}  // namespace kelvarn
