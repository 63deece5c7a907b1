// The command line of the modbus-sim program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kelvarn::test {

struct registerValues {
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;
};

struct simOptions {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;
    std::vector<registerValues> holding;
    std::vector<registerValues> input;
    // A truck driving on and off: its weight in tenths of a kilogram as a
    // 32-bit integer, high word first, at this holding register.
    std::optional<std::uint16_t> truck;
    // Read Device Identification's basic objects; none given: function 43
    // is refused.
    std::string vendor;
    std::string product;
    std::string revision;
    // Only this unit is answered.
    std::optional<std::uint8_t> unit;
    bool help = false;
};

inline constexpr std::string_view simUsage =
    "usage: modbus-sim [--listen ADDR] [--port N] [--holding ADDR=V,V,...] [--input ADDR=V,...]\n"
    "                  [--vendor TEXT] [--product TEXT] [--revision TEXT] [--unit N]\n"
    "Serves Modbus TCP register reads (functions 3 and 4) and device identification\n"
    "(function 43) until SIGINT or SIGTERM.\n"
    "  --listen ADDR   IP address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 0: a free one, printed when ready)\n"
    "  --holding A=V,...  holding registers from zero-based address A\n"
    "  --input A=V,...    input registers from zero-based address A\n"
    "  --truck A       a truck driving on and off: its weight in 0.1 kg as int32 at A, A+1\n"
    "  --vendor TEXT, --product TEXT, --revision TEXT\n"
    "                  what device identification reports (default: not supported)\n"
    "  --unit N        answer only unit ID N (default: every unit)\n"
    "Values are 0 to 65535, or -32768 to -1 for their 16-bit two's complement.\n"
    "--holding and --input may be given more than once.\n";

// `args` without the program name; options as "--name value" or "--name=value".
result<simOptions> parseSimArgs(std::span<const std::string_view> args);

// "ADDR=V,V,..." as given to --holding and --input.
result<registerValues> parseRegisterValues(std::string_view text);

}  // namespace kelvarn::test
