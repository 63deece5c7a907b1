// The Linux twin's parts for its tests: the port listing over a given sysfs
// tty class folder, the rule of which devices are opened, and the termios
// settings of a line.
#pragma once

#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "serial/port.h"

namespace kelvarn {

// The ttys under `ttyClass` (normally /sys/class/tty) that have a device
// behind them, less the 8250 placeholders with no port; named /dev/NAME.
std::vector<serialPortInfo> listTtyPorts(const std::filesystem::path& ttyClass);

inline constexpr const char* consolePortMessage =
    "it's a console of this computer, not a serial port (choose one of this computer's ports in "
    "Kelvarn)";

// The devices of the ttys named in `ttyClass`/console/active (the ports the
// kernel writes its own messages to), by their numbers in sysfs: learnt
// without opening any of them.
std::vector<dev_t> kernelConsoles(const std::filesystem::path& ttyClass);
// Where opening a port learns the kernel's consoles: kernelConsoles of
// /sys/class/tty unless replaced. Returns the source it replaces.
using consoleListFn = std::function<std::vector<dev_t>()>;
consoleListFn replaceConsoleList(consoleListFn list);

// A device (as fstat tells it) that may be opened as a port: a terminal
// that is no console. /dev/tty, /dev/console, /dev/ptmx, the virtual
// consoles and `kernelConsoles` are refused with consolePortMessage,
// anything that isn't a terminal with notAPortMessage.
result<> judgeTerminal(const struct stat& st, std::span<const dev_t> kernelConsoles);

// How long a read waits on a silent line, in tenths of a second (VTIME).
inline constexpr cc_t readTenths = 2;

// Raw mode with the line settings, CLOCAL and CREAD, no flow control; the
// settings message when the baud rate or data bits have no termios form.
result<> setRawLine(termios& tio, const serialSpec& spec);

}  // namespace kelvarn
