// The serial half of a search: every port of the PC examined on a task of
// its own, listened to at the usual line settings before anything is
// written, then asked with the serial profiles' requests; the lines found
// are read with each serial profile.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "discovery/records.h"
#include "scales/profiles.h"
#include "scales/scale.h"
#include "serial/framing.h"
#include "serial/port.h"

namespace kelvarn {

// The settings a port is listened at, most used first: 9600, 2400, 4800,
// 19200, 38400 and 115200 baud, each with 8N1, 7E1 and 7O1.
const std::vector<serialSpec>& listenSettings();
// "9600 8N1", "2400 7E1".
std::string settingText(const serialSpec& spec);

// How long a port is listened to at one setting; a setting whose bytes are
// clean but whose lines are still too few is given up to promisingWindow.
inline constexpr auto listenWindow = std::chrono::milliseconds(1000);
inline constexpr auto promisingWindow = std::chrono::milliseconds(3000);
// A sending indicator is heard at any setting (a UART at the wrong speed or
// parity receives garbage, not silence), so a port that gave no byte at all
// at the first settings is silent and is asked instead.
inline constexpr int silentAfterSettings = 3;
// How long an answer to a request may take to come.
inline constexpr auto answerWindow = std::chrono::milliseconds(500);
// Ports examined at once; more wait for a free turn.
inline constexpr std::size_t portsAtOnce = 16;

// Judges the bytes heard at one setting: line ends or STX/ETX framing, the
// share of printable bytes, lines of a repeated shape, their interval.
// Bounded: it keeps a few lines and counts the rest.
class lineJudge {
public:
    struct heardLine {
        std::string text;
        steadyClock::time_point at;
    };
    static constexpr std::size_t keptLines = 8;
    static constexpr std::size_t longestLine = 120;
    static constexpr std::size_t cleanLinesNeeded = 3;
    // More bytes than this at one setting without clean lines is garbage
    // (a flood), whatever its share of printable bytes.
    static constexpr std::size_t mostBytes = 4096;

    void take(std::string_view bytes, steadyClock::time_point at);

    std::size_t bytes() const { return bytes_; }
    // Enough clean lines of one shape, in bytes that are mostly printable.
    bool clean() const;
    // The setting is wrong: garbage, a flood or lines without end.
    bool garbage() const;
    // Printable so far and a clean line already: worth a longer listen.
    bool promising() const;
    // At least one clean line, for an answer to a request.
    bool answered() const { return !lines_.empty() && printableShare() >= 0.9; }
    // The latest clean lines, oldest first.
    const std::vector<heardLine>& lines() const { return lines_; }
    // The time between the kept clean lines, when there are two.
    std::optional<steadyClock::duration> interval() const;

private:
    double printableShare() const;
    void takeLine(std::string_view text, bool cut, steadyClock::time_point at);

    lineFramer framer_;
    std::size_t bytes_ = 0;
    std::size_t printable_ = 0;
    std::size_t cutLines_ = 0;
    std::vector<heardLine> lines_;
    std::string shape_;  // the shape most lines have had
    std::size_t shapeCount_ = 0;
};

// The shape of a line: each run of digits, spaces, points and commas as
// one '#', so that weights of any size share their line's shape.
std::string lineShape(std::string_view line);

// True when the two names lead to the same port.
bool samePort(std::string_view a, std::string_view b);

// One port examined: listened to, then asked, its lines read with each
// serial profile. Every port it opens is closed before it returns.
foundPort searchPort(const context& cancel, const serialPortInfo& port,
                     const std::vector<profileDef>& profiles);

// Every port at once (at most portsAtOnce at a time), in the listing's
// order; a port a configured scale names is never opened. Returns once
// every port is closed; once `cancel` ends that is within about 0.3 s.
std::vector<foundPort> searchSerialPorts(const context& cancel,
                                         const std::vector<serialPortInfo>& ports,
                                         const std::vector<profileDef>& profiles,
                                         const std::vector<scaleDef>& scales);

}  // namespace kelvarn
