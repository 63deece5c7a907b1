/*
 * Pairs with a test back end and checks what is sent, what the state file then holds and what a
 * failed pairing leaves alone. The fixture registers two codes, moves ProgramData to a temporary
 * folder and points the RPC base URL at the back end. pair sends the code there and saves the
 * answer, and loadState reads the saved file back. The base URL is held outside the fixture and
 * loadState replaces it with a saved address, so it is set anew before each test pairs. The last
 * test changes the data folder between the request and the save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/pairing.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/support.h"
#include "test_backend.h"

namespace kelvarn {
namespace {

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "token-one", "North Yard", "Gate 2", "Weigh PC"});
        backend.addPairing("WXYZ-9876", {"agent-2", "token-two", "South Yard", "", "Weigh PC"});
        setRpcBaseUrl(backend.url());
    }
    test::testBackend backend;
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    // Unset, so an address in the environment of whoever runs the tests doesn't end up in the
    // saved state.
    test::scopedEnv url{"KELVARN_URL", std::nullopt};
};

TEST_F(Pairing, SendsTheNormalisedCodeAndSavesTheIdentity) {
    auto paired = pair(" abcd2345 ");
    ASSERT_TRUE(paired) << paired.error().message();
    // pair succeeds once the back end's answer is good; saved is a result of its own, since
    // writing the file can still fail.
    ASSERT_TRUE(paired->saved) << paired->saved.error().message();
    const savedState& s = paired->state;
    EXPECT_EQ(s.AgentID, "agent-1");
    EXPECT_EQ(s.Token, "token-one");
    EXPECT_EQ(s.Yard, "North Yard");
    EXPECT_EQ(s.Site, "Gate 2");
    EXPECT_EQ(s.URL, "") << "paired without KELVARN_URL: no address is kept";
    // A time to the second is 19 characters, as in 2024-03-05T14:07:09, and a zone adds at least
    // one. A point would mean fractions of a second.
    EXPECT_EQ(s.PairedAt.size() >= 20 && s.PairedAt.find('.') == std::string::npos, true)
        << s.PairedAt;

    auto calls = backend.calls("scale_agent_pair");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params["p_code"], "ABCD-2345");
    EXPECT_EQ(calls[0].params["p_computer"], platform::hostName());
    EXPECT_EQ(calls[0].params["p_version"], "1.7.0");

    struct stat st{};
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it. The mask drops the bits
    // for the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = loadState();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Token, "token-one");
}

TEST_F(Pairing, KeepsTheBackEndNamedByKelvarnUrl) {
    test::scopedEnv named("KELVARN_URL", backend.url());
    auto paired = pair("abcd-2345");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->state.URL, backend.url());
    EXPECT_NE(test::readFile(statePath()).find("\"url\": \"" + backend.url() + "\""),
              std::string::npos);
}

TEST_F(Pairing, ARefusedCodeLeavesTheSavedPairingAlone) {
    ASSERT_TRUE(pair("ABCD-2345"));
    std::string before = test::readFile(statePath());
    auto refused = pair("NOPE-0000");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that pairing code isn't valid or has expired");
    EXPECT_EQ(test::readFile(statePath()), before);

    ASSERT_TRUE(pair("wxyz9876"));
    auto loaded = loadState();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->AgentID, "agent-2");
    // The new pairing replaces the file whole; the old token must not linger in it.
    EXPECT_EQ(test::readFile(statePath()).find("token-one"), std::string::npos);
}

// A 900 k-character yard, or a 100 k-character KELVARN_URL that still
// reaches the back end (its "/." steps come out of the path), would leave
// a pairing the agent refuses to load in place of the one that works.
TEST_F(Pairing, APairingTooLargeToLoadIsRefusedAndTheSavedOneKept) {
    ASSERT_TRUE(pair("ABCD-2345"));
    const std::string before = test::readFile(statePath());
    backend.addPairing("LONG-0001", {"agent-3", "token-three", std::string(900000, 'y'), "", "Weigh PC"});
    std::string longUrl = backend.url();
    while (longUrl.size() < 100000) longUrl += "/.";
    struct largeCase {
        const char* code;
        std::optional<std::string> url;
        std::string named;
    };
    const std::vector<largeCase> cases = {
        {"LONG-0001", std::nullopt, "the yard's name from Kelvarn"},
        {"WXYZ-9876", longUrl, "the back-end address in KELVARN_URL"},
    };
    for (const auto& c : cases) {
        test::scopedEnv named("KELVARN_URL", c.url);
        // pair calls the base URL, while the address it would save comes from KELVARN_URL, so both
        // have to be set.
        setRpcBaseUrl(c.url.value_or(backend.url()));
        size_t calls = backend.callCount("scale_agent_pair");
        auto paired = pair(c.code);
        // The yard's name is known only from the answer, so the refusal comes after the call and
        // before the save.
        EXPECT_EQ(backend.callCount("scale_agent_pair"), calls + 1) << c.code << " reached the back end";
        ASSERT_FALSE(paired) << c.code;
        EXPECT_TRUE(paired.error().message().starts_with("this pairing can't be saved: " + c.named))
            << paired.error().message();
        EXPECT_EQ(test::readFile(statePath()), before) << c.code;
    }
    ASSERT_TRUE(loadState());
}

TEST_F(Pairing, ASavedUrlWinsOverKelvarnUrl) {
    test::scopedEnv other("KELVARN_URL", "http://127.0.0.1:9");
    savedState state{"agent-1", "token-one", "", "North Yard", "", "", backend.url() + "/"};
    ASSERT_TRUE(saveState(state));
    setRpcBaseUrl("http://127.0.0.1:9");
    ASSERT_TRUE(loadState());
    // loadState sets the base URL as a side effect. The slash at the end shows that the address is
    // taken as saved, without tidying.
    EXPECT_EQ(rpcBaseUrl(), backend.url() + "/");
}

TEST_F(Pairing, AnAnswerWithoutATokenPairsNothing) {
    backend.setOverride("scale_agent_pair", test::cannedAnswer::fixed(200, R"({"agent_id":"a"})"));
    auto paired = pair("ABCD-2345");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message(), "Kelvarn answered without a token (ask for a new pairing code)");
    EXPECT_FALSE(std::filesystem::exists(statePath()));
}

// The data folder as it stands while the back end answers: a link put in
// place of the missing folder, or of the folder itself, is never written
// through. What the commands do: check the folder, then pair.
TEST(PairingFolder, IsCheckedWhereTheIdentityIsWritten) {
    namespace fs = std::filesystem;
    enum class meanwhile { linkWhereMissing, folderSwappedForLink };
    for (meanwhile what : {meanwhile::linkWhereMissing, meanwhile::folderSwappedForLink}) {
        test::tempFolder root;
        fs::path folder = root.path() / "Kelvarn Scales", elsewhere = root.path() / "elsewhere";
        fs::create_directory(elsewhere);
        test::backendOptions options;
        // Runs while the back end answers, which is after checkDataDir and before pair saves. The
        // lambda refers to folder, elsewhere and what, so they are declared ahead of the back end
        // that calls it.
        options.answered = [&](const test::recordedCall& call, int, const std::string&) {
            if (call.function != test::pairFunction) return;
            std::error_code ec;
            // A link can only be made where nothing stands. Without this removal the expected
            // result is a real folder, so it has to exist by the time of the answer; making the
            // link then fails and ec takes the error.
            if (what == meanwhile::folderSwappedForLink) fs::remove_all(folder, ec);
            fs::create_directory_symlink(elsewhere, folder, ec);
        };
        test::testBackend backend(options);
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "token-one", "North Yard", "Gate 2", "Weigh PC"});
        setRpcBaseUrl(backend.url());
        test::scopedEnv data{"ProgramData", root.str()};

        ASSERT_TRUE(checkDataDir());
        auto paired = pair("ABCD-2345");
        ASSERT_TRUE(paired) << paired.error().message();
        EXPECT_FALSE(fs::exists(elsewhere / "agent.json")) << "written through a link";
        if (what == meanwhile::linkWhereMissing) {
            EXPECT_TRUE(paired->saved) << paired->saved.error().message();
            EXPECT_FALSE(fs::is_symlink(folder));
            EXPECT_TRUE(fs::exists(folder / "agent.json"));
        } else {
            // Pairing itself still succeeds; only the save is refused.
            ASSERT_FALSE(paired->saved);
            EXPECT_NE(paired->saved.error().message().find("is a link or a file"), std::string::npos)
                << paired->saved.error().message();
        }
    }
}

}  // namespace
}  // namespace kelvarn
