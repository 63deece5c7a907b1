// The "test" command: reads a block of registers from an indicator twice a
// second and prints them until the console interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

struct testArgs {
    std::string Host;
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
// aren't numbers take their defaults.
result<testArgs> parseTestArgs(const std::vector<std::string>& args);

// Runs until the console interrupt, then returns success.
result<> testIndicator(const std::vector<std::string>& args);

// The reading loop, until ctx ends; each line goes to out.
void runIndicatorTest(const context& ctx, const testArgs& args,
                      const std::function<void(std::string_view)>& out);

}  // namespace kelvarn
