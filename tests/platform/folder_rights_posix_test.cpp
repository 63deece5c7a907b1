// The data folder as another user may have left it: made before the agent,
// open to everyone, or with a link planted where the log goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/folders.h"
#include "platform/log.h"
#include "support/support.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

// The messages expected below spell this number out, so they have to change with it.
constexpr uid_t otherUser = 65534;

class dataFolderRights : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("needs root to make folders of another user");
        setLogToConsole(false);
    }
    void TearDown() override { setLogToConsole(true); }

    // The data folder, made now with the mode and owner given.
    fs::path makeFolder(mode_t mode, uid_t owner) {
        // A folder that is already there is no error, so a test can call this again to give the
        // same folder a new mode. The mode is set by chmod because the umask would take bits off
        // one given at creation.
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder;
    }
    // agent.log as a link to a file outside, owned by `owner`.
    void plantLogLink(uid_t owner) {
        test::writeFile(victim, "untouched\n");
        fs::create_symlink(victim, folder / "agent.log");
        // lchown changes the link's own owner; chown would follow it and give away victim.txt
        // instead.
        EXPECT_EQ(::lchown((folder / "agent.log").c_str(), owner, owner), 0);
    }
    mode_t modeOf(const fs::path& path) {
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        // The mask keeps the sticky bit, so a folder made 01777 must lose that too to compare
        // equal to 0700.
        return st.st_mode & 07777;
    }

    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    fs::path folder = root.path() / "Kelvarn Scales";
    fs::path victim = root.path() / "victim.txt";
};

TEST_F(dataFolderRights, AFolderOfOursThatOthersCanReadOrWriteIsTightened) {
    // Read by others is too much as well: the pairing's token is in it.
    for (mode_t loose : {0777, 0775, 01777, 0757, 0755, 0750}) {
        makeFolder(loose, 0);
        EXPECT_TRUE(checkDataDir());
        EXPECT_EQ(modeOf(folder), 0700u) << std::oct << loose;
    }
}

// Saved by an older copy or by hand: every user could read the token.
TEST_F(dataFolderRights, ItsFilesThatOthersCanReadAreTightenedToo) {
    makeFolder(0755, 0);
    const std::pair<const char*, mode_t> files[] = {
        {"agent.json", 0644}, {"scales.json", 0666}, {"agent.log", 0640},
        {"agent.log.1", 0604}, {"agent.json.12-0.tmp", 0644}, {"already.json", 0600},
    };
    for (const auto& [name, mode] : files) {
        test::writeFile(folder / name, "{}");
        ASSERT_EQ(::chmod((folder / name).c_str(), mode), 0);
    }
    fs::create_directory(folder / "profiles");
    ASSERT_EQ(::chmod((folder / "profiles").c_str(), 0755), 0);
    test::writeFile(victim, "untouched\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    fs::create_symlink(victim, folder / "link");

    EXPECT_TRUE(checkDataDir());
    EXPECT_EQ(modeOf(folder), 0700u);
    for (const auto& [name, mode] : files) EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    // Inside the owner-only folder: as the profiles are kept.
    EXPECT_EQ(modeOf(folder / "profiles"), 0755u);
    EXPECT_EQ(modeOf(victim), 0644u) << "a link is never followed";
}

TEST_F(dataFolderRights, AFolderOfAnotherUserIsRefusedAndLeftAlone) {
    makeFolder(0777, otherUser);
    plantLogLink(otherUser);
    auto checked = checkDataDir();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "the folder " + folder.string() +
                  " belongs to another user (uid 65534), who could change what the agent reads "
                  "and writes there (remove it, or make it root's own with chown root and chmod "
                  "700)");
    // The mode is as it was made, so the owner is judged before anything is tightened.
    EXPECT_EQ(modeOf(folder), 0777u);

    // logLine returns nothing to test, so the file behind the link shows whether it wrote.
    logLine("not for another user's folder");
    EXPECT_EQ(test::readFile(victim), "untouched\n");
}

TEST_F(dataFolderRights, AFilePlantedByAnotherUserIsRefusedEvenOnceTightened) {
    makeFolder(0777, 0);
    plantLogLink(otherUser);
    auto checked = checkDataDir();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("the file " + (folder / "agent.log").string() +
                                             " belongs to another user (uid 65534)"),
              std::string::npos)
        << checked.error().message();
    // The folder is root's own, so it was tightened although the check then failed over the file
    // in it.
    EXPECT_EQ(modeOf(folder), 0700u);

    logLine("not through a planted link");
    EXPECT_EQ(test::readFile(victim), "untouched\n");
    // This call starts from a folder that is already 0700, so the files in it must be looked at
    // even when the mode needs no change.
    EXPECT_FALSE(checkDataDir()) << "refused again on the next start";
}

TEST_F(dataFolderRights, TheLogIsNeverWrittenThroughALink) {
    makeFolder(0700, 0);
    plantLogLink(0);  // even a link of root's own
    logLine("not through a link");
    EXPECT_EQ(test::readFile(victim), "untouched\n");
    // The link is still in place: the line was dropped, not written to a new file put there
    // instead.
    EXPECT_TRUE(fs::is_symlink(folder / "agent.log"));
}

TEST_F(dataFolderRights, ALinkInTheFolderPlaceIsRefused) {
    fs::create_directory(root.path() / "elsewhere");
    // The target is an ordinary folder of root's own, so a check that followed the link would find
    // nothing to refuse.
    fs::create_directory_symlink(root.path() / "elsewhere", folder);
    auto checked = checkDataDir();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("is a link or a file"), std::string::npos);
    logLine("not into the linked folder");
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere" / "agent.log"));
}

// Made before it is checked, so that what is checked is what is written
// into later.
TEST_F(dataFolderRights, AMissingFolderIsMadeOwnerOnlyAndThenChecked) {
    EXPECT_TRUE(checkDataDir());
    EXPECT_EQ(modeOf(folder), 0700u);
    fs::remove(folder);
    logLine("first line");
    EXPECT_EQ(modeOf(folder), 0700u);
}

}  // namespace
}  // namespace kelvarn
