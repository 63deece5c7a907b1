// The agent's two secrets, its token and the API key, looked for as anyone
// at the PC could: in every byte the program prints, whatever it is asked
// and whatever the back end answers, and in every file it leaves in its data
// folder other than agent.json; raw, URL-encoded and in base64, the forms a
// header or a quoted request could carry them in.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "e2e/agent_fixture.h"
#include "e2e/find_fixture.h"
#include "e2e/wine_agent_fixture.h"
#include "support/systemctl_posix.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

// Both hold characters that URL-encoding and base64 change; the key has the
// form of a JSON Web Token, so it also goes out as a Bearer header.
const std::string secretToken = "tok+3n/Se=cr3t-7Qx";
const std::string secretKey = "eyKey+9/Api=Secret-46x";
const std::string secretCode = "SECR-2345";

std::string base64(std::string_view bytes, bool urlSafe) {
    const char* alphabet = urlSafe
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? unsigned(std::uint8_t(bytes[i + k])) : 0u);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += n > 1 ? alphabet[group >> 6 & 63] : '=';
        out += n > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string percentEncoded(std::string_view text, bool lowerHex) {
    const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        bool unreserved = std::isalnum(std::uint8_t(c)) || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
            continue;
        }
        out += '%';
        out += hex[std::uint8_t(c) >> 4];
        out += hex[std::uint8_t(c) & 15];
    }
    return out;
}

// Every form the secret could take: itself, URL-encoded, and the base64
// characters that stand for its bytes alone at each of the three
// alignments a longer encoded text ("Bearer ..." in a header) could put it.
std::vector<std::string> formsOf(const std::string& secret) {
    std::vector<std::string> forms = {secret, percentEncoded(secret, false),
                                      percentEncoded(secret, true)};
    for (bool urlSafe : {false, true})
        for (size_t lead = 0; lead < 3; ++lead) {
            std::string encoded = base64(std::string(lead, 'x') + secret, urlSafe);
            size_t from = (lead + 2) / 3 * 4, to = (lead + secret.size()) / 3 * 4;
            forms.push_back(encoded.substr(from, to - from));
        }
    return forms;
}

struct looked {
    std::string where;
    std::string bytes;
};

// Every file under the data folder but agent.json, named by its path.
std::vector<looked> filesBesideAgentJson(const fs::path& dataFolder) {
    std::vector<looked> files;
    for (const auto& entry : fs::recursive_directory_iterator(dataFolder))
        if (entry.is_regular_file() && entry.path() != dataFolder / "agent.json")
            files.push_back({entry.path().string(), slurp(entry.path())});
    return files;
}

bool holds(const std::vector<looked>& files, const std::string& name) {
    return std::ranges::any_of(
        files, [&](const looked& f) { return fs::path(f.where).filename() == name; });
}

void expectNoSecretIn(const std::vector<looked>& seen) {
    for (const auto& [where, bytes] : seen)
        for (const auto& [name, secret] : {std::pair{"token", secretToken}, std::pair{"key", secretKey}})
            for (const auto& form : formsOf(secret)) {
                size_t at = bytes.find(form);
                if (at == std::string::npos) continue;
                size_t from = at < 80 ? 0 : at - 80;
                ADD_FAILURE() << "the " << name << " as " << form << " in " << where << ": ..."
                              << bytes.substr(from, 160 + form.size()) << "...";
            }
}

TEST(secretForms, theSearchFindsEachFormInTheTextsThatCarryIt) {
    EXPECT_EQ(base64("Bearer", false), "QmVhcmVy");
    EXPECT_EQ(base64("ab", false), "YWI=");
    EXPECT_EQ(base64("a?>", true), "YT8-");
    const std::string header = "Authorization: Basic " + base64("user:" + secretKey, false);
    const std::vector<std::string> carriers = {
        "apikey: " + secretKey,
        "GET /x?t=" + percentEncoded(secretToken, true),
        header,
        base64("xy" + secretToken + "z", true),
    };
    for (const auto& text : carriers) {
        bool found = false;
        for (const std::string& secret : {secretToken, secretKey})
            for (const auto& form : formsOf(secret)) found |= text.find(form) != std::string::npos;
        EXPECT_TRUE(found) << text;
    }
}

