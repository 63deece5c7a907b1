// Serial bytes into lines and the session's diagnosis texts (the recent
// lines a reading carries are scales/reading.h's). Pure; used by the serial
// session's task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scales/reading.h"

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

    // Calls onLine(std::string_view text, bool cut) for each line these
    // bytes complete, in order; the text lasts until the call returns.
    // Nothing is allocated once the pending bytes' storage has grown to fit.
    template <class F>
    void take(std::string_view bytes, F&& onLine);
    // The lines these bytes complete, in order, as copies.
    std::vector<framedLine> add(std::string_view bytes);
    size_t pending() const { return pending_.size(); }

private:
    static bool endsLine(char c) { return c == '\x02' || c == '\x03' || c == '\n' || c == '\r'; }

    std::string pending_;
    bool pendingCut_ = false;  // pending_ continues a line that was flushed
};

template <class F>
void lineFramer::take(std::string_view bytes, F&& onLine) {
    for (char c : bytes) {
        if (!endsLine(c)) {
            pending_.push_back(c);
            continue;
        }
        if (!pending_.empty()) onLine(std::string_view(pending_), pendingCut_);
        pending_.clear();
        pendingCut_ = false;  // a line end: what follows starts a line
    }
    if (pending_.size() > maxPending) {
        onLine(std::string_view(pending_), true);
        pending_.clear();
        pendingCut_ = true;
    }
}

// The reading's error while the port is open but no bytes arrive.
std::string nothingArrivingMessage(const std::string& port, bool requestSet);
// The reading's error while bytes arrive but no line gives a weight.
std::string noWeightMessage(const std::string& port, std::string_view lastUnreadable);

}  // namespace kelvarn
