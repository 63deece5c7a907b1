// First-time setup and pairing again from the menu, against the test back
// end in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/pairing.h"
#include "cli/menu.h"
#include "cli/status.h"
#include "platform/elevation.h"
#include "support/netns_posix.h"
#include "support/console_texts.h"
#include "support/skips.h"
#include "support/support.h"
#include "test_backend.h"

namespace kelvarn {
namespace {

using test::closingQuestion;
using test::codeQuestion;
using test::menuBanner;
using test::setupDone;

// Each test gets a data folder of its own and service operations that answer from the fields below
// without touching a real service. Pairing is tried inside withBackEnd, where the back end can be
// reached.
class SetupWithBackEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::isAdmin()) KELVARN_SKIP_WITHOUT("the menu needs administrator rights");
    }

    // The body runs with the back end on a thread in a fresh network namespace.
    void withBackEnd(const std::function<void(test::testBackend&)>& body) {
        // Set on the thread and read after the join, so no lock is needed. The skip is made out
        // here because inside the lambda it would only leave the lambda.
        std::string why;
        // A network namespace is entered by a single thread on Linux, so the rest of the test
        // process keeps its own network. The body has to run on this same thread for its requests
        // to reach the back end.
        std::thread([&] {
            if (why = test::enterFreshNetns(); !why.empty()) return;
            test::testBackend backend;
            ASSERT_TRUE(backend.ok()) << backend.startError();
            // The two pairings differ in the fourth field: the empty one must print as "South
            // Yard" without brackets.
            backend.addPairing("ABCD-2345", {"agent-1", "token-one", "North Yard", "Gate 2", "Weigh PC"});
            backend.addPairing("WXYZ-9876", {"agent-2", "token-two", "South Yard", "", "Scale PC"});
            setRpcBaseUrl(backend.url());
            body(backend);
        }).join();
        if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
    }

    // The operations read the fields when they are called, so a test may set serviceState or
    // installOutcome beforehand. Restart, removal and search succeed and do nothing.
    consoleActions actions() {
        return {
            .serviceState = [this]() -> result<std::string> { return serviceState; },
            .installService = [this] { ++installs; return installOutcome; },
            .restartService = [] { return result<>(); },
            .uninstallService = [] { return result<>(); },
            .findScales = [] { return result<>(); },
        };
    }

    // The exit code is 0 even after a refused code or a failed install; those show in the text
    // alone.
    std::string run(std::string typed) {
        test::typedAnswers answers(std::move(typed));
        testing::internal::CaptureStdout();
        EXPECT_EQ(interactive(actions()), 0);
        return testing::internal::GetCapturedStdout();
    }

    // Declared before data, which takes its path from it, and so destroyed after it.
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    test::scopedEnv url{"KELVARN_URL", std::nullopt};
    test::noProxyVariables direct;
    result<std::string> serviceState = "not installed";
    result<> installOutcome;
    int installs = 0;
};

TEST_F(SetupWithBackEnd, PairsAndInstallsAfterAnEmptyAnswerAsksAgain) {
    withBackEnd([&](test::testBackend& backend) {
        // The empty line brings the question again, " abcd2345 " is trimmed, upper-cased and given
        // its hyphen, and the last line answers the closing question.
        EXPECT_EQ(run("\n abcd2345 \n\n"),
                  menuBanner + codeQuestion + codeQuestion + "Pairing with Kelvarn...\n" +
                      "Paired with North Yard (Gate 2) as \"Weigh PC\".\n" + setupDone + closingQuestion);
        EXPECT_EQ(installs, 1);
        auto calls = backend.calls(test::pairFunction);
        // One call: the empty answer was never sent.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].params["p_code"], "ABCD-2345");
        auto saved = loadState();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->Token, "token-one");
    });
}

TEST_F(SetupWithBackEnd, ARefusedCodeInstallsNothing) {
    withBackEnd([&](test::testBackend&) {
        EXPECT_EQ(run("zzzz-0000\n"),
                  menuBanner + codeQuestion + "Pairing with Kelvarn...\n" +
                      "Problem: that pairing code isn't valid or has expired\n" + closingQuestion);
        EXPECT_EQ(installs, 0);
        EXPECT_FALSE(loadState());
    });
}

TEST_F(SetupWithBackEnd, AFailedInstallLeavesThePcPaired) {
    installOutcome = fail("can't install the service: access is denied");
    withBackEnd([&](test::testBackend&) {
        EXPECT_EQ(run("WXYZ-9876\n"),
                  menuBanner + codeQuestion + "Pairing with Kelvarn...\n" +
                      "Paired with South Yard as \"Scale PC\".\n" +
                      "Installing the Kelvarn Scales service...\n" +
                      "Problem: can't install the service: access is denied\n" + closingQuestion);
        // The pairing is stored before the install is tried, so a failure there doesn't cost the
        // pairing.
        auto saved = loadState();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->Yard, "South Yard");
    });
}

// The install command's setup: the code given, nothing asked.
TEST_F(SetupWithBackEnd, AGivenCodeIsUsedWithoutAQuestion) {
    withBackEnd([&](test::testBackend&) {
        // Input is empty, so a question would show in the output and not wait for someone to type.
        test::typedAnswers nothing("");
        testing::internal::CaptureStdout();
        auto outcome = setup("wxyz9876", false, actions());
        EXPECT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Pairing with Kelvarn...\nPaired with South Yard as \"Scale PC\".\n" + setupDone);
    });
}

// Choice 4 runs the whole setup: paired again, and the service installed again.
TEST_F(SetupWithBackEnd, PairingAgainFromTheMenuInstallsAgain) {
    // With the state saved below, a running service brings up the menu; "not installed" would
    // start the setup at once.
    serviceState = "running";
    withBackEnd([&](test::testBackend&) {
        ASSERT_TRUE(saveState({"agent-1", "tok", "Weigh PC", "North Yard", "Gate 2",
                               "2024-03-05T14:07:09+01:00", ""}));
        std::string out = run("4\nWXYZ-9876\n");
        // The match runs on into the next status block, which proves that the menu already shows
        // the new pairing.
        EXPECT_NE(out.find("\nChoose a number, or press Enter to close: " + codeQuestion +
                           "Pairing with Kelvarn...\nPaired with South Yard as \"Scale PC\".\n" +
                           setupDone + "\nPaired with South Yard as \"Scale PC\" (since "),
                  std::string::npos)
            << out;
        EXPECT_EQ(installs, 1);
        // After choice 4 the menu comes back and the end of input closes it, without the closing
        // question of a first setup.
        EXPECT_EQ(out.find(closingQuestion), std::string::npos);
    });
}

}  // namespace
}  // namespace kelvarn
