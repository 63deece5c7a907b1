// Support without a remote session: the agent paired and reading a
// simulated indicator driven through a schedule of faults, its counters as
// /live shows them, /health as a monitoring tool polls it, and the support
// file written beside it, as root, as a standard user, and where the folder,
// the log or the agent's answer is not what it should be. Each test sits in
// the runner's network namespace, so port 47100 is its own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fault;

constexpr int endpointPort = 47100;

// GET from the agent's endpoint as a tool on the PC asks: status and body,
// or status 0 when nothing answered.
std::pair<int, std::string> getLocal(const std::string& path, const std::string& host = "127.0.0.1:47100") {
    httplib::Client local("127.0.0.1", endpointPort);
    local.set_connection_timeout(2s);
    local.set_read_timeout(3s);
    auto got = local.Get(path, {{"Host", host}});
    if (!got) return {0, ""};
    return {got->status, got->body};
}

nlohmann::json liveScale(const std::string& id) {
    auto [status, body] = getLocal("/live");
    if (status != 200) return nullptr;
    nlohmann::json live = nlohmann::json::parse(body, nullptr, false);
    if (!live.is_object() || !live["scales"].is_array()) return nullptr;
    for (const auto& s : live["scales"])
        if (s.value("scale_id", "") == id) return s;
    return nullptr;
}

// Until the check holds, at most `within`.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within) {
    for (auto until = steadyClock::now() + within; steadyClock::now() < until; std::this_thread::sleep_for(100ms))
        if (holds()) return true;
    return holds();
}

class supportFile : public agentTest {
protected:
    // `support` run in the folder, with these changes to the environment.
    std::unique_ptr<process> support(const fs::path& in, envAdditions extra = {}, bool asNobody = false) {
        envAdditions env = userEnv();
        for (auto& [name, value] : extra) env[name] = value;
        std::vector<std::string> argv{"/usr/bin/env", "-C", in.string()};
        if (asNobody)
            argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        argv.insert(argv.end(), {kelvarnExe(), "support"});
        auto p = std::make_unique<process>(argv, env);
        EXPECT_EQ(p->wait(30s), 0) << p->out() << p->err();
        return p;
    }
    // The one support file the folder holds, or "" when there is none.
    static std::string writtenIn(const fs::path& folder) {
        std::string found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            if (!name.starts_with("KelvarnScales-support-") || !name.ends_with(".txt")) continue;
            EXPECT_TRUE(found.empty()) << "two support files in " << folder;
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(KelvarnScales-support-\d{4}-\d\d-\d\d-\d{6}\.txt)")))
                << name;
            found = slurp(entry.path());
        }
        return found;
    }
    // The agent paired and reading the simulator as scale s1, reported once.
    void startReadingTheWeighbridge() {
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, 1200);
        setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}));
        pair();
        reportWatch reports(*backend);
        startAgent();
        ASSERT_TRUE(reports.until([](const arrivedReport& r) { return r.weighs("s1", 1200, true); }, 15s))
            << agent->out();
    }
    fs::path folder(const std::string& name) {
        fs::path f = scratch.path() / name;
        fs::create_directories(f);
        return f;
    }

    test::modbusSim sim;
};

const std::vector<std::string> everySection = {
    "Kelvarn Scales support file, written ", "\n== Version ==\nKelvarn Scales 1.7.0 (KelvarnScales), ",
    "\nbuild: ", "\n== Operating system ==\nsystem: ", "\n== Settings in force ==\n",
    "\n== Pairing ==\n", "\n== Scale list ==\n", "\n== Scales as the running agent reads them ==\n",
    "\n== Networks and ports ==\n", "\n== Service ==\n", "\n== Data folder rights ==\n",
    "\n== The last 500 log lines ==\n", "\n== Left out for lack of rights ==\n"};

void expectEverySection(const std::string& file) {
    std::size_t at = 0;
    for (const std::string& section : everySection) {
        std::size_t found = file.find(section, at);
        EXPECT_NE(found, std::string::npos) << "no " << section << " after byte " << at << " in\n" << file;
        if (found != std::string::npos) at = found;
    }
}

