// The sweep of a network search: which addresses accept a TCP connection on
// a port, tried many at once with a short time-out each. Nothing is ever
// written on a connection; each one is closed as soon as it opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace kelvarn {

// Connection attempts under way at once, and how long each may take: a full
// list of 1,021 silent addresses costs about 11 waves of 500 ms. Addresses
// must be IP literals.
inline constexpr int sweepWorkers = 96;
inline constexpr auto sweepTimeout = std::chrono::milliseconds(500);

// The addresses that accepted a connection on the port, in the order they
// answered. Addresses are tried in list order as attempts end; once `cancel`
// ends no more are started, and those under way finish (within 500 ms).
std::vector<std::string> sweep(const context& cancel, const std::vector<std::string>& addresses,
                               std::int64_t port);

}  // namespace kelvarn
