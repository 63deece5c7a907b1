/*
 * Enters a fresh network namespace and keeps the outcome in one static string for later callers to
 * read.
 */
#include "netns.h"

#include "support/netns_posix.h"

namespace kelvarn::bench {

namespace {

std::string& notInside() {
    static std::string why = "the namespace was never asked for";
    return why;
}

}  // namespace

std::string enterFreshNetns() {
    return notInside() = test::enterFreshNetns();
}

const std::string& whyNoFreshNetns() {
    return notInside();
}

}  // namespace kelvarn::bench
