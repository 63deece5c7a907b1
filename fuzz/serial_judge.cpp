// Bytes from a serial line at one setting of a search, in the pieces reads
// hand them over in, through the judge: it keeps no more than its few
// lines, each a clean line of an indicator's length, never calls a setting
// both clean and wrong, and its interval is never negative.
#include <chrono>
#include <cstdint>
#include <string>

#include "discovery/serial_search.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    lineJudge judge;
    steadyClock::time_point at{};
    while (in.remaining_bytes() > 0) {
        at += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 300));
        std::string piece = in.ConsumeRandomLengthString(512);
        judge.take(piece, at);
        require(!(judge.clean() && judge.garbage()), "a setting is never both clean and wrong");
        require(judge.lines().size() <= lineJudge::keptLines, "the judge keeps a few lines");
    }
    for (const auto& line : judge.lines()) {
        require(!line.text.empty() && line.text.size() <= lineJudge::longestLine,
                "a kept line has an indicator's length", line.text);
        for (char c : line.text)
            require((c >= 0x20 && c < 0x7f) || c == '\t', "a kept line is printable ASCII", line.text);
        require(lineShape(line.text).size() <= line.text.size(), "a shape is never longer than its line");
    }
    if (auto every = judge.interval()) require(every->count() >= 0, "lines never come before earlier ones");
    return 0;
}
