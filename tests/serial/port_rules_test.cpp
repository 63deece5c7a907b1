// The rules both platforms share: port sort keys, converter descriptions,
// the Windows line-settings word and the ports' JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/json.h"
#include "serial/port.h"
#include "serial/port_rules.h"

namespace kelvarn {
namespace {

// The prefix is optional and matches in any letter case, but a number has to follow it directly:
// "Com007" gives 7, "5" gives 5, and "COM 3" gives noComNumber. A number too large for long long
// also gives noComNumber, not a clipped value.
TEST(comNumber, takesTheNumberAfterComAndSortsOthersLast) {
    struct testCase {
        const char* name;
        long long want;
    } cases[] = {
        {"COM3", 3},     {"com12", 12},         {"Com007", 7},       {"COM-1", -1},
        {"COM", noComNumber}, {"COMX", noComNumber}, {"COM 3", noComNumber},
        {"", noComNumber},    {"\\\\.\\COM4", noComNumber}, {"5", 5},
        {"COM99999999999999999999", noComNumber},
    };
    for (const testCase& c : cases) EXPECT_EQ(comNumber(c.name), c.want) << c.name;
}

TEST(sortByComNumber, putsTenAfterTwoAndNonComNamesAfterAll) {
    // By plain text "COM10" would come before "COM2"; the keys 1, 2 and 10 put it after. "CNCA0"
    // has no COM number, so its key has to compare above the others.
    std::vector<serialPortInfo> ports = {{"COM10", ""}, {"CNCA0", ""}, {"COM2", ""}, {"COM1", ""}};
    sortByComNumber(ports);
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM10", "CNCA0"}));
}

TEST(converterDescription, namesConvertersByTheirDriversFragments) {
    // "serial" can't decide the matter by itself: "ProlificSerial0" is a converter, while
    // "Serial0" and "serial8250" are not.
    struct testCase {
        const char* text;
        bool converter;
    } cases[] = {
        {"\\Device\\Silabser0", true}, {"\\Device\\VCP0", true},     {"\\Device\\ProlificSerial0", true},
        {"\\Device\\CH341SER0", true}, {"\\Device\\USBSER000", true}, {"ftdi_sio", true},
        {"\\Device\\Serial0", false},  {"serial8250", false},         {"", false},
    };
    for (const testCase& c : cases)
        EXPECT_EQ(converterDescription(c.text), c.converter ? "USB converter" : "") << c.text;
}

// The digits at the end are split off as a number, so 10 compares as ten and not as text; a name
// without them gets -1.
TEST(splitDeviceName, parts) {
    EXPECT_EQ(splitDeviceName("/dev/ttyUSB10").family, "/dev/ttyUSB");
    EXPECT_EQ(splitDeviceName("/dev/ttyUSB10").number, 10);
    EXPECT_EQ(splitDeviceName("/dev/rfcomm").number, -1);
}

TEST(dcbSettingsFor, setsTheFlagWordAndTheLineMembers) {
    struct testCase {
        const char* parity;
        // A count of 3 has no setting of its own and falls back to one stop bit.
        std::int64_t stopBits;
        std::uint8_t wantParity;
        std::uint8_t wantStopBits;
        // 0x1011 is binary mode (0x1) with DTR (0x10) and RTS (0x1000) enabled. Parity checking
        // adds 0x2, which makes 0x1013.
        std::uint32_t wantFlags;
    } cases[] = {
        {"none", 1, noParity, oneStopBit, 0x1011},
        {"even", 1, evenParity, oneStopBit, 0x1013},
        {"odd", 2, oddParity, twoStopBits, 0x1013},
        // Anything but "none" keeps parity checking on, with no parity bit.
        {"mark", 3, noParity, oneStopBit, 0x1013},
    };
    for (const testCase& c : cases) {
        serialSpec spec;
        spec.Baud = 19200;
        spec.DataBits = 7;
        spec.Parity = c.parity;
        spec.StopBits = c.stopBits;
        dcbLineSettings s = dcbSettingsFor(spec);
        EXPECT_EQ(s.BaudRate, 19200u) << c.parity;
        EXPECT_EQ(s.ByteSize, 7) << c.parity;
        EXPECT_EQ(s.Parity, c.wantParity) << c.parity;
        EXPECT_EQ(s.StopBits, c.wantStopBits) << c.parity;
        EXPECT_EQ(s.Flags, c.wantFlags) << c.parity;
    }
}

TEST(serialPortInfo, leavesAnEmptyDescriptionOut) {
    std::vector<serialPortInfo> ports = {{"COM4", "USB converter"}, {"COM1", ""}};
    // Without a description the key itself is dropped, not written with an empty value. The ports
    // keep the vector's order, so COM4 stays ahead of COM1.
    EXPECT_EQ(encodeJson(ports),
              R"([{"name":"COM4","description":"USB converter"},{"name":"COM1"}])");
}

TEST(openSerial, anEmptyNameIsNoPortChosen) {
    auto port = openSerial("", serialSpec{});
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "no serial port chosen");
}

TEST(openSerial, aNameWithANulIsNoPort) {
    // The explicit length carries the name past its first NUL; made from the literal alone it
    // would end at "COM3". The 17 is 4 + 1 + 11 characters and the literal's closing NUL.
    auto port = openSerial(std::string("COM3\0/../../evil", 17), serialSpec{});
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), notAPortMessage);
}

