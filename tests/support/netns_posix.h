// A network namespace of the caller's own, with only its loopback up, so the
// programs and sockets a test or benchmark makes can reach nothing else.
#pragma once

#include <string>

namespace kelvarn::test {

// Why a test that needs a fresh namespace is skipped when the process has none.
inline constexpr const char* needsNetns = "needs root for a network namespace";

// Moves the calling thread into a fresh network namespace and brings its
// loopback up; threads and programs it starts afterwards share it. "" once
// inside, else why not. A namespace whose loopback can't be raised would fail
// everything obscurely, so that ends the process with a line on stderr.
std::string enterFreshNetns();

// The same for a whole runner: called first in main, before any thread
// starts, and remembered for inFreshNetns and whyNoFreshNetns.
std::string enterFreshNetnsAtStart();

// Whether the process moved into its fresh namespace at start; every program
// it starts shares that namespace.
bool inFreshNetns();

// "" when it did, otherwise why it didn't.
const std::string& whyNoFreshNetns();

// Runs the ip tool with these space-separated arguments, in the calling
// thread's namespace: "" when it succeeded, else what it said.
std::string ipCommand(const std::string& args);

// A veth pair `name`0 / `name`1, both up, with `cidr` (10.77.0.1/24) on the
// first end and nothing on the other: connects to every other address of the
// network go unanswered, as no one answers ARP for them. "" or why not.
std::string silentVeth(const std::string& name, const std::string& cidr);

}  // namespace kelvarn::test
