// Console questions and the administrator-rights gate of the commands that
// change the machine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

// Lines from a byte source, buffered so that lines typed ahead of a
// question wait for the next one.
class lineReader {
public:
    // read fills up to n bytes and returns how many; 0 or less ends input.
    using source = std::function<long(char* buffer, std::size_t n)>;
    explicit lineReader(source read) : read_(std::move(read)) {}
    // One line up to and including its line feed, or what was left at the
    // end of input.
    std::string readLine();

private:
    source read_;
    std::string buffered_;
    bool ended_ = false;
};

// Trims spaces, tabs, line ends and the other Unicode white space.
std::string trimUnicodeSpace(std::string_view text);

// Prints the prompt without a line end and returns the answer, trimmed;
// the end of input is an empty answer.
std::string ask(std::string_view prompt);

// Returns only when the process has administrator rights; otherwise starts
// an elevated copy with the same arguments and ends this process.
void needAdmin(const std::vector<std::string>& args);

}  // namespace kelvarn