class secrets : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        indicators = std::make_unique<farIndicators>();
        ASSERT_EQ(indicators->error(), "");
        writeYardProfiles(scratch.path() / "ProgramData");
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, 1200);
        fs::create_directories(scratch.path() / "units");
        backend->addPairing(secretCode, {"agent-9", secretToken, "North Yard", "Gate 2", "Weigh PC"});
        backend->setScales(secretToken,
                           {"r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}),
                            nlohmann::json::array({{{"key", "from-kelvarn"}, {"name", "From Kelvarn"}}})});
    }

    envAdditions userEnv() override {
        envAdditions env = agentTest::userEnv();
        env["KELVARN_URL"] = backend->url();
        env["KELVARN_KEY"] = secretKey;
        env["KELVARN_SYSTEMD_UNITS"] = (scratch.path() / "units").string();
        env["KELVARN_SYSTEMCTL"] = systemctl.program();
        return env;
    }

    // Runs a command to its end and keeps what it printed.
    int run(const std::vector<std::string>& args, std::chrono::milliseconds within = 40s) {
        auto p = start(args);
        int code = p->wait(within);
        keep(*p, args[0]);
        return code;
    }
    // The menu with its answers piped in, as typed at its questions.
    void runMenu(const std::string& answers) {
        process p({"/bin/sh", "-c", "printf '" + answers + "' | \"$0\"", kelvarnExe()}, userEnv());
        p.wait(40s);
        keep(p, "menu");
    }
    void keep(const test::process& p, const std::string& what) {
        seen.push_back({what + " output", p.out()});
        seen.push_back({what + " errors", p.err()});
    }

    // The agent's log line that holds the text, waited for.
    void expectLogged(const std::string& text, std::chrono::milliseconds within = 20s) {
        EXPECT_TRUE(waitForLog(text, within)) << "no " << text << " in\n" << agent->out();
    }

    // A back end that quotes the request in its errors.
    // Before pairing the agent has no token to send, so none is quoted.
    static std::string quotingRequest(bool paired = true) {
        return "bad request:" + (paired ? " p_token=" + secretToken : "") + " apikey=" + secretKey +
               " Authorization: Bearer " + secretKey;
    }
    static test::cannedAnswer quotingAnswer(int status, const std::string& code = "P0001",
                                            bool paired = true) {
        return test::cannedAnswer::fixed(
            status, nlohmann::json{{"code", code}, {"message", quotingRequest(paired)}}.dump());
    }

    test::fakeSystemctl systemctl{scratch.path() / "bin"};
    test::modbusSim sim;
    std::unique_ptr<farIndicators> indicators;
    std::vector<looked> seen;
};

TEST_F(secrets, theTokenAndTheKeyAreInAgentJsonAndNowhereElse) {
    // Pairing, first refused by a back end that quotes the request.
    backend->setOverride(test::pairFunction, quotingAnswer(400, "P0001", false));
    EXPECT_EQ(run({"pair", secretCode}), 1);
    backend->clearOverride(test::pairFunction);
    ASSERT_EQ(run({"install", secretCode}), 0) << seen[seen.size() - 2].bytes;

    // The agent at work: reading, reporting, searching on request.
    reportWatch reports(*backend);
    agent = start({"run"});
    expectLogged("reading Weighbridge at 127.0.0.1:");
    ASSERT_TRUE(reports.until([](const auto& r) { return r.weighs("s1", 1200, true); }, 10s));
    backend->setReportAnswer({.discover = true});
    EXPECT_TRUE(backend->waitForCalls(test::discoveryFunction, 1, 40s)) << agent->out();
    backend->setReportAnswer({});
    httplib::Client local("127.0.0.1", 47100);
    auto served = local.Get("/weights");
    ASSERT_TRUE(served);
    seen.push_back({"GET /weights", served->body});

    // Failures of every kind, each logged before the next.
    backend->setOverride(test::reportFunction, quotingAnswer(500));
    expectLogged("sending readings: ");
    backend->setOverride(test::reportFunction,
                         test::cannedAnswer::fixed(502, "<html>" + quotingRequest() + "</html>",
                                                   "text/html"));
    size_t reported = backend->callCount(test::reportFunction);
    EXPECT_TRUE(backend->waitForCalls(test::reportFunction, reported + 2, 10s));
    backend->clearOverride(test::reportFunction);
    expectLogged("sending readings to Kelvarn again");
    backend->setOverride(test::configFunction, quotingAnswer(500));
    backend->setReportAnswer({.rev = "r2"});
    expectLogged("getting the new scale list: ");
    backend->setOverride(test::configFunction,
                         test::cannedAnswer::fixed(200, nlohmann::json{{"rev", "r3"},
                                                                       {"scales", secretToken}}
                                                            .dump()));
    EXPECT_TRUE(backend->waitForCalls(test::configFunction, 3, 10s));
    backend->clearOverride(test::configFunction);
    backend->setReportAnswer({});

    // The console commands that show state, meanwhile.
    EXPECT_EQ(run({"status"}), 0);
    runMenu("3\\n\\n");
    EXPECT_EQ(run({"find"}), 0);
    backend->setOverride(test::configFunction, quotingAnswer(500));
    EXPECT_EQ(run({"find"}), 0);
    backend->clearOverride(test::configFunction);
    auto tester = start({"test", "127.0.0.1", std::to_string(sim.port())});
    EXPECT_TRUE(tester->waitForLines(3, 10s)) << tester->out();
    tester->sendSignal(SIGINT);
    tester->wait(5s);
    keep(*tester, "test");

    // Last, a refused token: the agent then waits a minute.
    backend->setOverride(test::reportFunction, quotingAnswer(403, "28000"));
    expectLogged("no longer paired");
    stopAgent();
    keep(*agent, "run");
    EXPECT_NE(agent->out().find("sending readings: bad request: p_token=[hidden] apikey=[hidden] "
                                "Authorization: Bearer [hidden]"),
              std::string::npos)
        << agent->out();

    // What the secrets look like where they belong.
    ASSERT_FALSE(backend->calls(test::reportFunction).empty());
    auto report = backend->calls(test::reportFunction).back();
    EXPECT_EQ(report.header("apikey"), secretKey);
    EXPECT_EQ(report.header("Authorization"), "Bearer " + secretKey);
    EXPECT_NE(slurp(dataFolder() / "agent.json").find(secretToken), std::string::npos);

    std::vector<looked> files = filesBesideAgentJson(dataFolder());
    EXPECT_TRUE(holds(files, "agent.log"));
    EXPECT_TRUE(holds(files, "scales.json"));
    seen.insert(seen.end(), files.begin(), files.end());
    expectNoSecretIn(seen);
}