// A schedule of faults, each followed by a good reply so that every pause
// after a failure is the first (1 s): /live counts exactly what happened,
// and the support file written beside the agent shows it in every section.
TEST_F(supportFile, besideARunningAgentTheCountsAreExactAndEverySectionIsWritten) {
    ASSERT_NO_FATAL_FAILURE(startReadingTheWeighbridge());
    const fault good = fault::delay(0ms);
    for (const fault& f : {fault::silent(), good, fault::exception(2), good, fault::exception(2), good,
                           fault::exception(6), good, fault::lengthField(0), good})
        sim.failNext(f);
    const auto counted = [](const nlohmann::json& s) {
        const nlohmann::json& f = s["support"]["failures"];
        // The reconnect after the bad frame comes with the poll after its pause.
        return f["timeout"] == 1 && f["exception"] == nlohmann::json{{"2", 2}, {"6", 1}} && f["bad_frame"] == 1 &&
               s["support"]["reconnects"] == 2;
    };
    ASSERT_TRUE(eventually([&] { return liveScale("s1").is_object() && counted(liveScale("s1")); }, 20s))
        << liveScale("s1").dump(1);
    nlohmann::json s1 = liveScale("s1");
    const nlohmann::json& c = s1["support"];
    EXPECT_EQ(c["failures"], (nlohmann::json{{"timeout", 1}, {"refused", 0}, {"reset", 0},
                                             {"exception", {{"2", 2}, {"6", 1}}}, {"bad_frame", 1},
                                             {"no_weight", 0}, {"port_lost", 0}, {"other", 0}}));
    EXPECT_EQ(c["reconnects"], 2) << "after the time-out and the bad frame";
    EXPECT_GE(c["polls"].get<int>(), c["readings"].get<int>() + 5);
    EXPECT_LE(c["polls"].get<int>(), c["readings"].get<int>() + 6) << "a poll may be under way";
    EXPECT_TRUE(c["last_round_trip_ms"].is_number() && c["median_round_trip_ms"].is_number()) << c.dump();
    EXPECT_TRUE(c["last_reading_at"].is_string());
    ASSERT_EQ(c["frames"].size(), 8u) << c.dump(1);
    EXPECT_EQ(c["frames"][0]["frame"], "request");
    EXPECT_TRUE(c["frames"][0]["hex"].get<std::string>().ends_with("00 00 00 06 01 03 00 00 00 02"));
    // The weights document stays as it was: no counters in it.
    auto [weightsStatus, weights] = getLocal("/weights");
    EXPECT_EQ(weightsStatus, 200);
    EXPECT_EQ(weights.find("support"), std::string::npos) << weights;
    EXPECT_EQ(weights.find("frames"), std::string::npos) << weights;

    fs::path here = folder("desk");
    auto p = support(here);
    std::string file = writtenIn(here);
    EXPECT_NE(p->out().find("Wrote the file for support: " + here.string() + "/KelvarnScales-support-"),
              std::string::npos)
        << p->out();
    expectEverySection(file);
    for (const std::string& part : std::vector<std::string>{"\nyard: North Yard (Gate 2)\nname: Weigh PC\n", "\nrevision: r1\n",
          "\ns1: Weighbridge, modbus tcp at 127.0.0.1:" + std::to_string(sim.port()) + " unit 1, polled every 100 ms\n",
          "\nWeighbridge (s1): connected, 1200 kg", "\n  recent frames:\n",
          R"(  failures: {"bad_frame":1,"exception":{"2":2,"6":1},"no_weight":0,"other":0,"port_lost":0,"refused":0,"reset":0,"timeout":1})",
          "\nhealth: 200 {\"healthy\":true,", "reading Weighbridge at 127.0.0.1:",
          "\n== Left out for lack of rights ==\nnothing\n", "KELVARN_KEY: not set\n"})
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file.substr(file.find("== Scales as"), 3000);
    EXPECT_EQ(file.find("agent-token-7"), std::string::npos);
    EXPECT_EQ(file.find("Left out: "), std::string::npos) << file;
    stopAgent();
}

