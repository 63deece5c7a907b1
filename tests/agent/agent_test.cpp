/*
 * Checks how the list of scales is cached on disk, by saving and reading it through the agent's
 * own functions. Each test has a temporary folder as ProgramData, so the cache path leads into it
 * and tests don't see each other's files. The cases cover the exact text, leftovers of interrupted
 * saves, and files too large, broken or missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/agent.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

class CachedConfig : public ::testing::Test {
protected:
    test::tempFolder root;
    // Takes its value from root, so it must stay declared after it.
    test::scopedEnv data{"ProgramData", root.str()};
};

TEST_F(CachedConfig, SavesCompactAndReadsBack) {
    scaleList list;
    list.Rev = "r7";
    list.Scales.push_back(scaleDef{.ID = "s1", .Name = "Bridge <1>", .Host = "10.0.0.5", .Port = 502});
    saveCachedConfig(list);
    std::string saved = test::readFile(cachedConfigPath());
    // Pins the order of the keys, the lack of spaces and the escaped angle brackets.
    EXPECT_TRUE(saved.starts_with(R"({"rev":"r7","scales":[{"id":"s1","name":"Bridge \u003c1\u003e",)"))
        << saved;
    EXPECT_EQ(saved.find('\n'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cachedConfigPath() + ".tmp"));

    scaleList back;
    ASSERT_TRUE(readCachedConfig(back));
    // Comparing the encoded text covers every encoded field at once.
    EXPECT_EQ(encodeJson(back), encodeJson(list));
}

TEST_F(CachedConfig, ALeftoverTemporaryFileDoesNotBlockTheNextSave) {
    saveCachedConfig(scaleList{.Rev = "old"});
    test::writeFile(cachedConfigPath() + ".tmp", "half a list");
    saveCachedConfig(scaleList{.Rev = "new"});
    scaleList back;
    ASSERT_TRUE(readCachedConfig(back));
    EXPECT_EQ(back.Rev, "new");
}

TEST_F(CachedConfig, AFileFarLargerThanAListIsRefusedUnreadWithTheReason) {
    saveCachedConfig(scaleList{.Rev = "r1"});
    // Extends the valid file to 2 GiB, so its size alone is the reason to refuse it.
    std::filesystem::resize_file(cachedConfigPath(), 2ull * 1024 * 1024 * 1024);
    scaleList back;
    auto read = readCachedConfig(back);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "can't read " + cachedConfigPath() + ": it holds more than " +
                                          std::to_string(maxCachedConfigBytes) + " bytes");
}

TEST_F(CachedConfig, LeftoversOfCutShortSavesAreRemovedBySavesAndOnRequest) {
    std::filesystem::path folder = root.path() / "Kelvarn Scales";
    std::filesystem::create_directories(folder);
    test::writeFile(folder / "scales.json.tmp", "half");
    // Leftover names come with and without a number, and one save must clear both.
    test::writeFile(folder / "scales.json.7.tmp", "half");
    saveCachedConfig(scaleList{.Rev = "r1"});
    EXPECT_FALSE(std::filesystem::exists(folder / "scales.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder / "scales.json.7.tmp"));
    test::writeFile(folder / "scales.json.tmp", "half");
    removeCachedConfigLeftovers();
    EXPECT_FALSE(std::filesystem::exists(folder / "scales.json.tmp"));
    EXPECT_TRUE(std::filesystem::exists(cachedConfigPath()));
}

TEST_F(CachedConfig, ABrokenOrMissingFileReadsAsNone) {
    scaleList back;
    EXPECT_FALSE(readCachedConfig(back));
    std::filesystem::create_directories(root.path() / "Kelvarn Scales");
    // Well-formed JSON, but the port is a string where a number belongs.
    test::writeFile(cachedConfigPath(), R"({"rev":"x","scales":[{"port":"502"}]})");
    EXPECT_FALSE(readCachedConfig(back));
}

}  // namespace
}  // namespace kelvarn
