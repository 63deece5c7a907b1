#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

TEST(ProtectFile, LeavesTheFileToItsOwnerAlone) {
    test::tempFolder root;
    auto path = root.path() / "agent.json";
    test::writeFile(path, "{}");
    ::chmod(path.c_str(), 0666);
    platform::protectFile(path.string());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogPermissions, FolderAndFileAreOwnerOnly) {
    test::tempFolder root;
    test::scopedEnv data("ProgramData", root.str());
    setLogToConsole(false);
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