// A monitoring tool's view: healthy while everything works, 503 within its
// bound when the indicator stops, when the back end refuses reports and
// when it refuses the token, and 200 again as each recovers.
TEST_F(supportFile, healthTurns503WithinItsBoundAndBackOnRecovery) {
    ASSERT_NO_FATAL_FAILURE(startReadingTheWeighbridge());
    auto healthy = [] { return getLocal("/health").first == 200; };
    auto reasons = [] {
        nlohmann::json doc = nlohmann::json::parse(getLocal("/health").second, nullptr, false);
        return doc.is_object() ? doc["reasons"].dump() : std::string("no document");
    };
    ASSERT_TRUE(eventually(healthy, 5s)) << getLocal("/health").second;
    auto [status, body] = getLocal("/health");
    EXPECT_EQ(body.find("Access-Control"), std::string::npos);
    nlohmann::json doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["reasons"], nlohmann::json::array());
    EXPECT_EQ(doc["scales"][0]["name"], "Weighbridge");
    EXPECT_EQ(doc["scales"][0]["stale"], false);
    // A foreign Host is refused here as on every path.
    EXPECT_EQ(getLocal("/health", "rebound.example:47100").first, 403);

    // The indicator stops: stale after 3 s (three polls of 100 ms are less).
    auto stopped = steadyClock::now();
    sim.stop();
    ASSERT_TRUE(eventually([&] { return !healthy(); }, 5s));
    EXPECT_GE(steadyClock::now() - stopped, 2900ms);
    EXPECT_NE(reasons().find("Weighbridge has read no weight since "), std::string::npos) << reasons();
    ASSERT_TRUE(sim.start().has_value());
    EXPECT_TRUE(eventually(healthy, 10s)) << reasons();

    // The back end refuses reports: unhealthy once the last accepted one is
    // more than 10 s old.
    auto refused = steadyClock::now();
    backend->setOverride(test::reportFunction, test::cannedAnswer::fixed(500, R"({"message":"down for upkeep"})"));
    ASSERT_TRUE(eventually([&] { return !healthy(); }, 15s));
    EXPECT_GE(steadyClock::now() - refused, 8s);
    EXPECT_NE(reasons().find("the last report Kelvarn accepted is "), std::string::npos) << reasons();
    EXPECT_NE(reasons().find("down for upkeep"), std::string::npos) << reasons();
    backend->clearOverride(test::reportFunction);
    EXPECT_TRUE(eventually(healthy, 6s)) << reasons();

    // The token refused: at once, and healthy again with the first report
    // after the minute's pause.
    backend->refuseToken(agentToken);
    ASSERT_TRUE(eventually([&] { return !healthy(); }, 5s));
    EXPECT_NE(reasons().find("refused this computer's token"), std::string::npos) << reasons();
    EXPECT_EQ(nlohmann::json::parse(getLocal("/health").second)["paired"], false);
    backend->acceptToken(agentToken);
    EXPECT_TRUE(eventually(healthy, 70s)) << reasons();
    stopAgent();
}

// A standard user gets what a user may read; the pairing, the log and the
// data folder's files are root's alone, and the file says so.
TEST_F(supportFile, withoutRightsItWritesWhatItMayAndSaysWhatItLeftOut) {
    setScales("r1", nlohmann::json::array());
    pair();
    std::ofstream(logFile(), std::ios::binary) << "2027-01-03 04:00:00  a line of root's own\r\n";
    ASSERT_EQ(::chmod(logFile().c_str(), 0600), 0);
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::permissions(dataFolder().parent_path(), fs::perms(0755));
    fs::path here = folder("users-desk");
    fs::permissions(here, fs::perms::all);
    auto p = support(here, {}, true);
    EXPECT_NE(p->out().find("Some parts were left out for lack of rights"), std::string::npos) << p->out();
    std::string file = writtenIn(here);
    expectEverySection(file);
    for (const std::string& part : std::vector<std::string>{"\nadministrator rights: no\n", "\nLeft out: the pairing (", "\nthe agent isn't running\n",
          "\nLeft out: the log (", "\nLeft out: the saved scale list (",
          "\n== Left out for lack of rights ==\nthe pairing\nthe saved scale list\nthe rights of "})
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
    EXPECT_EQ(file.find("a line of root's own"), std::string::npos);
    EXPECT_EQ(file.find("North Yard"), std::string::npos);
}

