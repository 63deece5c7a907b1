// Port names as a back end, or a typo, could give them: only a terminal is
// ever opened read-write, and nothing else is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "serial/port.h"
#include "serial/port_rules.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

TEST(serialPortNames, aNameThatIsNoTerminalOpensNothing) {
    test::tempFolder root;
    const fs::path victim = root.path() / "victim";
    test::writeFile(victim, "untouched");
    fs::create_directory(root.path() / "folder");
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    const auto before = fs::last_write_time(victim);
    // A bare name is taken as /dev/NAME: "../" climbs out of it.
    const std::string fromDev = "../" + victim.relative_path().string();
    struct nameCase {
        std::string name;
        std::string error;
    };
    const std::vector<nameCase> cases = {
        {victim.string(), notAPortMessage},
        {fromDev, notAPortMessage},
        {"/dev/" + fromDev, notAPortMessage},
        {"/dev/./../" + victim.relative_path().string(), notAPortMessage},
        {(root.path() / "folder").string(), notAPortMessage},
        {(root.path() / "fifo").string(), notAPortMessage},
        {(root.path() / "missing").string(), noSuchPortMessage},
        {victim.string() + "/x", "not a directory"},
        {std::string(5000, 'a'), "file name too long"},
        {"ttyS0" + std::string(1, '\0') + fromDev, notAPortMessage},
        // Character devices that aren't terminals: some act on being opened.
        {"null", notAPortMessage},
        {"/dev/zero", notAPortMessage},
        {"/dev/full", notAPortMessage},
    };
    const serialSpec spec{.Baud = 9600, .DataBits = 8, .Parity = "none", .StopBits = 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80));
        auto port = openSerial(c.name, spec);
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().message(), c.error);
    }
    EXPECT_EQ(test::readFile(victim), "untouched");
    EXPECT_EQ(fs::last_write_time(victim), before);
}

}  // namespace
}  // namespace kelvarn
