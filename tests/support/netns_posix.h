// A network namespace of the caller's own, with only its loopback up, so the
// programs and sockets a test or benchmark makes can reach nothing else.
#pragma once

#include <string>

namespace kelvarn::test {

// Moves the calling thread into a fresh network namespace and brings its
// loopback up; threads and programs it starts afterwards share it. "" once
// inside, else why not. A namespace whose loopback can't be raised would fail
// everything obscurely, so that ends the process with a line on stderr.
std::string enterFreshNetns();

}  // namespace kelvarn::test
