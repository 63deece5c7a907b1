// Port names as a back end, or a typo, could give them: only a device named
// on its own is opened; a file, a pipe, a share or a volume is not.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "serial/port.h"
#include "serial/port_rules.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

TEST(serialPortNamesWindows, aNameThatIsNoComPortOpensNothing) {
    test::tempFolder root;
    const fs::path victim = root.path() / "victim.txt";
    test::writeFile(victim, "untouched");
    const std::string file = victim.string();
    // A pipe of our own: a port name must never reach it.
    const wchar_t* pipeName = L"\\\\.\\pipe\\kelvarn-port-name-test";
    HANDLE pipe = CreateNamedPipeW(pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const std::vector<std::string> names = {
        file,
        "\\\\.\\" + file,
        "..\\..\\..\\..\\..\\..\\" + file.substr(3),
        "COM1\\..\\..\\" + file,
        "\\\\.\\pipe\\kelvarn-port-name-test",
        "pipe\\kelvarn-port-name-test",
        "\\\\.\\UNC\\127.0.0.1\\share\\x",
        "\\\\127.0.0.1\\share\\x",
        "\\\\?\\" + file,
        "GLOBALROOT\\Device\\Null",
        "C:",
        "COM3:",
        "/dev/ttyS0",
        std::string(300, 'C'),
        // Only COM ports: no console, no disk, no other device.
        "CON",
        "CONIN$",
        "\\\\.\\CONOUT$",
        "NUL",
        "PhysicalDrive0",
        "\\\\.\\PhysicalDrive0",
        "COM0",
        "COM03",
    };
    const serialSpec spec{.Baud = 9600, .DataBits = 8, .Parity = "none", .StopBits = 1};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 80));
        auto port = openSerial(name, spec);
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().message(), notAPortMessage);
    }
    EXPECT_EQ(test::readFile(victim), "untouched");
    // No one came to the pipe.
    OVERLAPPED waiting{};
    waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(pipe, &waiting));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << "a client is on the pipe";
    CancelIo(pipe);
    CloseHandle(waiting.hEvent);
    CloseHandle(pipe);
}

}  // namespace
}  // namespace kelvarn
