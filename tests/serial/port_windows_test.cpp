// Windows ports: the DCB a port is given, and what wine's COM ports show.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "serial/port.h"
#include "serial/port_rules.h"
#include "serial/port_windows.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// The flags of a DCB are bit-fields, which have no address, so the word is copied from the place
// right behind BaudRate: offset 4 plus 4 bytes, which is 8.
DWORD flagWord(const DCB& dcb) {
    DWORD word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
                sizeof word);
    return word;
}

TEST(serialPortWindows, theDcbTakesTheLineSettingsAndKeepsTheDriversCharacters) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    // As a driver might report it: flow control on, its own characters.
    dcb.fOutxCtsFlow = 1;
    // These flags are set so that the test can tell clearing from leaving alone: all of them must
    // be 0 after the call, while the characters and limits below must survive it.
    dcb.fOutX = dcb.fInX = 1;
    dcb.fNull = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.EofChar = 0x1a;
    dcb.EvtChar = 0x7e;
    serialSpec spec;
    spec.Baud = 9600;
    spec.DataBits = 8;
    spec.Parity = "even";
    spec.StopBits = 1;
    applyLineSettings(dcb, spec);
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, EVENPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    // Binary 0x1, parity 0x2, DTR 0x10 and RTS 0x1000 add up to 0x1013. Comparing the whole word
    // also catches a flag that isn't checked by name below.
    EXPECT_EQ(flagWord(dcb), 0x1013u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutX | dcb.fInX | dcb.fNull, 0u);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.EofChar, 0x1a);
    EXPECT_EQ(dcb.EvtChar, 0x7e);

    // The same DCB is used again, so the parity flag set by the first call has to be cleared:
    // 0x1013 becomes 0x1011.
    spec.Parity = "none";
    spec.StopBits = 2;
    applyLineSettings(dcb, spec);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(flagWord(dcb), 0x1011u);
}

TEST(serialPortWindows, aMissingComPortIsNoSuchPort) {
    serialSpec spec;
    spec.Baud = 9600;
    spec.DataBits = 8;
    spec.Parity = "none";
    spec.StopBits = 1;
    // The plain name and the device path form must give the same message. The test relies on the
    // computer having no COM219.
    for (const char* name : {"COM219", "\\\\.\\COM219"}) {
        auto port = openSerial(name, spec);
        ASSERT_FALSE(port) << name;
        EXPECT_EQ(port.error().message(),
                  "there's no such port on this computer (is the USB converter plugged in?)")
            << name;
    }
}

// A COM name mapped to a file, as an administrator could: the file is
// opened, but seen for what it is and never used as a port.
TEST(serialPortWindows, aComNameThatLeadsToAFileIsNoPort) {
    test::tempFolder root;
    const std::filesystem::path victim = root.path() / "victim.txt";
    test::writeFile(victim, "untouched");
    if (!DefineDosDeviceW(0, L"COM42", victim.wstring().c_str()))
        GTEST_SKIP() << "can't map COM42 to a file here (DefineDosDevice: " << GetLastError() << ")";
    auto unmap = [&] {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"COM42",
                         victim.wstring().c_str());
    };
    // Wine keeps its COM names in its own device folder, apart from the
    // names DefineDosDevice makes; there the mapping can't be shown.
    if (GetFileAttributesW(L"\\\\.\\COM42") == INVALID_FILE_ATTRIBUTES) {
        unmap();
        GTEST_SKIP() << "COM42 doesn't lead to the file here";
    }
    serialSpec spec;
    spec.Baud = 9600;
    spec.DataBits = 8;
    spec.Parity = "none";
    spec.StopBits = 1;
    auto port = openSerial("COM42", spec);
    unmap();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), notAPortMessage);
    EXPECT_EQ(test::readFile(victim), "untouched");
}

TEST(serialPortWindows, theListingIsSortedByComNumber) {
    std::vector<serialPortInfo> ports = listSerialPorts();
    // Starting at 1 makes the check pass with no port or a single one. Equal neighbours are
    // allowed, since names without a COM number share one sort value.
    for (size_t i = 1; i < ports.size(); ++i)
        EXPECT_LE(comNumber(ports[i - 1].Name), comNumber(ports[i].Name));
}

}  // namespace
}  // namespace kelvarn