// The support file, written beside an agent that was paired, reads, and was
// refused by a back end that quotes the request, holds neither secret, and
// the command prints neither.
TEST_F(secrets, theSupportFileHoldsNeitherSecret) {
    ASSERT_EQ(run({"install", secretCode}), 0) << seen[seen.size() - 2].bytes;
    reportWatch reports(*backend);
    agent = start({"run"});
    ASSERT_TRUE(reports.until([](const auto& r) { return r.weighs("s1", 1200, true); }, 10s));
    backend->setOverride(test::reportFunction, quotingAnswer(500));
    expectLogged("sending readings: ");
    backend->clearOverride(test::reportFunction);
    expectLogged("sending readings to Kelvarn again");

    fs::path here = scratch.path() / "desk";
    fs::create_directories(here);
    process support({"/usr/bin/env", "-C", here.string(), kelvarnExe(), "support"}, userEnv());
    EXPECT_EQ(support.wait(30s), 0) << support.out();
    keep(support, "support");
    std::vector<looked> files;
    for (const auto& entry : fs::directory_iterator(here))
        files.push_back({entry.path().string(), slurp(entry.path())});
    ASSERT_EQ(files.size(), 1u);
    const std::string& file = files[0].bytes;
    for (const char* part : {"\nKELVARN_KEY: [hidden]\n", "\nAPI key: [hidden] (from KELVARN_KEY)\n",
                             "\nyard: North Yard (Gate 2)\n", "\nWeighbridge (s1): connected",
                             "p_token=[hidden] apikey=[hidden]"})
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
    seen.insert(seen.end(), files.begin(), files.end());
    stopAgent();
    keep(*agent, "run");
    expectNoSecretIn(seen);
}

// The Windows twins (WinHTTP, the console, the log) under wine: paired, run
// against a back end that quotes the request, and asked for the status.
class windowsSecrets : public windowsAgent {
protected:
    void SetUp() override {
        windowsAgent::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        backend.addPairing(secretCode, {"agent-9", secretToken, "North Yard", "Gate 2", "Weigh PC"});
        backend.setScales(secretToken, {"r1", nlohmann::json::array({weighbridge(sim.port())})});
    }
    std::unique_ptr<process> startWithKey(const std::vector<std::string>& args) {
        return startWindowsInFolders(args, {{"KELVARN_URL", backend.url()}, {"KELVARN_KEY", secretKey}});
    }
    fs::path dataFolder() { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }
};

TEST_F(windowsSecrets, theTokenAndTheKeyAreInAgentJsonAndNowhereElseUnderWine) {
    std::vector<looked> seen;
    auto keep = [&](const process& p, const std::string& what) {
        seen.push_back({what + " output", p.out()});
        seen.push_back({what + " errors", p.err()});
    };
    auto paired = startWithKey({"pair", secretCode});
    ASSERT_EQ(paired->wait(wineBoot), 0) << paired->out() << paired->err();
    keep(*paired, "pair");

    std::string message = nlohmann::json{{"message", "bad request: p_token=" + secretToken +
                                                         " Authorization: Bearer " + secretKey}}
                              .dump();
    backend.setOverride(test::reportFunction, test::cannedAnswer::fixed(500, message));
    auto run = startWithKey({"run"});
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) { return out.find("sending readings: ") != out.npos; }, wineBoot))
        << run->out() << run->err();
    auto status = startWithKey({"status"});
    EXPECT_EQ(status->wait(wineBoot), 0);
    keep(*status, "status");
    keep(*run, "run");
    // The back end's message got through, without the secrets.
    EXPECT_NE(run->out().find("bad request: p_token=[hidden] Authorization: Bearer [hidden]"),
              std::string::npos)
        << run->out();

    EXPECT_EQ(backend.calls(test::reportFunction).back().header("apikey"), secretKey);
    std::vector<looked> files = filesBesideAgentJson(dataFolder());
    EXPECT_TRUE(holds(files, "agent.log"));
    seen.insert(seen.end(), files.begin(), files.end());
    expectNoSecretIn(seen);
}

}  // namespace
}  // namespace kelvarn::e2e
