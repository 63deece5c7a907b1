// Serial bytes into lines, the recent lines a scale's readings carry, and
// the session's diagnosis texts. Pure; used by the serial session's task.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

// One line as the framer cut it.
struct framedLine {
    std::string text;
    // A piece of a line, never to be read as a weight: bytes flushed without
    // their line end, or the rest of that line up to its end (12345.6 cut
    // after 12 would otherwise read as 12 and then as 345.6).
    bool cut = false;

    bool operator==(const framedLine&) const = default;
};

// Cuts received bytes into lines: STX, ETX, LF and CR each end a line and
// are dropped, and empty lines vanish. More than maxPending bytes without a
// line end become a cut line of their own, so a line is never longer than
// maxPending plus the bytes of one read.
class lineFramer {
public:
    static constexpr size_t maxPending = 512;

    // The lines these bytes complete, in order.
    std::vector<framedLine> add(std::string_view bytes);
    size_t pending() const { return pending_.size(); }

private:
    std::string pending_;
    bool pendingCut_ = false;  // pending_ continues a line that was flushed
};

// The printable forms of the latest lines, oldest first, at most `keep`.
// Each form is cut to maxShownBytes, so a line of garbage costs little.
class recentLines {
public:
    static constexpr size_t keep = 8;
    static constexpr size_t maxShownBytes = 256;

    void add(std::string_view line);
    bool empty() const { return lines_.empty(); }
    std::vector<std::string> copy() const { return {lines_.begin(), lines_.end()}; }

private:
    std::deque<std::string> lines_;
};

// The reading's error while the port is open but no bytes arrive.
std::string nothingArrivingMessage(const std::string& port, bool requestSet);
// The reading's error while bytes arrive but no line gives a weight.
std::string noWeightMessage(const std::string& port, std::string_view lastUnreadable);

}  // namespace kelvarn
