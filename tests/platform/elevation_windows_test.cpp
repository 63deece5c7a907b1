// The hand-over to an elevated copy, driven with KelvarnScales.exe itself.
// Wine starts a "runas" program without asking and keeps the caller's
// environment: what it shows is the exit code coming back, the copy's own
// working folder, and the settings the pipe carries winning over the
// inherited ones.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "cli/commands.h"
#include "platform/elevation.h"
#include "platform/elevation_windows.h"
#include "platform/process.h"
#include "support/support.h"

namespace kelvarn::platform {
namespace {

using test::scopedEnv;
using test::tempFolder;

const std::string truckProfile =
    R"({"format":"kelvarn-scale-profile","key":"Truck-Scale","name":"Truck scale",)"
    R"("config":{"weight":{"fn":3,"address":0,"type":"int32"}}})";

// KelvarnScales.exe, built beside the tests' folder.
std::string agentExe() {
    auto self = executablePath();
    if (!self) return {};
    return (std::filesystem::path(*self).parent_path().parent_path() / "KelvarnScales.exe").string();
}

class elevatedCopy : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(exe)) GTEST_SKIP() << "KelvarnScales.exe not built at " << exe;
    }
    // The settings as this process has them, with ProgramData in place.
    std::vector<setting> settingsWith(const std::string& programData) {
        auto settings = settingsToHandOver();
        for (auto& s : settings)
            if (s.name == "ProgramData") s.value = programData;
        return settings;
    }
    std::filesystem::path stored(const tempFolder& data) {
        return data.path() / "Kelvarn Scales" / "profiles" / "truck-scale.kvscale";
    }
    std::string exe = agentExe();
};

TEST_F(elevatedCopy, ItsExitCodeReachesTheCaller) {
    tempFolder data;
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"version"}, 0},
        {{"addprofile"}, 1},
        {{"no-such-word"}, 2},
    };
    for (const auto& [args, code] : cases) {
        auto ended = startElevatedCopy(exe, args, settingsWith(data.str()));
        ASSERT_TRUE(ended) << ended.error().message();
        EXPECT_EQ(*ended, code) << args[0];
    }
}

TEST_F(elevatedCopy, TakesItsSettingsFromThePipeAndAddsAProfileTypedRelativeElsewhere) {
    tempFolder typedIn, inherited, handedOver;
    test::writeFile(typedIn.path() / "truck.kvscale", truckProfile);
    // Wine passes its environment on: the hand-over must win over it.
    scopedEnv programData("ProgramData", inherited.str());
    auto before = std::filesystem::current_path();
    std::filesystem::current_path(typedIn.path());

    // The copy works in its own folder, where the typed path means nothing.
    auto relative = startElevatedCopy(exe, {"addprofile", "truck.kvscale"}, settingsWith(handedOver.str()));
    auto whole = startElevatedCopy(exe, {"addprofile", absoluteProfilePath("truck.kvscale")},
                                   settingsWith(handedOver.str()));
    std::filesystem::current_path(before);

    ASSERT_TRUE(relative && whole);
    EXPECT_EQ(*relative, 1);
    EXPECT_EQ(*whole, 0);
    EXPECT_EQ(test::readFile(stored(handedOver)), truckProfile);
    EXPECT_FALSE(std::filesystem::exists(stored(inherited)));
}

TEST(TakeHandOver, LeavesAnOrdinaryCommandLineAsItCame) {
    auto line = takeHandOver({"pair", "ABCD-2345"});
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->elevatedCopy);
    EXPECT_EQ(line->args, (std::vector<std::string>{"pair", "ABCD-2345"}));
}

// A copy that can't have the caller's settings must not go on with others.
TEST(TakeHandOver, RefusesAHandOverWithoutItsSettings) {
    const std::string noPipe = std::string(handOverPrefix) + std::to_string(GetCurrentProcessId()) +
                               "-0123456789abcdef0123456789abcdef";
    for (const std::string& first :
         {noPipe, std::string(handOverPrefix) + "12-..\\..\\x", std::string(handOverPrefix)}) {
        auto line = takeHandOver({first, "version"});
        ASSERT_FALSE(line) << first;
        EXPECT_TRUE(line.error().message().ends_with("(run the command again from that window)") ||
                    line.error().message().ends_with("(run the command again)"))
            << line.error().message();
    }
}

}  // namespace
}  // namespace kelvarn::platform
