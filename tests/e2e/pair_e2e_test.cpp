// Pairing from the console: the built program against the test back end.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "support/netns_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

constexpr auto quick = std::chrono::seconds(10);
constexpr auto wineBoot = std::chrono::seconds(60);

// The agent.json the command must write, but for its pairing time.
std::regex savedFile(const std::string& url) {
    // Callers use regex_match, so the whole file has to fit: the order of the fields, the indent,
    // and no line feed after the closing brace. The time may end in Z or in an offset such as
    // +02:00.
    return std::regex("\\{\n"
                      "  \"agent_id\": \"agent-1\",\n"
                      "  \"token\": \"s3cret-token\",\n"
                      "  \"name\": \"Weigh PC\",\n"
                      "  \"yard\": \"North Yard\",\n"
                      "  \"site\": \"Gate 2\",\n"
                      "  \"paired_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\",\n"
                      "  \"url\": \"" + url + "\"\n"
                      "\\}");
}

// Gives the Linux and the Windows fixture the same back end and code. The base depends on the
// template parameter, so its members need this-> to be found.
template <class Base>
class pairingTest : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        // A skip inside Base::SetUp returns from that function alone; without this check the
        // set-up would carry on for a skipped test.
        if (this->IsSkipped()) return;
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("pairing asks for administrator rights: run as root");
        ASSERT_TRUE(backend.ok()) << backend.startError();
        // The values are the agent's id, its token, the yard, the site and the PC's name, the same
        // ones savedFile expects.
        backend.addPairing("ABCD-2345", {"agent-1", "s3cret-token", "North Yard", "Gate 2", "Weigh PC"});
    }
    std::filesystem::path agentJson() {
        return this->scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.json";
    }
    // GoogleTest builds a new fixture object for each test, so added codes, overrides and recorded
    // calls don't carry over to the next one.
    test::testBackend backend;
};

using pairCommand = pairingTest<e2eTest>;

