// A Modbus RTU master on an open serial stream: one register read at a
// time, what is arriving drained until the line falls silent before each
// request, the reply collected past a half-duplex converter's echo and
// judged whole with whatever came with it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "modbus/rtu_frame.h"
#include "scales/modbus_reader.h"
#include "scales/scale.h"
#include "serial/port.h"

namespace kelvarn {

// How long a unit has to answer once its request is out, beside the time
// the reply itself takes on the line. Indicators answer within tens to a
// few hundred milliseconds, and a USB converter adds some of its own; a
// unit that is silent for longer is taken as not answering, and it delays
// the other units of its bus by this much at each of its attempts.
inline constexpr std::chrono::milliseconds rtuResponseTimeout{500};

// The completed line settings of a scale's port for RTU (the serial
// defaults where the scale leaves them out); only the line is used.
serialSpec rtuLineSettings(const scaleDef& def);
// "9600 baud, 8 data bits, none parity, 1 stop bits", as the settings
// message names them.
std::string lineSettingsText(const serialSpec& spec);

class rtuLine {
public:
    // `port` outlives the line; `spec` holds the completed line settings and
    // `portName` names the port in messages.
    rtuLine(serialStream& port, const serialSpec& spec, std::string portName);

    // Reads `r` from `unit`: its register bytes (big-endian words, valid
    // until the next read), or why not. After a failure of the port itself
    // portFailed() is true and the port is to be closed; every other
    // failure was the unit's, and the line is silent again.
    result<std::span<const std::uint8_t>> read(std::uint8_t unit, const registerRequest& r);
    bool portFailed() const { return portFailed_; }

private:
    // Reads what is there and, while bytes come, until the line has been
    // silent for t3.5, keeping them after rx_'s bytes when `keep`; fails
    // when it never falls silent.
    result<> untilSilent(bool keep);
    // Reads into rx_ until the reply is whole or the deadline passes.
    result<> collect(std::span<const std::uint8_t> request, std::uint8_t fn,
                     steadyClock::time_point deadline);
    std::span<const std::uint8_t> received() const { return {rx_.data(), rxLen_}; }
    error portFailure(error cause);

    serialStream& port_;
    const std::string portName_;
    const rtuSilence silence_;
    const std::chrono::microseconds byteTime_;  // eleven bit times
    std::array<std::uint8_t, rtuReadRequestSize + maxRtuFrame> rx_{};
    std::size_t rxLen_ = 0;
    std::size_t overflow_ = 0;  // bytes beyond rx_ that came with the reply
    bool portFailed_ = false;
};

}  // namespace kelvarn
