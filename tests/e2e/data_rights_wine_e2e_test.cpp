// The data folder's rights as KelvarnScales.exe leaves them, run under
// wine. Wine keeps no security descriptors: the rights the program gives
// show up as the folders' mode bits, and a folder anyone may change is one
// whose bits let others write.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto wineBoot = std::chrono::seconds(60);
constexpr const char* profile =
    R"({"format":"kelvarn-scale-profile","key":"truck-scale","name":"Truck scale"})";

mode_t modeOf(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class windowsDataRights : public windowsE2eTest {
protected:
    fs::path folder() { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }

    std::string addProfile() {
        fs::path source = scratch.path() / "truck.kvscale";
        std::ofstream(source, std::ios::binary) << profile;
        std::string windowsSource = "Z:" + source.string();
        for (char& c : windowsSource)
            if (c == '/') c = '\\';
        auto p = startWindowsInFolders({"addprofile", windowsSource});
        EXPECT_EQ(p->wait(wineBoot), 0) << p->err();
        return p->out();
    }
};

TEST_F(windowsDataRights, theFoldersTheProgramMakesLeaveOthersOutUnderWine) {
    EXPECT_TRUE(addProfile().starts_with("Added the profile"));
    for (const fs::path& made : {folder(), folder() / "profiles"})
        EXPECT_EQ(modeOf(made) & 0007, 0u) << made << " " << std::oct << modeOf(made);
}

// Someone made the folder first and let everyone write there.
TEST_F(windowsDataRights, aFolderEveryoneMayChangeIsResetBeforeUseUnderWine) {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::all);
    EXPECT_TRUE(addProfile().starts_with("Added the profile"));
    EXPECT_EQ(modeOf(folder()) & 0002, 0u) << std::oct << modeOf(folder());
    EXPECT_TRUE(fs::exists(folder() / "profiles" / "truck-scale.kvscale"));
}

}  // namespace
}  // namespace kelvarn::e2e
