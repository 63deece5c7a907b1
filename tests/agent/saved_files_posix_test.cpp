// The saved pairing and scale list on Linux: what stands in their place
// (a pipe, a device) is told at once, and saves killed at any moment leave
// no temporary file behind once the next save has run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cloud/cloud.h"
#include "cloud/pairing.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

class SavedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        setLogToConsole(false);
        fs::create_directories(folder);
    }
    void TearDown() override { setLogToConsole(true); }

    // Names in the data folder that end in ".tmp".
    std::vector<std::string> temporaryFiles() {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().ends_with(".tmp"))
                names.push_back(entry.path().filename().string());
        return names;
    }

    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    fs::path folder = root.path() / "Kelvarn Scales";
    savedState state{"agent-1", "secret-token", "Weigh PC", "North Yard", "", "", ""};
};

TEST_F(SavedFiles, APipeOrADeviceInPlaceOfTheSavedFilesIsToldAtOnce) {
    for (const std::string& saved : {statePath(), cachedConfigPath()}) {
        for (bool pipe : {true, false}) {
            SCOPED_TRACE(saved + (pipe ? " as a pipe" : " as a link to /dev/zero"));
            fs::remove(saved);
            if (pipe)
                ASSERT_EQ(::mkfifo(saved.c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", saved);
            std::string why = "can't read " + saved + ": it isn't an ordinary file";
            if (saved == statePath()) {
                auto loaded = loadState();
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().message(), why);
            } else {
                scaleList list;
                auto read = readCachedConfig(list);
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().message(), why);
            }
        }
    }
}

TEST_F(SavedFiles, AnUnusableSavedListIsToldWithTheBackEndsFailure) {
    std::string before = rpcBaseUrl();
    setRpcBaseUrl("http://127.0.0.1:9");
    ASSERT_EQ(::mkfifo(cachedConfigPath().c_str(), 0600), 0);
    agent a(state);
    auto loaded = a.loadConfig(context());
    setRpcBaseUrl(before);
    ASSERT_FALSE(loaded);
    const std::string tail = ", and the scale list saved last time can't be used: can't read " +
                             cachedConfigPath() + ": it isn't an ordinary file";
    EXPECT_TRUE(loaded.error().message().starts_with("can't reach Kelvarn: "))
        << loaded.error().message();
    EXPECT_TRUE(loaded.error().message().ends_with(tail)) << loaded.error().message();

    // With nothing saved there is only the back end's failure.
    fs::remove(cachedConfigPath());
    setRpcBaseUrl("http://127.0.0.1:9");
    auto none = a.loadConfig(context());
    setRpcBaseUrl(before);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message().find("saved last time"), std::string::npos)
        << none.error().message();
}

// Children save over and over and are killed at random moments, many of
// them halfway through a save; then one save runs to the end.
TEST_F(SavedFiles, SavesKilledAtRandomLeaveNoTemporaryFileAfterTheNextSave) {
    scaleList list{.Rev = "r1"};
    list.Scales.push_back(scaleDef{.ID = "s1", .Name = "Bridge", .Host = "10.0.0.5", .Port = 502});
    ASSERT_TRUE(saveState(state));
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> micros(0, 3000);
    int cutShort = 0;  // kills that left a temporary file
    for (int i = 0; i < 300; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)saveState(state);
                saveCachedConfig(list);
            }
        }
        ::usleep(useconds_t(micros(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!temporaryFiles().empty()) ++cutShort;
    }
    RecordProperty("saves cut short", cutShort);
    ASSERT_GT(cutShort, 0) << "no kill landed inside a save";

    ASSERT_TRUE(saveState(state));
    saveCachedConfig(list);
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    auto loaded = loadState();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Token, "secret-token");
    scaleList back;
    EXPECT_TRUE(readCachedConfig(back));
}

}  // namespace
}  // namespace kelvarn
