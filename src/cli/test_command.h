// The "test" command: reads a block of registers from an indicator twice a
// second and prints them until the console interrupt, over Modbus TCP from
// a host or over Modbus RTU from a unit on a serial port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "scales/scale.h"

namespace kelvarn {

struct testArgs {
    std::string Host;  // or the serial port, when Serial
    // A port name as first argument (COM3, \\.\COM3, /dev/ttyUSB0): the
    // unit is read over RTU with these line settings.
    bool Serial = false;
    serialSpec Line;
    std::int64_t Port = 502;
    std::int64_t Unit = 1;
    std::int64_t Fn = 3;
    std::int64_t Register = 0;
    std::int64_t Count = 10;
    // Worked out from Register: 4xxxx and 3xxxx numbers choose the function.
    std::int64_t Function = 3;
    std::int64_t Address = 0;
};

// The usage error when there is no host, or when PORT (1-65535), UNIT
// (0-255) or the register's address (0-65535) is out of range; numbers that
// aren't numbers take their defaults. With a serial port first, the second
// argument holds the line settings when it has a comma (19200,8E1: baud,
// data bits, parity N, E or O, stop bits; 9600,8N1 when left out), and
// UNIT is 1-247.
result<testArgs> parseTestArgs(const std::vector<std::string>& args);

// Runs until the console interrupt, then returns success.
result<> testIndicator(const std::vector<std::string>& args);

// The reading loop, until ctx ends; each line goes to out.
void runIndicatorTest(const context& ctx, const testArgs& args,
                      const std::function<void(std::string_view)>& out);

}  // namespace kelvarn
