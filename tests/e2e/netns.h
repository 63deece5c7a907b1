// Whether this test process runs in a network namespace of its own, made at
// start-up when running as root.
#pragma once

namespace kelvarn::e2e {

// True when main moved the process into a fresh network namespace with its
// own loopback; every program a test starts shares it.
bool inFreshNetns();

// The skip reason of a test that needs that namespace.
inline constexpr const char* needsNetns = "needs root for a network namespace";

}  // namespace kelvarn::e2e
