/*
 * Checks which blocks about the PC infoReports hands out for the next report, and when. The
 * fixture feeds it networks, ports and a clock from its own members and profile files from a
 * temporary ProgramData, so a test changes the PC by changing a member or a file. pendingInfo then
 * gives the block and infoSent confirms that a report carried it; a block that isn't confirmed is
 * handed out again. After a delivery the PC is looked at again once thirty seconds have passed on
 * the test's clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/info.h"
#include "platform/log.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A /24 leaves 8 bits for hosts: 256 addresses, less the network and broadcast ones, gives 254.
// officeJson spells out the same values, so the two have to change together.
const netInfo office{"Ethernet", "192.168.1.10", 24, "192.168.1.0/24", "192.168.1.1", "192.168.1.254", 254};
const serialPortInfo converter{"COM3", "USB converter"};
constexpr const char* officeJson =
    R"([{"interface":"Ethernet","ip":"192.168.1.10","prefix":24,"network":"192.168.1.0/24",)"
    R"("first":"192.168.1.1","last":"192.168.1.254","hosts":254}])";
// A block in JSON starts with a brace, so this text can't be mistaken for one, not even for a
// block of empty lists.
constexpr const char* none = "(nothing)";

// Key and name go in unescaped, so a quote or backslash in them would break the JSON.
std::string profileFile(const std::string& key, const std::string& name) {
    return R"({"key":")" + key + R"(","name":")" + name + R"("})";
}
// The profile of that file in its JSON form, as the back end gets it.
std::string profileJson(const std::string& key, const std::string& name) {
    auto profile = parseProfile(profileFile(key, name));
    return profile ? encodeJson(*profile) : profile.error().message();
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is in "aaa"
    // twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A PC whose networks and ports the test sets, with a profile folder of its
// own under a temporary ProgramData, and a clock the test moves.
class InfoReports : public ::testing::Test {
protected:
    // Has to stand before programData, which is initialised from root.str(); members are built in
    // the order of their declaration.
    test::tempFolder root;
    test::scopedEnv programData{"ProgramData", root.str()};
    std::vector<netInfo> networks;
    std::vector<serialPortInfo> ports;
    steadyClock::time_point now = steadyClock::time_point(1h);
    int looks = 0;  // how often the networks were asked for
    infoReports info = freshInfo();

    // Bookkeeping as at agent start, reading this PC.
    infoReports freshInfo() {
        // The lambdas capture this, not copies, so a change to networks, ports or now counts from
        // the next look on. Profiles have no source here: they are read from profilesDir().
        return infoReports{infoSources{
            .networks = [this] { ++looks; return networks; },
            .ports = [this] { return ports; },
            .now = [this] { return now; },
        }};
    }

    void SetUp() override { setLogToConsole(false); }
    void TearDown() override { setLogToConsole(true); }

    // The block the next report would carry, as JSON.
    std::string check() {
        // Without infoSent the block stays pending, as after a report that failed.
        auto block = info.pendingInfo();
        return block ? encodeJson(*block) : none;
    }
    // The same, carried by a report the back end accepted.
    std::string deliver() {
        auto block = info.pendingInfo();
        // infoSent is called even when there was no block, and that must not put off the next
        // look.
        info.infoSent(block);
        return block ? encodeJson(*block) : none;
    }
    void addProfile(const std::string& file, const std::string& bytes) {
        fs::create_directories(profilesDir());
        test::writeFile(fs::path(profilesDir()) / file, bytes);
    }
    void removeProfile(const std::string& file) { fs::remove(fs::path(profilesDir()) / file); }
    std::string logText() { return test::readFile(root.path() / "Kelvarn Scales" / "agent.log"); }
    std::string sentLine(size_t count) {
        return std::to_string(count) + " profile file(s) from " + profilesDir() + " sent to Kelvarn";
    }
};

TEST_F(InfoReports, TheFirstCheckCarriesAllThreeMembersInTheirEmptyForms) {
    EXPECT_EQ(deliver(), R"({"networks":null,"serial_ports":[],"profiles":[]})");
    EXPECT_EQ(logText().find("sent to Kelvarn"), std::string::npos);
}

TEST_F(InfoReports, TheFirstCheckCarriesWhatThePcHas) {
    networks = {office};
    ports = {converter, {"COM1", ""}};
    addProfile("truck.kvscale", profileFile("truck", "Truck"));
    EXPECT_EQ(deliver(), std::string(R"({"networks":)") + officeJson +
                             R"(,"serial_ports":[{"name":"COM3","description":"USB converter"},)"
                             R"({"name":"COM1"}],"profiles":[)" +
                             profileJson("truck", "Truck") + "]}");
    EXPECT_NE(logText().find(sentLine(1)), std::string::npos) << logText();
}

TEST_F(InfoReports, AnUnchangedPcIsSentOnceAndLookedAtEveryThirtySeconds) {
    ASSERT_NE(deliver(), none);
    for (int i = 0; i < 6; ++i) {
        // deliver ran at 0 s and runs at 15, 30, 45, 60, 75 and 90 s. The look at 30 s shows that
        // the empty delivery at 15 s doesn't restart the wait; none at 45 s shows that a look
        // without a change does.
        now += 15s;
        EXPECT_EQ(deliver(), none) << "after " << (i + 1) * 15 << " s";
    }
    EXPECT_EQ(looks, 4);  // at the start, then after 30, 60 and 90 s
}

TEST_F(InfoReports, AChangeWaitsForTheThirtySecondsSinceTheLastDelivery) {
    ASSERT_NE(deliver(), none);
    ports = {converter};
    now += 29s;
    EXPECT_EQ(check(), none);
    now += 1s;
    EXPECT_EQ(check(), R"({"serial_ports":[{"name":"COM3","description":"USB converter"}]})");
}

TEST_F(InfoReports, OnlyWhatChangedIsSent) {
    struct change {
        const char* what;
        std::function<void()> make;
        std::string sent;
    };
    const change changes[] = {
        {"a converter plugged in",
         [this] { ports.push_back(converter); },
         R"({"serial_ports":[{"name":"COM1"},{"name":"COM3","description":"USB converter"}]})"},
        {"a port's description changed", [this] { ports = {{"COM1", "USB converter"}}; },
         R"({"serial_ports":[{"name":"COM1","description":"USB converter"}]})"},
        {"the network gone", [this] { networks.clear(); }, R"({"networks":null})"},
        {"a profile added",
         [this] { addProfile("a.kvscale", profileFile("aa", "A")); },
         R"({"profiles":[)" + profileJson("aa", "A") + "]}"},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        networks = {office};
        ports = {{"COM1", ""}};
        fs::remove_all(profilesDir());
        // New bookkeeping has delivered nothing yet, so the next deliver carries all three members
        // and becomes the base for the case's one change. Without it, resetting the PC would
        // itself count as a change.
        info = freshInfo();
        ASSERT_NE(deliver(), none);
        c.make();
        now += 30s;
        EXPECT_EQ(deliver(), c.sent);
    }
}

TEST_F(InfoReports, ProfilesGoAsAWholeListAndOnlyAListWithProfilesIsLogged) {
    ASSERT_NE(deliver(), none);
    addProfile("a.kvscale", profileFile("aa", "A"));
    addProfile("b.kvscale", profileFile("bb", "B"));
    now += 30s;
    EXPECT_EQ(deliver(), R"({"profiles":[)" + profileJson("aa", "A") + "," + profileJson("bb", "B") + "]}");
    EXPECT_NE(logText().find(sentLine(2)), std::string::npos) << logText();

    removeProfile("b.kvscale");
    now += 30s;
    EXPECT_EQ(deliver(), R"({"profiles":[)" + profileJson("aa", "A") + "]}");
    EXPECT_NE(logText().find(sentLine(1)), std::string::npos) << logText();

    // An emptied folder is still a change and goes out as [], but without a line in the log.
    std::string logBefore = logText();
    removeProfile("a.kvscale");
    now += 30s;
    EXPECT_EQ(deliver(), R"({"profiles":[]})");
    EXPECT_EQ(logText(), logBefore);
}

TEST_F(InfoReports, AnInvalidProfileFileIsLoggedWhenItTurnsUpNotAtEveryLook) {
    auto told = [this] { return occurrences(logText(), "profile file bad.kvscale: "); };
    addProfile("bad.kvscale", "{broken");
    for (int i = 0; i < 3; ++i) {
        deliver();
        now += 30s;
    }
    EXPECT_EQ(told(), 1) << logText();
    // Still invalid, but with other content, so it is told once more. The loop left the clock 30 s
    // past its last look, so the next deliver reads it at once.
    addProfile("bad.kvscale", R"({"key":"x"})");
    deliver();
    now += 30s;
    deliver();
    EXPECT_EQ(told(), 2) << logText();
    EXPECT_EQ(info.allProfiles({}).size(), 0u);
    EXPECT_EQ(told(), 2) << logText();
}

TEST_F(InfoReports, ABlockWhoseReportFailedIsSentAgainWithTheNextReport) {
    std::string first = check();  // its report failed
    ASSERT_NE(first, none);
    EXPECT_EQ(deliver(), first);
    EXPECT_EQ(check(), none);

    now += 30s;
    ports = {converter};
    std::string plugged = check();  // failed too
    ASSERT_NE(plugged, none);
    // A block whose report failed doesn't wait for another thirty seconds; those count from the
    // delivery that succeeds, so 29 s after it there is nothing.
    now += 2s;
    EXPECT_EQ(deliver(), plugged);
    now += 29s;
    EXPECT_EQ(check(), none);
}

TEST_F(InfoReports, AllProfilesAreTheLocalOnesFirstThenTheBackEndsOthers) {
    struct profilesCase {
        const char* what;
        std::vector<std::string> local;    // keys, in file order
        std::vector<std::string> backEnd;  // keys
        std::vector<std::string> want;     // key and where it came from
    };
    const profilesCase cases[] = {
        {"none at all", {}, {}, {}},
        {"only the back end's", {}, {"xx", "yy"}, {"xx back end", "yy back end"}},
        {"local first", {"yy"}, {"xx"}, {"yy local", "xx back end"}},
        {"a back-end key a local one uses is dropped", {"aa"}, {"bb", "aa", "cc"},
         {"aa local", "bb back end", "cc back end"}},
        {"repeated keys within a list are kept", {"aa", "aa"}, {"bb", "bb", "aa"},
         {"aa local", "aa local", "bb back end", "bb back end"}},
    };
    for (const profilesCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(profilesDir());
        for (size_t i = 0; i < c.local.size(); ++i)
            addProfile(fmt::format("p{}.kvscale", i), profileFile(c.local[i], "local"));
        std::vector<profileDef> backEnd;
        for (const auto& key : c.backEnd) backEnd.push_back({.Key = key, .Name = "back end"});
        std::vector<std::string> got;
        // The name tells which list an entry came from. The files change between cases while the
        // clock stands still, so allProfiles has to read the folder at each call.
        for (const profileDef& p : info.allProfiles(backEnd)) got.push_back(p.Key + " " + p.Name);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace kelvarn