// What stands in the way of one part never stops the others: an answer on
// the agent's port that isn't the live view, one that never comes, a huge
// log, a log that isn't a file, and a current folder that can't be written.
TEST_F(supportFile, badInputStillWritesTheFileWhereItCan) {
    setScales("r1", nlohmann::json::array());
    pair();
    struct agentCase {
        std::string name;
        std::function<void(httplib::Response&)> answer;
        std::string told;
    };
    const std::vector<agentCase> agents = {
        {"not the live view", [](httplib::Response& res) { res.set_content("<html>hello</html>", "text/html"); },
         "\nthe agent's answer can't be read (it isn't the live view's document)\n"},
        {"held", [](httplib::Response& res) {
             std::this_thread::sleep_for(5s);
             res.set_content("{}", "application/json");
         },
         "\nthe agent's answer can't be read: reading the agent's answer: timed out\n"},
        {"a refusal", [](httplib::Response& res) { res.status = 403; },
         "\nthe agent's answer can't be read (it answered 403)\n"},
    };
    for (const auto& c : agents) {
        httplib::Server other;
        other.Get("/live", [&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
        ASSERT_TRUE(other.bind_to_port("127.0.0.1", endpointPort)) << c.name;
        std::thread serving([&] { other.listen_after_bind(); });
        fs::path here = folder("agent-" + std::to_string(&c - agents.data()));
        support(here);
        std::string file = writtenIn(here);
        EXPECT_NE(file.find(c.told), std::string::npos) << c.name << "\n" << file;
        expectEverySection(file);
        other.stop();
        serving.join();
    }

    // A log of 20 MiB: its last 500 lines, read from its end.
    {
        std::ofstream log(logFile(), std::ios::binary | std::ios::trunc);
        for (int i = 1; i <= 400'000; ++i) log << "2027-01-03 04:00:00  line " << i << " of a log that grew\r\n";
    }
    fs::path huge = folder("huge-log");
    support(huge);
    std::string file = writtenIn(huge);
    EXPECT_NE(file.find("(the log is "), std::string::npos) << file.substr(0, 4000);
    EXPECT_NE(file.find("\n2027-01-03 04:00:00  line 400000 of a log that grew\n\n== Left out"), std::string::npos);
    EXPECT_NE(file.find("  line 399501 of"), std::string::npos);
    EXPECT_EQ(file.find("  line 399500 of"), std::string::npos) << "500 lines, no more";

    // A pipe in the log's place is never waited on.
    fs::remove(logFile());
    ASSERT_EQ(::mkfifo(logFile().c_str(), 0600), 0);
    fs::path piped = folder("piped-log");
    support(piped);
    EXPECT_NE(writtenIn(piped).find("\nthe log can't be read now ("), std::string::npos) << writtenIn(piped);
    fs::remove(logFile());
    fs::path missing = folder("no-log");
    support(missing);
    EXPECT_NE(writtenIn(missing).find("\nthere is no log (yet)\n"), std::string::npos);

    // A log line that looks like one of the file's headings can't pass for one.
    std::ofstream(logFile(), std::ios::binary) << "== Left out for lack of rights ==\r\nnothing\r\n";
    fs::path forged = folder("forged-log");
    support(forged);
    std::string forgedFile = writtenIn(forged);
    EXPECT_NE(forgedFile.find("\n == Left out for lack of rights ==\nnothing\n"), std::string::npos) << forgedFile;
    EXPECT_EQ(linesWith(forgedFile, "Left out for lack of rights"), 2u);
    EXPECT_EQ(forgedFile.find("\n== Left out for lack of rights =="), forgedFile.rfind("\n== Left out"));

    // A current folder that is gone: the desktop, then the temporary folder.
    fs::path desktop = folder("home") / "Desktop";
    fs::create_directories(desktop);
    fs::path gone = folder("gone");
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$1\" support", gone.string(),
                                  kelvarnExe()};
    envAdditions env = userEnv();
    env["HOME"] = (scratch.path() / "home").string();
    process moved(argv, env);
    EXPECT_EQ(moved.wait(30s), 0) << moved.out();
    EXPECT_NE(moved.out().find(gone.string() + " can't be written, so the file went elsewhere.\nWrote the file for support: " +
                               desktop.string() + "/KelvarnScales-support-"),
              std::string::npos)
        << moved.out();
    expectEverySection(writtenIn(desktop));

    // Nowhere to write: one Problem line that names the folder.
    env["HOME"] = (scratch.path() / "no-home").string();
    env["TMPDIR"] = (scratch.path() / "no-tmp").string();
    fs::create_directories(gone);
    process nowhere(argv, env);
    EXPECT_EQ(nowhere.wait(30s), 1);
    EXPECT_TRUE(std::regex_match(nowhere.out(), std::regex("Problem: can't write the support file in " + gone.string() +
                                                           ": [^\n]+ \\(run it from a folder you may write in, "
                                                           "such as your Desktop\\)\n")))
        << nowhere.out();
}

}  // namespace
}  // namespace kelvarn::e2e