TEST_F(pairCommand, pairsSavesTheIdentityAndShowsTheYard) {
    // Typed in lower case and without the hyphen; the last check shows that the back end received
    // it as ABCD-2345.
    auto p = start({"pair", "abcd2345"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(p->wait(quick), 0);
    EXPECT_EQ(p->out(), "Paired with North Yard (Gate 2).\n");
    EXPECT_EQ(p->err(), "");
    std::string saved = slurp(agentJson());
    EXPECT_TRUE(std::regex_match(saved, savedFile(backend.url()))) << saved;
    struct stat st{};
    ASSERT_EQ(::stat(agentJson().c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the token, so its owner alone may read and
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The token appears nowhere but in the file.
    EXPECT_EQ(p->out().find("s3cret"), std::string::npos);
    auto log = agentJson().parent_path() / "agent.log";
    if (std::filesystem::exists(log)) {
        EXPECT_EQ(slurp(log).find("s3cret"), std::string::npos);
    }
    auto calls = backend.calls("scale_agent_pair");
    // Stops the test here if there is no call, since the next line reads the first element.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params["p_code"], "ABCD-2345");
}

TEST_F(pairCommand, aRefusedCodeIsAProblemAndLeavesThePairingAlone) {
    // The first pairing supplies the file to compare with. Its paired_at is part of the
    // comparison, so a rewrite of the same identity at a later second would show as well.
    ASSERT_EQ(start({"pair", "ABCD-2345"}, {{"KELVARN_URL", backend.url()}})->wait(quick), 0);
    std::string before = slurp(agentJson());
    auto p = start({"pair", "zzzz-0000"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Problem: that pairing code isn't valid or has expired\n");
    EXPECT_EQ(slurp(agentJson()), before);
}

TEST_F(pairCommand, problemsWithoutACodeOrABackEnd) {
    auto none = start({"pair"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(none->wait(quick), 1);
    EXPECT_EQ(none->out(), "Problem: give the pairing code, for example: KelvarnScales pair ABCD-2345\n");

    // The code is a valid one and the port has no listener, so the connection is what fails, and
    // no agent.json may appear.
    auto down = start({"pair", "ABCD-2345"},
                      {{"KELVARN_URL", "http://127.0.0.1:" + std::to_string(closedLoopbackPort())}});
    EXPECT_EQ(down->wait(quick), 1);
    EXPECT_EQ(down->out(), "Problem: can't reach Kelvarn: connection refused\n");
    EXPECT_FALSE(std::filesystem::exists(agentJson()));
}

// An answer the agent couldn't load back once saved: a 900 k-character
// yard, or a 100 k-character KELVARN_URL that still reaches the back end
// (its "/." steps come out of the path).
TEST_F(pairCommand, aPairingTooLargeToLoadIsAProblemAndKeepsTheWorkingOne) {
    ASSERT_EQ(start({"pair", "ABCD-2345"}, {{"KELVARN_URL", backend.url()}})->wait(quick), 0);
    const std::string before = slurp(agentJson());
    backend.addPairing("LONG-0001", {"agent-2", "t2", std::string(900000, 'y'), "", "Weigh PC"});
    // Each turn adds two characters, so the loop ends at 100000 or 100001, well over the 65536
    // bytes the agent reads back.
    std::string longUrl = backend.url();
    while (longUrl.size() < 100000) longUrl += "/.";
    struct largeCase {
        const char* code;
        std::string url;
        std::string named;
        std::string advice;
    };
    const std::vector<largeCase> cases = {
        {"LONG-0001", backend.url(), "the yard's name from Kelvarn",
         "give it a shorter name in Kelvarn, then pair with a new code"},
        {"ABCD-2345", longUrl, "the back-end address in KELVARN_URL",
         "set KELVARN_URL to the back end's address alone, then pair with a new code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        auto p = start({"pair", c.code}, {{"KELVARN_URL", c.url}});
        EXPECT_EQ(p->wait(quick), 1);
        // The byte count is matched as \d+ because it varies with the length of the back end's
        // address. The output shown on failure is cut to 400 characters, as it could otherwise
        // repeat a huge value.
        EXPECT_TRUE(std::regex_match(
            p->out(), std::regex("Problem: this pairing can't be saved: " + c.named +
                                 " makes agent.json \\d+ bytes long, and the agent reads back "
                                 "at most 65536 \\(" + c.advice + "\\)\n")))
            << p->out().substr(0, 400);
        EXPECT_EQ(slurp(agentJson()), before);
    }
    // One call from the good pairing and one from each case. This shows that both cases were
    // refused after an answer had arrived, and not because the back end was out of reach.
    EXPECT_EQ(backend.calls("scale_agent_pair").size(), 3u) << "each answer came from the back end";
    // The kept file must still load, not just have the same bytes.
    auto status = start({"status"});
    EXPECT_EQ(status->wait(quick), 0);
    EXPECT_TRUE(status->out().starts_with("Paired with North Yard (Gate 2)")) << status->out();
}

// A standard user asks for the status of a PC that root paired: the
// pairing is root's alone, folder and file, or the file alone.
TEST_F(pairCommand, statusWithoutTheRightsToReadThePairingSaysSo) {
    // Lets uid 65534 pass through the scratch folder; otherwise that folder, and not the pairing's
    // own rights, would decide the result.
    std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
    // Gives up root's uid, gid and supplementary groups before the program starts, so no right of
    // root's is left over. Returns the first line of the output, and expects exit code 0 even when
    // the pairing can't be read.
    auto statusAsNobody = [&] {
        auto p = std::make_unique<process>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--", kelvarnExe(), "status"},
            userEnv());
        EXPECT_EQ(p->wait(quick), 0);
        return p->out().substr(0, p->out().find('\n'));
    };
    EXPECT_EQ(statusAsNobody(), "This computer isn't paired with Kelvarn.");
    ASSERT_EQ(start({"pair", "ABCD-2345"}, {{"KELVARN_URL", backend.url()}})->wait(quick), 0);
    // Opens ProgramData and leaves the data folder inside it closed, so the first refusal comes
    // from the folder. The next change opens that folder too, and then the file's own mode is what
    // refuses.
    std::filesystem::permissions(agentJson().parent_path().parent_path(),
                                 std::filesystem::perms(0755));
    const std::string cantRead = "This computer's pairing can only be read with administrator rights.";
    EXPECT_EQ(statusAsNobody(), cantRead) << "a folder of root's own";
    std::filesystem::permissions(agentJson().parent_path(), std::filesystem::perms(0755));
    EXPECT_EQ(statusAsNobody(), cantRead) << "a file of root's own";
}

// Texts the back end chooses can't end a console line early or forge one.
TEST_F(pairCommand, backEndTextsAreShownEscapedOnOneLine) {
    // Holds a line break and an escape sequence that clears a terminal. Each control character
    // must come out as \x and two hex digits, so \r\n is shown as \x0d\x0a and the output stays
    // one line.
    backend.addPairing("WXYZ-2345", {"agent-2", "t2", "North\r\nYard", "Gate\x1b[2J 2", "Weigh PC"});
    auto named = start({"pair", "WXYZ-2345"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(named->wait(quick), 0);
    EXPECT_EQ(named->out(), "Paired with North\\x0d\\x0aYard (Gate\\x1b[2J 2).\n");

    // In the raw string \r\n is a JSON escape, which becomes a real line break when the answer is
    // parsed. Printed as it is, the rest of the message would look like a separate line with a
    // time and a successful pairing. The override answers in place of the code that would
    // otherwise be accepted.
    backend.setOverride(test::pairFunction,
                        test::cannedAnswer::fixed(
                            400, R"({"code":"P0001","message":"code refused\r\n)"
                                 R"(2026-01-01 00:00:00  Paired with Evil Yard."})"));
    auto refused = start({"pair", "ABCD-2345"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(refused->wait(quick), 1);
    EXPECT_EQ(refused->out(),
              "Problem: code refused\\x0d\\x0a2026-01-01 00:00:00  Paired with Evil Yard.\n");
}

// A data folder that another user made before the agent, open to everyone
// and with the log's name linked to a file of theirs choosing.
TEST_F(pairCommand, aDataFolderOfAnotherUserIsRefusedBeforeItIsUsed) {
    auto folder = agentJson().parent_path();
    auto victim = scratch.path() / "victim.txt";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::ofstream(victim) << "untouched\n";
    std::filesystem::create_symlink(victim, folder / "agent.log");
    // Changes the owner of the link itself; chown would follow it and hand over victim.txt.
    ASSERT_EQ(::lchown((folder / "agent.log").c_str(), 65534, 65534), 0);

    // Both commands must refuse with the same text. Had either opened agent.log first, it would
    // have written through the link into victim.txt, which is compared after the loop.
    for (std::string word : {"pair", "run"}) {
        auto p = start({word, "ABCD-2345"}, {{"KELVARN_URL", backend.url()}});
        EXPECT_EQ(p->wait(quick), 1);
        EXPECT_EQ(p->out(), "Problem: the folder " + folder.string() +
                                " belongs to another user (uid 65534), who could change what the "
                                "agent reads and writes there (remove it, or make it root's own "
                                "with chown root and chmod 700)\n");
    }
    EXPECT_EQ(slurp(victim), "untouched\n");
    EXPECT_FALSE(std::filesystem::exists(agentJson()));
    // The refusal comes before any request, so the code isn't sent.
    EXPECT_EQ(backend.calls().size(), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "another user's folder is left as it is";
}

TEST_F(pairCommand, aDataFolderOfRootsOpenToEveryoneIsTightened) {
    auto folder = agentJson().parent_path();
    std::filesystem::create_directories(folder);
    // A separate chmod is needed because the umask limits the mode that create_directories gives.
    // The folder belongs to root here, as the test runs as root; that owner is why it is tightened
    // to 0700 and not refused as in the test before.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    auto p = start({"pair", "ABCD-2345"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(p->wait(quick), 0) << p->out();
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(agentJson()));
}

// An ordinary user pairs against another back end through a sudo rule
// that names the program but lets no environment through.
TEST_F(pairCommand, sudoThatWontKeepTheSettingsIsExplained) {
    std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
    auto fake = scratch.path() / "bin";
    std::filesystem::create_directory(fake);
    // Acts as a sudo whose rule forbids passing variables: when its first argument is
    // --preserve-env=A,B it prints the names as "A, B" on standard error and exits with 1. Any
    // other call succeeds without running anything.
    std::ofstream(fake / "sudo")
        << "#!/bin/sh\n"
           "case \"$1\" in --preserve-env=*) names=$(echo \"${1#--preserve-env=}\" | sed 's/,/, /g')\n"
           "echo \"sudo: sorry, you are not allowed to set the following environment variables: "
           "$names\" >&2; exit 1;; esac\n"
           "exit 0\n";
    std::filesystem::permissions(fake / "sudo", std::filesystem::perms(0755));

    process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kelvarnExe(),
               "pair", "ABCD-2345"},
              {{"PATH", fake.string() + ":/usr/bin:/bin"},
               {"KELVARN_URL", backend.url()},
               {"KELVARN_KEY", ""},
               {"KELVARN_ORIGIN", ""},
               {"ProgramData", (scratch.path() / "ProgramData").string()},
               {"ProgramFiles", ""}});
    EXPECT_EQ(p.wait(quick), 1);
    // The data folder stays behind, told in a line of its own: root's is
    // the default one.
    EXPECT_EQ(p.out(),
              "This needs administrator rights. sudo will ask for permission.\n"
              "ProgramData is not handed over: with administrator rights the service's folders "
              "are the system's own, so that no one who only asks for those rights chooses them "
              "(set it in a root shell to use other folders)\n"
              "Problem: sudo won't pass on KELVARN_URL to the command, as its rule for this "
              "program doesn't allow it (run the command as root with it set, for example in a "
              "root shell: KELVARN_URL=... " + kelvarnExe() +
                  " pair ABCD-2345, or ask for Defaults env_keep += \"KELVARN_URL\" in the sudo "
                  "rules)\n"
                  "Run the command again as root, for example with sudo.\n");
    EXPECT_EQ(p.err(), "sudo: sorry, you are not allowed to set the following environment "
                       "variables: KELVARN_URL\n");
    EXPECT_EQ(backend.calls().size(), 0u);
}

// A command sudo runs for another user pairs where that user chose: the
// one who gave the rights sees which back end it is, before it goes there.
// A stand-in sudo starts the command as sudo does, as its child.
TEST_F(pairCommand, aCommandRunBySudoShowsTheBackEndItsCallerChose) {
    std::filesystem::path bin = scratch.path() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* runner : {"sudo", "shell"}) {
        // Both scripts have the same content, so the file name of the parent process is what tells
        // a direct sudo from a shell. The closing exit keeps the script running as the parent; a
        // shell may otherwise replace itself with its last command.
        std::ofstream(bin / runner) << "#!/bin/sh\nSUDO_UID=\"$CALLER\" \"$@\"\nexit $?\n";
        std::filesystem::permissions(bin / runner, std::filesystem::perms(0755));
    }
    struct runCase {
        const char* runner;
        const char* caller;
        std::string shown;
    };
    // The address is shown when the parent is sudo and the caller isn't root. The second case
    // changes just the caller and the third just the parent, and either is enough to drop the
    // line.
    const runCase cases[] = {
        {"sudo", "1000", "Pairing with the back end at " + backend.url() + "\n"},
        {"sudo", "0", ""},      // root's own sudo asked nobody
        {"shell", "1000", ""},  // a root shell sudo opened: root chose
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.runner) + " " + c.caller);
        envAdditions env = userEnv();
        env["KELVARN_URL"] = backend.url();
        // Read by the runner script, which hands it to the program as SUDO_UID.
        env["CALLER"] = c.caller;
        process p({(bin / c.runner).string(), kelvarnExe(), "pair", "abcd2345"}, env);
        EXPECT_EQ(p.wait(quick), 0);
        // The address must come before the result, so the order of the two lines is checked along
        // with their text.
        EXPECT_EQ(p.out(), c.shown + "Paired with North Yard (Gate 2).\n");
    }
}

using windowsPairCommand = pairingTest<windowsE2eTest>;

TEST_F(windowsPairCommand, pairsUnderWine) {
    // The Windows build has to write the same file as the Linux one. The pattern has plain line
    // feeds, so a file with \r\n line ends wouldn't match. The longer time-out leaves room for
    // wine's own start.
    auto p = startWindowsInFolders({"pair", "abcd2345"}, {{"KELVARN_URL", backend.url()}});
    EXPECT_EQ(p->wait(wineBoot), 0);
    EXPECT_EQ(p->out(), "Paired with North Yard (Gate 2).\n");
    std::string saved = slurp(agentJson());
    EXPECT_TRUE(std::regex_match(saved, savedFile(backend.url()))) << saved;
}

}  // namespace
}  // namespace kelvarn::e2e
