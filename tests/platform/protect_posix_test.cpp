/*
 * Checks the permission bits of what the program creates on POSIX: files from writeNewFile with
 * each kind of access, and the log with its folder. Each is made in a temporary folder and its
 * mode read back with stat.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// Set as the file is made, whatever the umask lets through.
TEST(WriteNewFile, GivesEachFileTheRightsAskedFor) {
    test::tempFolder root;
    // With no umask the bits found are the ones the code asked for; under the usual 022, a file
    // made 0666 would pass for 0644.
    mode_t umaskBefore = ::umask(0);
    const std::pair<platform::fileAccess, mode_t> cases[] = {
        {platform::fileAccess::ownerOnly, 0600},
        {platform::fileAccess::othersRead, 0644},
    };
    int n = 0;
    for (const auto& [access, mode] : cases) {
        // Each case gets a name of its own, so its file is really created and doesn't keep an
        // earlier mode.
        auto path = root.path() / ("saved" + std::to_string(n++) + ".json");
        ASSERT_TRUE(platform::writeNewFile(path.string(), "{}", access));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
    ::umask(umaskBefore);
}

TEST(LogPermissions, FolderAndFileAreOwnerOnly) {
    test::tempFolder root;
    test::scopedEnv data("ProgramData", root.str());
    setLogToConsole(false);
    // This one line makes both the folder and the file.
    logLine("x");
    setLogToConsole(true);
    struct stat st{};
    ASSERT_EQ(::stat((root.path() / "Kelvarn Scales").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root.path() / "Kelvarn Scales" / "agent.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvarn
