// KelvarnScales.exe's console output under wine, as a script or a pager
// receives it through a pipe: the UTF-8 bytes themselves, whatever code
// page the console has.
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

constexpr auto wineBoot = std::chrono::seconds(60);

using windowsConsoleOutput = windowsE2eTest;

TEST_F(windowsConsoleOutput, ANameBeyondAsciiReachesAPipeAsUtf8) {
    const std::string name = "Br\xC3\xBC" "ckenwaage \xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\x93 Tor 2";
    auto source = scratch.path() / "bridge.kvscale";
    std::ofstream(source, std::ios::binary)
        << R"({"format":"kelvarn-scale-profile","key":"bridge","name":")" << name
        << R"(","config":{"weight":{"fn":3,"address":0,"type":"int32"}}})";
    std::string windowsSource = "Z:" + source.string();
    for (char& c : windowsSource)
        if (c == '/') c = '\\';
    auto p = startWindowsInFolders({"addprofile", windowsSource});
    EXPECT_EQ(p->wait(wineBoot), 0) << p->err();
    EXPECT_EQ(p->out(), "Added the profile \"" + name + "\". Kelvarn will offer it within a minute.\n");
}

}  // namespace
}  // namespace kelvarn::e2e
