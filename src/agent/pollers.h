// A scale's poller with the reader its definition calls for: the Modbus
// reader for a networked indicator, the serial session for a serial one.
#pragma once

#include <memory>

#include "scales/poller.h"

namespace kelvarn {

std::unique_ptr<scalePoller> newPoller(const scaleDef& def, wakeup* changed = nullptr);

}  // namespace kelvarn
