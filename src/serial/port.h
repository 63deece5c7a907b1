// Serial ports: the PC's ports as listed for the back end, and one port
// opened with a scale's line settings as a byte stream. Twins:
// port_posix.cpp (tty devices), port_windows.cpp (COM ports).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "scales/scale.h"

namespace kelvarn {

// One port as listed for the back end.
struct serialPortInfo {
    std::string Name;         // COM3 on Windows, /dev/ttyUSB0 on Linux
    std::string Description;  // "USB converter", or empty

    template <class F>
    void fields(F& f) {
        f("name", Name);
        f("description", Description, omitEmpty);
    }
};

// The PC's ports, sorted (by COM number on Windows; by family and number on
// Linux). Never fails: what can't be read gives fewer entries or none.
std::vector<serialPortInfo> listSerialPorts();

// An open byte stream as the serial session uses it.
class serialStream {
public:
    virtual ~serialStream() = default;
    // Returns after at most about 200 ms, with 0 bytes on a silent line;
    // once bytes arrive it returns with those (Linux: at once; Windows: after
    // a 50 ms pause on the line), or when `into` is full. A port that went
    // away is errorKind::portLost.
    virtual result<size_t> read(std::span<std::uint8_t> into) = 0;
    // The same with a wait of its own: returns with the bytes there are as
    // soon as any are, or with 0 after `wait` (at once when it is 0). The
    // Modbus RTU master times its silent intervals with it. A stream
    // without short waits reads as `read` does.
    virtual result<size_t> readWithin(std::span<std::uint8_t> into,
                                      std::chrono::microseconds wait) {
        (void)wait;
        return read(into);
    }
    // Ends within about 1 s; the count may be short of the bytes given.
    virtual result<size_t> write(std::span<const std::uint8_t> bytes) = 0;
    virtual result<> close() = 0;
    // Whether the port is still the one its name leads to, for a line that
    // has been silent for long: errorKind::portLost when its name now leads
    // elsewhere (Linux) or the device no longer answers (Windows).
    virtual result<> stillThere() { return {}; }
};

// A port opened exclusively, in raw mode with DTR and RTS raised.
class serialPort final : public serialStream {
public:
    serialPort() = default;
    serialPort(serialPort&& other) noexcept;
    serialPort& operator=(serialPort&& other) noexcept;
    ~serialPort() override;

    // `cancel` cuts a read or a write short (errorKind::cancelled).
    static result<serialPort> open(const std::string& name, const serialSpec& spec,
                                   const context& cancel);

    result<size_t> read(std::span<std::uint8_t> into) override;
    result<size_t> readWithin(std::span<std::uint8_t> into, std::chrono::microseconds wait) override;
    result<size_t> write(std::span<const std::uint8_t> bytes) override;
    // Safe to call from another task while a read waits: the read ends first.
    result<> close() override;
    result<> stillThere() override;

    bool isOpen() const;
    // The system's handle (a descriptor on Linux, a HANDLE on Windows).
    std::intptr_t nativeHandle() const;

private:
    struct state;
    explicit serialPort(std::unique_ptr<state> s);
    std::unique_ptr<state> s_;
};

// Opens a port by name with the completed line settings (only the baud
// rate, data bits, parity and stop bits are used). Linux takes a bare name
// as /dev/NAME and an absolute path as it stands; Windows takes COM3 as
// \\.\COM3 and a name already in that form as it stands.
result<serialPort> openSerial(const std::string& name, const serialSpec& spec,
                              const context& cancel = context());
// The device path a port name stands for, by the platform's rule above.
std::string serialDevicePath(const std::string& name);

// How sessions open ports; replaceable so that another transport can stand
// in without the session changing. The context cuts the stream's reads and
// writes short once it ends.
using serialOpenerFn = std::function<result<std::unique_ptr<serialStream>>(
    const std::string&, const serialSpec&, const context&)>;
// Opens through the current opener (openSerial unless replaced).
result<std::unique_ptr<serialStream>> openThroughSerialOpener(const std::string& name,
                                                               const serialSpec& spec,
                                                               const context& cancel = context());
// Puts `opener` in place and returns the one it replaces.
serialOpenerFn replaceSerialOpener(serialOpenerFn opener);

}  // namespace kelvarn
