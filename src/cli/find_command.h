// The "find" command: searches this PC's networks for Modbus TCP indicators
// and its serial ports for indicators that send lines, and prints, for each
// one, the profiles that read a weight from it.
#pragma once

#include <string>

#include "base/errors.h"
#include "discovery/records.h"

namespace kelvarn {

// Prints the network advice and the search's progress, then the report;
// Ctrl+C ends the search early, not the process. Never fails.
result<> findScales();

// The report printed after the search's progress lines, from the empty line
// that follows them to the closing advice.
std::string searchReport(const discoveryResult& found);

}  // namespace kelvarn
