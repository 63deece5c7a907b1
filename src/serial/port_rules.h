// The platform-free rules of serial ports: the messages for site staff, how
// ports are named, described and sorted, and the Windows line-settings word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "scales/scale.h"
#include "serial/port.h"

namespace kelvarn {

// Messages of a failed open, the same on every platform.
inline constexpr const char* noPortChosenMessage = "no serial port chosen";
inline constexpr const char* portInUseMessage =
    "it's in use by another program (close any other weighbridge software using it)";
inline constexpr const char* noSuchPortMessage =
    "there's no such port on this computer (is the USB converter plugged in?)";
inline constexpr const char* noPortPermissionMessage =
    "no permission to open it (run the agent as root, or add its user to the dialout group)";
inline constexpr const char* notAPortMessage =
    "it isn't a serial port (choose one of this computer's ports in Kelvarn)";
inline constexpr const char* usbConverterDescription = "USB converter";

// "the port doesn't accept 9600 baud, 8 data bits, none parity: <cause>".
error settingsRefused(const serialSpec& spec, error cause);
// The error of a port that went away: reads at end of file, hung up.
error portLostError(std::string cause);
// "lost PORT: cause (advice)", of an open port that failed, for every
// reader of a port.
error lostPortError(const std::string& port, error cause);

// True for a Windows device path that names a COM port: "\\.\", COM in
// any case and a number from 1 without leading zeros (\\.\COM3,
// \\.\com12). A file, a pipe, a share, a volume, a disk or a console
// (CON, CONIN$) is no serial port.
bool isComDevicePath(std::string_view path);

// "USB converter" when the text (a kernel device or driver name, a device
// path) holds a fragment of a USB-to-serial converter's name, else empty.
std::string converterDescription(std::string_view text);

// The sort key of a Windows port name: COM12 gives 12; a name that isn't
// COM and a number sorts after every real port.
inline constexpr long long noComNumber = 1'048'576;
long long comNumber(std::string_view name);
// Ports in ascending order of comNumber.
void sortByComNumber(std::vector<serialPortInfo>& ports);

// The family and the number at the end of a device name: "/dev/ttyUSB10"
// gives "/dev/ttyUSB" and 10; a name without a number gives -1.
struct deviceNameParts {
    std::string family;
    long long number = -1;
};
deviceNameParts splitDeviceName(std::string_view name);
// Ports by family, then by their number (ttyS2 before ttyS10), then by name.
void sortByFamilyAndNumber(std::vector<serialPortInfo>& ports);

// The members of a Windows DCB that opening a port sets.
inline constexpr std::uint8_t noParity = 0, oddParity = 1, evenParity = 2;
inline constexpr std::uint8_t oneStopBit = 0, twoStopBits = 2;
struct dcbLineSettings {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = noParity;
    std::uint8_t StopBits = oneStopBit;
    // The DCB's flag word whole: binary mode, DTR and RTS on, parity checking
    // when asked, and no flow control, replacement, stripping or abort.
    std::uint32_t Flags = 0;
};
dcbLineSettings dcbSettingsFor(const serialSpec& spec);

}  // namespace kelvarn
