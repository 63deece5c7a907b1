// The Windows port's line settings as a DCB, for the twin and its tests.
#pragma once

#include <windows.h>

#include "scales/scale.h"

namespace kelvarn {

// Sets the members that opening a port owns (baud rate, byte size, parity,
// stop bits and the flag word whole) and keeps the driver's others.
void applyLineSettings(DCB& dcb, const serialSpec& spec);

}  // namespace kelvarn
