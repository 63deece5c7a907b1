// Judging what a serial line gave at one setting, and the settings tried.
#include <gtest/gtest.h>

#include "discovery/serial_search.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Checks the parts of the serial search that need no port. A lineJudge is fed bytes with their
// arrival times and then asked whether they are clean lines, garbage or neither; other tests pin
// the order and names of the settings listened at, and how a setting's text becomes a list of
// ports.
struct judgeCase {
    const char* name;
    std::string bytes;
    bool clean;
    bool garbage;
};

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(lineJudge, judgesTheBytesOfOneSetting) {
    std::string noise;
    // Bytes 0x80 to 0xCF, all outside ASCII.
    for (int i = 0; i < 80; ++i) noise.push_back(static_cast<char>(0x80 + i));
    const judgeCase cases[] = {
        {"three lines of one shape", times("ST,GS,+0001234kg\r\n", 3), true, false},
        {"weights of any size share a shape", "W   12 kg\r\nW 1234 kg\r\nW  5.5 kg\r\n", true, false},
        {"STX and ETX frame lines", times("\x02+00012.5\x03", 3), true, false},
        {"two lines are too few", times("ST,GS,+0001234kg\r\n", 2), false, false},
        {"lines without a number are no weights", times("HELLO\r\n", 5), false, false},
        {"a mismatched UART's bytes", noise, false, true},
        {"line ends in garbage don't make lines", times("\xfe\xfd\xfc\xfb\xfa\xf9\r\n", 12), false, true},
        {"a line without end", std::string(2000, '7'), false, true},
        {"a flood of text", times("1", lineJudge::mostBytes), false, true},
        {"shapes that never repeat", "A1\r\nB1\r\nC1\r\nD1\r\n", false, false},
    };
    // A judge keeps what it has taken, so each case gets a new one. Both answers are checked
    // because neither may hold: two good lines aren't clean yet, but they aren't garbage.
    for (const judgeCase& c : cases) {
        lineJudge judge;
        judge.take(c.bytes, steadyClock::now());
        EXPECT_EQ(judge.clean(), c.clean) << c.name;
        EXPECT_EQ(judge.garbage(), c.garbage) << c.name;
    }
}

TEST(lineJudge, keepsTheLatestLinesAndTheirInterval) {
    lineJudge judge;
    auto at = steadyClock::now();
    for (int i = 0; i < 20; ++i) judge.take("ST,GS,+000" + std::to_string(1000 + i) + "kg\r\n", at + i * 100ms);
    ASSERT_EQ(judge.lines().size(), lineJudge::keptLines);
    EXPECT_EQ(judge.lines().back().text, "ST,GS,+0001019kg");
    EXPECT_EQ(judge.interval(), std::optional<steadyClock::duration>(100ms));
}

TEST(serialSettings, startWithTheCommonestAndNameThemAsIndicatorsDo) {
    const auto& all = listenSettings();
    ASSERT_EQ(all.size(), 18u);
    EXPECT_EQ(settingText(all[0]), "9600 8N1");
    // Formats vary fastest: three at 9600, then index 3 starts the next speed.
    EXPECT_EQ(settingText(all[1]), "9600 7E1");
    EXPECT_EQ(settingText(all[2]), "9600 7O1");
    EXPECT_EQ(settingText(all[3]), "2400 8N1");
    EXPECT_EQ(settingText(all.back()), "115200 7O1");
}

TEST(serialPortsSetting, namesThePortsInsteadOfTheSystem) {
    auto names = [](std::string_view setting) {
        std::vector<std::string> out;
        for (const auto& p : namedSerialPorts(setting)) out.push_back(p.Name);
        return out;
    };
    EXPECT_EQ(names("none"), std::vector<std::string>{});
    EXPECT_EQ(names(""), std::vector<std::string>{});
    // The blank after a comma is trimmed, the empty entry is dropped, and the order given is kept,
    // not sorted.
    EXPECT_EQ(names("COM4, /dev/pts/7,,COM2"), (std::vector<std::string>{"COM4", "/dev/pts/7", "COM2"}));
    EXPECT_EQ(namedSerialPorts("/dev/ttyUSB0")[0].Description, "USB converter");
}

}  // namespace
}  // namespace kelvarn
