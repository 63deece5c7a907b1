// The support file from the Windows build under wine: the system from the
// registry, the data folder's owner and access list, the service's state
// read with a user's rights, written in the folder it was started in.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

using windowsSupportFile = windowsE2eTest;

std::string onWine(const fs::path& p) {
    std::string out = "Z:" + p.string();
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

TEST_F(windowsSupportFile, isWrittenInTheFolderItWasStartedInWithTheWindowsFacts) {
    fs::path data = scratch.path() / "ProgramData" / "Kelvarn Scales";
    fs::create_directories(data);
    std::ofstream(data / "agent.log", std::ios::binary) << "2027-01-03 04:00:00  a line under wine\r\n";
    fs::path here = scratch.path() / "desk";
    fs::create_directories(here);
    auto run = windowsCommand({});
    ASSERT_TRUE(run);
    envAdditions env = userEnv();
    std::string line;
    for (const char* name : {"ProgramData", "ProgramFiles"}) line += "set " + std::string(name) + "=" + env[name] + "&& ";
    line += "cd /d " + onWine(here) + "&& " + onWine(run->argv[1]) + " support";
    for (auto& [name, value] : run->env) env[name] = value;
    process p({run->argv[0], "cmd", "/c", line}, env);
    ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("Wrote the file for support: " + onWine(here) + "\\KelvarnScales-support-"),
              std::string::npos)
        << p.out();
    std::string file;
    for (const auto& entry : fs::directory_iterator(here)) file = slurp(entry.path());
    for (const char* part : {"\n== Version ==\nKelvarn Scales 1.7.0 (KelvarnScales.exe), ", "\nsystem: ",
                             "Windows", "\n== Data folder rights ==\n", ": folder, owner ", ", access O:",
                             "\n== Service ==\nstate: not installed\n", "\nthe agent isn't running\n",
                             "a line under wine", "\n== Left out for lack of rights ==\nnothing\n"})
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
}

}  // namespace
}  // namespace kelvarn::e2e
