// Serial ports on Windows: COM ports from the SERIALCOMM device map, opened
// exclusively through the communications API.
#include "serial/port_windows.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>

#include "net/socket.h"
#include "platform/wide_windows.h"
#include "serial/port.h"
#include "serial/port_rules.h"

namespace kelvarn {

using platform::narrow;
using platform::systemMessage;
using platform::widen;

static_assert(sizeof(DCB) == 28, "the DCB the communications API expects");

// ---- listing ----

namespace {

constexpr wchar_t serialCommKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The value's string data, or empty when it isn't a string.
std::wstring stringValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return {};
    if (type != REG_SZ || bytes == 0) return {};
    // One more wide character than reported, filled with zeros: the registry may hold a string
    // without its end mark. "COM3" stored with one is 10 bytes, which gives 10 / 2 + 1 = 6
    // characters, and the resize below cuts them to 4.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    data.resize(wcsnlen(data.c_str(), data.size()));
    return data;
}

}  // namespace

std::vector<serialPortInfo> listSerialPorts() {
    std::vector<serialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, serialCommKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;
    DWORD count = 0, longestName = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longestName, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return ports;
    }
    std::wstring name(longestName + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
        // RegEnumValueW takes the buffer's size in `length` and gives back the name's length, so
        // it is set anew for each value.
        DWORD length = static_cast<DWORD>(name.size());
        if (RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;
        std::wstring valueName(name.c_str(), length);
        std::wstring data = stringValue(key, valueName.c_str());
        if (data.empty()) continue;
        // The value's name is the kernel's device name (\Device\Silabser0).
        ports.push_back({narrow(data), converterDescription(narrow(valueName))});
    }
    RegCloseKey(key);
    sortByComNumber(ports);
    return ports;
}

// ---- line settings ----

void applyLineSettings(DCB& dcb, const serialSpec& spec) {
    dcbLineSettings s = dcbSettingsFor(spec);
    dcb.BaudRate = s.BaudRate;
    dcb.ByteSize = s.ByteSize;
    dcb.Parity = s.Parity;
    dcb.StopBits = s.StopBits;
    // The flag bit-fields are one DWORD after BaudRate; replaced whole.
    static_assert(offsetof(DCB, BaudRate) + sizeof(DWORD) + sizeof(DWORD) == offsetof(DCB, wReserved));
    // Bit-fields have no address, so the place is reckoned from BaudRate: that starts at byte 4,
    // the flags at 8 and wReserved at 12, as the assertion checks. Writing the whole word also
    // clears flow-control flags that the driver had on.
    std::memcpy(reinterpret_cast<char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), &s.Flags,
                sizeof s.Flags);
}

// ---- an open port ----

struct serialPort::state {
    HANDLE handle = INVALID_HANDLE_VALUE;
    context cancel;
    std::mutex io;
    // The read time-outs in force: the opening's (none) or a short read's
    // wait in milliseconds, changed only when a read asks for others.
    std::optional<DWORD> shortWait;

    ~state() { release(); }
    void release() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

namespace {

error systemError(DWORD code) {
    return error(systemMessage(code)).withCode(static_cast<int>(code));
}

error openError(DWORD code) {
    // The port is opened without sharing, so a COM port that another program holds answers with
    // access denied.
    if (code == ERROR_ACCESS_DENIED) return error(portInUseMessage).withCode(static_cast<int>(code));
    if (code == ERROR_FILE_NOT_FOUND) return error(noSuchPortMessage).withCode(static_cast<int>(code));
    return systemError(code);
}

error closedPortError() { return error("the port is closed", errorKind::closed); }

// What reads and writes on a handle get once the converter behind it was
// unplugged; the drivers differ in which one they give.
bool isLostCode(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_DEVICE_REMOVED ||
           code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE || code == ERROR_OPERATION_ABORTED;
}

}  // namespace

std::string serialDevicePath(const std::string& name) {
    // Without this prefix Windows finds only COM1 to COM9 by name; COM10 needs the form \\.\COM10.
    return name.starts_with("\\\\.\\") ? name : "\\\\.\\" + name;
}

namespace {

// A read returns 50 ms after the last byte, or after 200 ms with none; a
// write ends within 1 s.
COMMTIMEOUTS openingTimeouts() {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 50;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 200;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 1000;
    return timeouts;
}

// The driver's own "return at once with what there is, else wait for the
// first byte up to the constant" combination.
COMMTIMEOUTS shortReadTimeouts(DWORD waitMs) {
    COMMTIMEOUTS timeouts = openingTimeouts();
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = waitMs;
    return timeouts;
}

}  // namespace

result<serialPort> serialPort::open(const std::string& path, const serialSpec& spec,
                                    const context& cancel) {
    // Only a COM port: a path to a file, a pipe, a disk or a console would
    // be opened read-write as the service, and a share would be dialled.
    // The name is resolved once, by CreateFile itself, so nothing can change
    // between the check and the open.
    if (!isComDevicePath(path)) return fail(notAPortMessage);
    auto s = std::make_unique<state>();
    s->cancel = cancel;
    // Should a pipe's server stand behind the name, it may identify the
    // service but never act as it.
    s->handle = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (s->handle == INVALID_HANDLE_VALUE) return fail(openError(GetLastError()));
    // From here on a failure closes the handle (the state's destructor).
    // A COM name an administrator mapped to something else is no port.
    if (GetFileType(s->handle) != FILE_TYPE_CHAR) return fail(notAPortMessage);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(s->handle, &dcb))
        return fail(wrap(systemError(GetLastError()), "reading port settings"));
    applyLineSettings(dcb, spec);
    if (!SetCommState(s->handle, &dcb))
        return fail(settingsRefused(spec, systemError(GetLastError())));
    COMMTIMEOUTS timeouts = openingTimeouts();
    if (!SetCommTimeouts(s->handle, &timeouts)) return fail(systemError(GetLastError()));
    return serialPort(std::move(s));
}

