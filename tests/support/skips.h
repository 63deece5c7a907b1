// How a test steps aside for something this machine lacks: a skip with the
// reason where a developer runs it, a failure naming what is missing under
// CI=true, where scripts/install-deps has put every tool in place and a
// skipped test would pass unseen. Both builds.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvarn::test {

// CI sets CI=true; a run there must use every tool a test names.
inline bool onCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Why the wine tests are left out of this run on purpose, or "" when they
// aren't: scripts/sanitize sets KELVARN_WINE_LEFT_OUT, since its builds are
// Linux-only, and says so once for the whole run.
inline std::string wineLeftOut() {
    const char* why = std::getenv("KELVARN_WINE_LEFT_OUT");
    return why ? std::string(why) : std::string();
}

}  // namespace kelvarn::test

// Skips the test because of `missing` (a text naming the tool or right and
// how to get it); under CI=true fails it instead. A statement in a test body
// or SetUp: it returns from there.
#define KELVARN_SKIP_WITHOUT(missing)                                              \
    do {                                                                            \
        if (::kelvarn::test::onCi()) FAIL() << "missing under CI=true: " << (missing); \
        GTEST_SKIP() << (missing);                                                  \
    } while (false)

// For a test of the Windows build under wine: a quiet skip when the run
// leaves wine out on purpose, else as KELVARN_SKIP_WITHOUT.
#define KELVARN_SKIP_WITHOUT_WINE(missing)                                          \
    do {                                                                            \
        if (std::string why = ::kelvarn::test::wineLeftOut(); !why.empty())          \
            GTEST_SKIP() << "wine tests left out of this run: " << why;              \
        KELVARN_SKIP_WITHOUT(missing);                                              \
    } while (false)
