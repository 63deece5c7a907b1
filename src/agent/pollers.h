// A scale's poller with the reader its definition calls for: the Modbus
// reader for a networked indicator, the serial session for a text line, the
// RTU bus for Modbus RTU on a local port.
#pragma once

#include <memory>
#include <string>

#include "scales/poller.h"

namespace kelvarn {

// A non-empty `refusal` says why the scale can't be read as configured
// beside the others (portClashes): its poller reads nothing and shows that.
std::unique_ptr<scalePoller> newPoller(const scaleDef& def, wakeup* changed = nullptr,
                                       std::string refusal = {});

}  // namespace kelvarn