serialPort::serialPort(std::unique_ptr<state> s) : s_(std::move(s)) {}
serialPort::serialPort(serialPort&& other) noexcept = default;
serialPort& serialPort::operator=(serialPort&& other) noexcept = default;
serialPort::~serialPort() = default;

bool serialPort::isOpen() const { return s_ && s_->handle != INVALID_HANDLE_VALUE; }
std::intptr_t serialPort::nativeHandle() const {
    // A closed port gives -1 too, as that is the value of INVALID_HANDLE_VALUE.
    return s_ ? reinterpret_cast<std::intptr_t>(s_->handle) : -1;
}

namespace {

result<size_t> readHandle(HANDLE handle, std::span<std::uint8_t> into) {
    DWORD got = 0;
    if (!ReadFile(handle, into.data(), static_cast<DWORD>(into.size()), &got, nullptr)) {
        DWORD code = GetLastError();
        if (isLostCode(code)) return fail(portLostError(systemMessage(code)).withCode(static_cast<int>(code)));
        return fail(systemError(code));
    }
    return static_cast<size_t>(got);
}

}  // namespace

result<size_t> serialPort::read(std::span<std::uint8_t> into) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->handle == INVALID_HANDLE_VALUE) return fail(closedPortError());
    if (s_->cancel.done()) return fail(cancelledError());
    if (s_->shortWait) {
        COMMTIMEOUTS timeouts = openingTimeouts();
        if (!SetCommTimeouts(s_->handle, &timeouts)) return fail(systemError(GetLastError()));
        s_->shortWait.reset();
    }
    // The time-outs set at opening bound the read to about 200 ms.
    return readHandle(s_->handle, into);
}

// The driver's time-outs count in milliseconds: a wait under one is one,
// and a wait of 0 reads what is there without waiting.
result<size_t> serialPort::readWithin(std::span<std::uint8_t> into,
                                      std::chrono::microseconds wait) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->handle == INVALID_HANDLE_VALUE) return fail(closedPortError());
    if (s_->cancel.done()) return fail(cancelledError());
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const DWORD waitMs = static_cast<DWORD>(std::clamp<long long>(ms, 0, 200));
    if (s_->shortWait != waitMs) {
        COMMTIMEOUTS timeouts = waitMs == 0 ? COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 1000}
                                            : shortReadTimeouts(waitMs);
        if (!SetCommTimeouts(s_->handle, &timeouts)) return fail(systemError(GetLastError()));
        s_->shortWait = waitMs;
    }
    return readHandle(s_->handle, into);
}

result<size_t> serialPort::write(std::span<const std::uint8_t> bytes) {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->handle == INVALID_HANDLE_VALUE) return fail(closedPortError());
    if (s_->cancel.done()) return fail(cancelledError());
    DWORD put = 0;
    if (!WriteFile(s_->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
        DWORD code = GetLastError();
        if (isLostCode(code)) return fail(portLostError(systemMessage(code)).withCode(static_cast<int>(code)));
        return fail(systemError(code));
    }
    return static_cast<size_t>(put);
}

result<> serialPort::stillThere() {
    if (!s_) return fail(closedPortError());
    std::lock_guard lock(s_->io);
    if (s_->handle == INVALID_HANDLE_VALUE) return fail(closedPortError());
    // Both ask the driver, and fail once the device behind the handle was
    // removed, even where reads keep completing with no bytes. Only the
    // codes of a removed device count: a driver that can't answer the
    // modem question (some virtual and network ports) still has its port.
    DWORD errors = 0, modem = 0;
    COMSTAT status{};
    if (!ClearCommError(s_->handle, &errors, &status) || !GetCommModemStatus(s_->handle, &modem)) {
        DWORD code = GetLastError();
        if (isLostCode(code)) return fail(portLostError(systemMessage(code)).withCode(static_cast<int>(code)));
    }
    return {};
}

result<> serialPort::close() {
    if (!s_) return {};
    // A read waiting on the port ends within its 200 ms bound, then the
    // handle goes.
    std::lock_guard lock(s_->io);
    // Released under the lock, so a read or write that was queued for it finds
    // INVALID_HANDLE_VALUE and reports a closed port. A second close() does nothing.
    s_->release();
    return {};
}

}  // namespace kelvarn
