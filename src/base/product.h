// The product's fixed names.
#pragma once

#include <string_view>

namespace kelvarn {

inline constexpr std::string_view displayName = "Kelvarn Scales";
inline constexpr std::string_view productVersion = KELVARN_VERSION;
inline constexpr std::string_view serviceName = "KelvarnScales";

}  // namespace kelvarn