// What a Windows port name may stand for once "\\.\" is put before it:
// a COM port, nothing else.
TEST(isComDevicePath, takesAComPortAndNoFilePipeShareVolumeOrConsole) {
    struct testCase {
        std::string path;
        bool port;
    };
    // The whole path has to match, prefix included: bare "COM3" fails, and so does one extra
    // space, colon or newline at the end. A leading zero fails too (COM0, COM03), and COM4096
    // passes where COM40960 doesn't.
    const std::vector<testCase> cases = {
        {"\\\\.\\COM3", true},
        {"\\\\.\\com12", true},
        {"\\\\.\\COM255", true},
        {"\\\\.\\COM4096", true},
        {"COM3", false},
        {"\\\\.\\COM", false},
        {"\\\\.\\COM0", false},
        {"\\\\.\\COM03", false},
        {"\\\\.\\COM40960", false},
        {"\\\\.\\COM3 ", false},
        {"\\\\.\\CNCA0", false},
        {"\\\\.\\CON", false},
        {"\\\\.\\CONIN$", false},
        {"\\\\.\\PhysicalDrive0", false},
        {"\\\\.\\", false},
        {"\\\\.\\..", false},
        {"\\\\.\\..\\..\\Windows\\win.ini", false},
        {"\\\\.\\C:", false},
        {"\\\\.\\C:\\Windows\\win.ini", false},
        {"\\\\.\\pipe\\kelvarn", false},
        {"\\\\.\\UNC\\evil.example\\share\\x", false},
        {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1", false},
        {"\\\\.\\COM3/../x", false},
        {"\\\\.\\COM3:", false},
        {"\\\\?\\C:\\x", false},
        {"\\\\evil.example\\share", false},
        {"\\\\.\\COM3\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isComDevicePath(c.path), c.port) << c.path;
}

// A stand-in transport put in the opener's place is what sessions get.
TEST(serialOpener, canBeReplacedAndRestored) {
    struct fakeStream : serialStream {
        result<size_t> read(std::span<std::uint8_t>) override { return 0; }
        result<size_t> write(std::span<const std::uint8_t> b) override { return b.size(); }
        result<> close() override { return {}; }
    };
    std::string askedFor;
    // The lambda holds askedFor by reference, so it mustn't stay installed once this test returns.
    serialOpenerFn old = replaceSerialOpener(
        [&](const std::string& name, const serialSpec&,
            const context&) -> result<std::unique_ptr<serialStream>> {
            askedFor = name;
            return std::make_unique<fakeStream>();
        });
    auto opened = openThroughSerialOpener("COM7", serialSpec{});
    // Restored before the first ASSERT, which could leave the test early and keep the fake opener
    // in place for later tests.
    replaceSerialOpener(std::move(old));
    ASSERT_TRUE(opened);
    EXPECT_EQ(askedFor, "COM7");
    auto empty = openThroughSerialOpener("", serialSpec{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "no serial port chosen");
}

}  // namespace
}  // namespace kelvarn
