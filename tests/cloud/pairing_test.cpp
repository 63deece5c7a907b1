/*
 * Checks the form of pairing codes, the state file and the size limit that pairing and loading
 * share, without a back end. saveState and loadState work on a real file, since the fixture moves
 * ProgramData to a temporary folder; checkLoadable judges a state before anything is written.
 * saveState itself writes what loadState then refuses, such as an empty token or a file over the
 * limit, and the tests use that to put such files in place. Expected messages and the file's
 * layout are spelled out, so a change of either shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/pairing.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// Only eight characters without a hyphen get one, after the fourth. Seven, nine, or eight with a
// hyphen already, like "ab-cd234", are just trimmed and upper-cased.
TEST(NormalizeCode, TrimsUpperCasesAndHyphenatesEightCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {" abcd2345 ", "ABCD-2345"}, {"abcd-2345", "ABCD-2345"}, {"abc2345", "ABC2345"},
        {"abcd23456", "ABCD23456"},  {"ab-cd234", "AB-CD234"},   {"", ""},
        {"\tq1w2e3r4\n", "Q1W2-E3R4"},
    };
    for (const auto& [typed, sent] : cases) EXPECT_EQ(normalizeCode(typed), sent) << typed;
}

class SavedState : public ::testing::Test {
protected:
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    // The members in order: agent id, token, name, yard, site, time of pairing and URL. The yard
    // has angle brackets to bring out the escapes in the file.
    savedState state{"agent-1", "tok", "Weigh PC", "North <Yard>", "", "2024-03-05T14:07:09+01:00",
                     ""};
};

TEST_F(SavedState, WritesTheFileInItsExactForm) {
    ASSERT_TRUE(saveState(state));
    EXPECT_EQ(test::readFile(statePath()),
              "{\n"
              "  \"agent_id\": \"agent-1\",\n"
              "  \"token\": \"tok\",\n"
              "  \"name\": \"Weigh PC\",\n"
              "  \"yard\": \"North \\u003cYard\\u003e\",\n"
              "  \"site\": \"\",\n"
              "  \"paired_at\": \"2024-03-05T14:07:09+01:00\"\n"
              "}");
    state.URL = "http://127.0.0.1:1";
    ASSERT_TRUE(saveState(state));
    EXPECT_TRUE(test::readFile(statePath()).ends_with(
        "\"paired_at\": \"2024-03-05T14:07:09+01:00\",\n  \"url\": \"http://127.0.0.1:1\"\n}"));
    // Nothing is left beside it.
    size_t files = 0;
    for ([[maybe_unused]] auto& entry :
         std::filesystem::directory_iterator(root.path() / "Kelvarn Scales"))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(SavedState, LoadsWhatWasSavedAndRefusesWhatCantBeUsed) {
    EXPECT_FALSE(loadState());  // no file yet
    ASSERT_TRUE(saveState(state));
    auto loaded = loadState();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(encodeJson(*loaded), encodeJson(state));

    state.Token = "";
    ASSERT_TRUE(saveState(state));
    ASSERT_FALSE(loadState());
    EXPECT_EQ(loadState().error().message(), "no token saved");

    test::writeFile(statePath(), "{\"token\": ");
    ASSERT_FALSE(loadState());
    EXPECT_EQ(loadState().error().message(), "unexpected end of JSON input");
}

TEST_F(SavedState, AFileFarLargerThanAPairingIsRefusedUnread) {
    ASSERT_TRUE(saveState(state));
    // Only the length changes: the file is filled up with zeros after its valid JSON. The message
    // names the limit, so the size alone decides.
    std::filesystem::resize_file(statePath(), 200ull * 1024 * 1024);
    auto loaded = loadState();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "can't read " + statePath() + ": it holds more than 65536 bytes");
}

// What pairing accepts to save is exactly what the loader takes back: a
// state whose file fills the bound loads, one byte more is refused before
// it is saved and would not load if it were.
TEST_F(SavedState, APairingIsLoadableExactlyUpToWhatTheLoaderReads) {
    const std::size_t bound = 65536;
    state.Yard = "";
    // With the yard empty the rest of the file has a fixed length, and each 'y' adds one byte
    // because it needs no escape. The file so comes to exactly 65536 bytes.
    state.Yard = std::string(bound - encodeJsonIndent(state, "  ").size(), 'y');
    ASSERT_TRUE(checkLoadable(state));
    ASSERT_TRUE(saveState(state));
    ASSERT_EQ(test::readFile(statePath()).size(), bound);
    auto loaded = loadState();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Yard, state.Yard);

    state.Yard += "y";
    auto refused = checkLoadable(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "this pairing can't be saved: the yard's name from Kelvarn makes agent.json 65537 "
              "bytes long, and the agent reads back at most 65536 (give it a shorter name in "
              "Kelvarn, then pair with a new code)");
    ASSERT_TRUE(saveState(state));
    EXPECT_FALSE(loadState());

    // This takes three bytes away, 65537 to 65534, so the size fits again and the missing token is
    // the one thing left to refuse.
    state.Token = "";
    EXPECT_EQ(checkLoadable(state).error().message(), "no token saved");
}

// The refusal names the text that takes the most room once written,
// escapes counted, and never shows the token.
TEST(CheckLoadable, NamesTheTextThatMakesThePairingTooLarge) {
    struct largeCase {
        const char* name;
        savedState state;
        std::string named;
    };
    const std::string large(70000, 'x');
    // 15000 characters become 90000 bytes, more than the 20000 of the yard beside them, so the
    // site is named.
    const std::string escaped(15000, '<');  // six bytes each in the file
    const std::vector<largeCase> cases = {
        {"agent id", {.AgentID = large, .Token = "t"}, "the agent id from Kelvarn makes"},
        {"token", {.Token = large}, "the token from Kelvarn makes"},
        {"name", {.Token = "t", .Name = large}, "the agent's name from Kelvarn makes"},
        {"site", {.Token = "t", .Yard = std::string(20000, 'y'), .Site = escaped},
         "the site's name from Kelvarn makes"},
        {"url", {.Token = "t", .Yard = "North Yard", .URL = "http://127.0.0.1:1/" + large},
         "the back-end address in KELVARN_URL makes"},
    };
    for (const auto& c : cases) {
        auto refused = checkLoadable(c.state);
        ASSERT_FALSE(refused) << c.name;
        const std::string& message = refused.error().message();
        EXPECT_TRUE(message.starts_with("this pairing can't be saved: " + c.named)) << message;
        // The large texts are made of x's except the site's, so a quoted value, the token above
        // all, would show here.
        EXPECT_EQ(message.find("xxxx"), std::string::npos) << c.name;
    }
}

TEST_F(SavedState, TheNextSaveRemovesTemporaryFilesThatSavesLeftBehind) {
    ASSERT_TRUE(saveState(state));
    std::filesystem::path folder = root.path() / "Kelvarn Scales";
    // The next save clears names that begin with agent.json and end in .tmp, numbered or not; .bak
    // stays.
    for (const char* name : {"agent.json.123-0.tmp", "agent.json.tmp", "agent.json.9-9.tmp"})
        test::writeFile(folder / name, R"({"token": "tok"})");
    test::writeFile(folder / "agent.json.bak", "kept");
    ASSERT_TRUE(saveState(state));
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"agent.json", "agent.json.bak"}));
}

TEST(SaveState, ReportsAFolderThatCantBeMade) {
    test::tempFolder root;
    // ProgramData is a plain file here, so no folder can be made under it.
    test::writeFile(root.path() / "blocked", "");
    test::scopedEnv data("ProgramData", (root.path() / "blocked").string());
    auto saved = saveState(savedState{.Token = "t"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("can't create the folder ")) << saved.error().message();
}

}  // namespace
}  // namespace kelvarn
