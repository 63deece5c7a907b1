// The Linux twin's parts for its tests: the port listing over a given sysfs
// tty class folder, and the termios settings of a line.
#pragma once

#include <termios.h>

#include <filesystem>
#include <vector>

#include "serial/port.h"

namespace kelvarn {

// The ttys under `ttyClass` (normally /sys/class/tty) that have a device
// behind them, less the 8250 placeholders with no port; named /dev/NAME.
std::vector<serialPortInfo> listTtyPorts(const std::filesystem::path& ttyClass);

// Raw mode with the line settings, CLOCAL and CREAD, no flow control; the
// settings message when the baud rate or data bits have no termios form.
result<> setRawLine(termios& tio, const serialSpec& spec);

}  // namespace kelvarn
