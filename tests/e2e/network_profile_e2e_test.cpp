// The network advice and adding a profile file, run as a person runs them.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "support/netns_posix.h"

namespace kelvarn::e2e {
namespace {

// Starts the built program as a child process for its network and addprofile commands, and checks
// the exit code and the exact text on standard output. The network test runs inside the process's
// own namespace, which the child shares, so adapters made here are what the program lists. The
// profile tests write a source file under scratch, pass its path, and then look in scratch's
// ProgramData tree for the stored copy. A refused command is expected to exit with 1 and a line
// that starts with "Problem: ".
constexpr auto quick = std::chrono::seconds(10);
constexpr auto wineBoot = std::chrono::seconds(60);

// Takes the tool by full path, since process doesn't search PATH. A time-out gives -1, so callers
// need to compare with 0.
int ip(std::vector<std::string> args) {
    args.insert(args.begin(), std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip");
    process p(args);
    return p.wait(quick);
}

using networkCommand = e2eTest;

TEST_F(networkCommand, printsTwoLinesPerNetworkOrTheNotConnectedLine) {
    // In the host's own namespace the first expectation would depend on the machine's network, and
    // the links below would be added to it.
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    // Has to run before the links exist: the loopback on its own must count as not connected.
    auto alone = start({"network"});
    EXPECT_EQ(alone->wait(quick), 0);
    EXPECT_EQ(alone->out(),
              "This PC isn't connected to a network. Connect it to the same network as the "
              "scales.\n");

    // Adapters of this test's own namespace; listing them sends nothing.
    // A veth pair has a carrier once both ends are up; only one end has addresses.
    ASSERT_EQ(ip({"link", "add", "yard0", "type", "veth", "peer", "name", "yard1"}), 0);
    ASSERT_EQ(ip({"link", "set", "yard1", "up"}), 0);
    ASSERT_EQ(ip({"addr", "add", "10.20.37.5/16", "dev", "yard0"}), 0);
    ASSERT_EQ(ip({"addr", "add", "192.168.7.20/24", "dev", "yard0"}), 0);
    ASSERT_EQ(ip({"link", "set", "yard0", "up"}), 0);
    auto two = start({"network"});
    EXPECT_EQ(two->wait(quick), 0);
    EXPECT_EQ(two->out(),
              "This PC is 10.20.37.5 on network 10.20.0.0/16 (yard0).\n"
              "  Scales must have IP addresses from 10.20.0.1 to 10.20.255.254 (not 10.20.37.5) "
              "to be read by this PC.\n"
              "This PC is 192.168.7.20 on network 192.168.7.0/24 (yard0).\n"
              "  Scales must have IP addresses from 192.168.7.1 to 192.168.7.254 (not "
              "192.168.7.20) to be read by this PC.\n");
}

// The key has capitals, while the stored file is looked up as truck-scale.kvscale, so these tests
// also cover the lower-casing.
const std::string truckProfile =
    R"({"format":"kelvarn-scale-profile","key":"Truck-Scale","name":"Truck scale",)"
    R"("config":{"weight":{"fn":3,"address":0,"type":"int32"}}})";

class addProfileCommand : public e2eTest {
protected:
    std::filesystem::path writeSource(const std::string& name, const std::string& bytes) {
        auto path = scratch.path() / name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a program is started on it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path stored(const std::string& key) {
        return scratch.path() / "ProgramData" / "Kelvarn Scales" / "profiles" / (key + ".kvscale");
    }
};

// Has no root check, unlike the test that stores a file: both problems must be told without
// administrator rights.
TEST_F(addProfileCommand, problemsComeBeforeAnyElevation) {
    auto none = start({"addprofile"});
    EXPECT_EQ(none->wait(quick), 1);
    EXPECT_EQ(none->out(),
              "Problem: give the profile file, for example: KelvarnScales addprofile "
              "\"C:\\Users\\me\\Downloads\\my-scale.kvscale\"\n");

    auto missing = scratch.path() / "nowhere.kvscale";
    auto p = start({"addprofile", "\"" + missing.string() + "\""});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Problem: can't read " + missing.string() + ": no such file or directory\n");
}

TEST_F(addProfileCommand, storesTheFileUnderItsKey) {
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("adding a profile asks for administrator rights: run as root");
    auto source = writeSource("my truck.kvscale", truckProfile);
    // The spaces and quotes are part of the argument itself, as no shell takes them off here; the
    // program has to strip them.
    auto p = start({"addprofile", "  \"" + source.string() + "\" "});
    EXPECT_EQ(p->wait(quick), 0);
    EXPECT_EQ(p->out(), "Added the profile \"Truck scale\". Kelvarn will offer it within a minute.\n");
    std::ifstream in(stored("truck-scale"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), truckProfile);

    // Joined to the profiles folder as it stands, this key would climb out of "profiles" and
    // "Kelvarn Scales" and name ProgramData/evil.kvscale. The last check looks one level higher
    // still.
    auto hostile = writeSource("hostile.kvscale", R"({"key":"../../evil"})");
    auto refused = start({"addprofile", hostile.string()});
    EXPECT_EQ(refused->wait(quick), 1);
    EXPECT_TRUE(refused->out().starts_with("Problem: ")) << refused->out();
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "ProgramData" / "evil.kvscale"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "evil.kvscale"));
}

using windowsAddProfile = windowsE2eTest;

TEST_F(windowsAddProfile, storesTheFileUnderItsKeyUnderWine) {
    auto source = scratch.path() / "truck.kvscale";
    std::ofstream(source, std::ios::binary) << truckProfile;
    // Wine maps drive Z: to the root of the Unix file system, so /tmp/a becomes Z:\tmp\a.
    std::string windowsSource = "Z:" + source.string();
    for (char& c : windowsSource)
        if (c == '/') c = '\\';
    auto p = startWindowsInFolders({"addprofile", windowsSource});
    EXPECT_EQ(p->wait(wineBoot), 0);
    EXPECT_EQ(p->out(), "Added the profile \"Truck scale\". Kelvarn will offer it within a minute.\n");
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "ProgramData" / "Kelvarn Scales" /
                                        "profiles" / "truck-scale.kvscale"));
}

}  // namespace
}  // namespace kelvarn::e2e
