// The benchmark process in a network namespace of its own, made at start-up
// when running as root, so the programs it starts see a private loopback and
// can reach nothing else.
#pragma once

#include <string>

namespace kelvarn::bench {

// Unshares the network namespace and brings its loopback up. Must run before
// any thread starts: the change reaches only the calling thread and the
// threads it makes afterwards. Returns why not, or "" once inside.
std::string enterFreshNetns();

// "" when the process is in its fresh namespace, otherwise why it isn't.
const std::string& whyNoFreshNetns();

}  // namespace kelvarn::bench
