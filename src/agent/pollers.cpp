#include "agent/pollers.h"

#include "scales/modbus_reader.h"
#include "scales/rtu_over_tcp.h"
#include "serial/session.h"

namespace kelvarn {

namespace {

std::unique_ptr<scaleReader> readerFor(const scaleDef& def) {
    if (readsTextLines(def.kind())) return std::make_unique<serialReader>(def);
    if (def.kind() == scaleKind::modbusRtuOverTcp) return std::make_unique<rtuOverTcpReader>(def);
    return std::make_unique<modbusReader>(def);
}

}  // namespace

std::unique_ptr<scalePoller> newPoller(const scaleDef& def, wakeup* changed) {
    return std::make_unique<scalePoller>(def, readerFor, changed);
}

}  // namespace kelvarn
