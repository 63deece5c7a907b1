// The files that hold the agent's secrets, agent.json and scales.json, and
// its log stay its own (0600 in a 0700 folder) whatever umask the program
// starts with and however often they are written again: after a new
// pairing and after a new scale list. Under wine the rights the program
// gives show up as the files' mode bits.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "e2e/agent_fixture.h"
#include "e2e/wine_agent_fixture.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* secondCode = "PAIR-6789";

mode_t modeOf(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The process's umask for the life of the object; programs started meanwhile
// inherit it.
class umaskOf {
public:
    explicit umaskOf(mode_t mask) : before_(::umask(mask)) {}
    ~umaskOf() { ::umask(before_); }

private:
    mode_t before_;
};

bool waitForFileWith(const fs::path& path, const std::string& text, std::chrono::milliseconds within) {
    auto deadline = steadyClock::now() + within;
    while (slurp(path).find(text) == std::string::npos) {
        if (steadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

nlohmann::json platformScale(std::uint16_t port) { return modbusScale("s2", "Platform", port); }

class secretFiles : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        backend->addPairing(secondCode, {"agent-8", "agent-token-8", "South Yard", "", "Weigh PC"});
    }

    // Each file as it is now, against the mode it must have.
    void expectModes(const std::string& after, const std::vector<std::pair<fs::path, mode_t>>& files) {
        for (const auto& [path, mode] : files)
            EXPECT_EQ(modeOf(path), mode) << "after " << after << ": " << path << " is " << std::oct
                                          << modeOf(path);
    }
};

TEST_F(secretFiles, stayTheAgentsOwnUnderAUmaskOfZeroAndEveryRewrite) {
    umaskOf open(0);
    const fs::path agentJson = dataFolder() / "agent.json", scalesJson = dataFolder() / "scales.json";
    test::modbusSim sim;
    ASSERT_TRUE(sim.start().has_value());

    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}));
    pair();
    expectModes("pairing", {{dataFolder(), 0700}, {agentJson, 0600}});

    startAgent();
    ASSERT_TRUE(waitForFileWith(scalesJson, "Weighbridge", 10s)) << agent->out();
    expectModes("the first scale list", {{scalesJson, 0600}, {logFile(), 0600}});

    setScales("r2", nlohmann::json::array({platformScale(sim.port())}));
    ASSERT_TRUE(waitForFileWith(scalesJson, "Platform", 10s)) << agent->out();
    expectModes("a new scale list", {{scalesJson, 0600}});

    auto again = start({"pair", secondCode}, {{"KELVARN_URL", backend->url()}});
    ASSERT_EQ(again->wait(10s), 0) << again->out();
    ASSERT_NE(slurp(agentJson).find("agent-token-8"), std::string::npos);
    expectModes("a new pairing", {{agentJson, 0600}});

    stopAgent();
    expectModes("the run", {{dataFolder(), 0700}, {agentJson, 0600}, {scalesJson, 0600},
                            {logFile(), 0600}});
    for (const auto& entry : fs::directory_iterator(dataFolder()))
        EXPECT_EQ(modeOf(entry.path()) & 0077, 0u) << entry.path();
}

class windowsSecretFiles : public windowsAgent {
protected:
    void SetUp() override {
        windowsAgent::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        backend.addPairing(secondCode, {"agent-8", "win-token-8", "South Yard", "", "Weigh PC"});
    }
    fs::path folder() { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }
    int pairWith(const std::string& code) {
        auto p = startWindowsInFolders({"pair", code}, {{"KELVARN_URL", backend.url()}});
        int exit = p->wait(wineBoot);
        EXPECT_EQ(exit, 0) << p->out() << p->err();
        return exit;
    }
    // Everyone is left out. Wine shows the entries for SYSTEM and
    // Administrators as the owner's and the group's bits (the group's within
    // the umask), whatever the program gives; Everyone's become the others'.
    void expectOthersLeftOut(const std::string& after, const std::vector<fs::path>& files) {
        for (const auto& path : files) {
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(modeOf(path) & 0007, 0u) << "after " << after << ": " << path << " is "
                                               << std::oct << modeOf(path);
        }
    }
};

TEST_F(windowsSecretFiles, stayTheAgentsOwnUnderAUmaskOfZeroAndEveryRewriteUnderWine) {
    umaskOf open(0);
    const fs::path agentJson = folder() / "agent.json", scalesJson = folder() / "scales.json";
    ASSERT_EQ(pairWith("ABCD-2345"), 0);
    expectOthersLeftOut("pairing", {folder(), agentJson});

    auto run = startWindowsInFolders({"run"}, {{"KELVARN_URL", backend.url()}});
    ASSERT_TRUE(waitForFileWith(scalesJson, "Weighbridge", wineBoot)) << run->out() << run->err();
    expectOthersLeftOut("the first scale list", {scalesJson});
    backend.setScales("win-token", {"r2", nlohmann::json::array({platformScale(sim.port())})});
    ASSERT_TRUE(waitForFileWith(scalesJson, "Platform", 20s)) << run->out();
    expectOthersLeftOut("a new scale list", {scalesJson});

    ASSERT_EQ(pairWith(secondCode), 0);
    ASSERT_NE(slurp(agentJson).find("win-token-8"), std::string::npos);
    expectOthersLeftOut("a new pairing", {agentJson});
    // The run ends with its wine server (TearDown).
}

}  // namespace
}  // namespace kelvarn::e2e
