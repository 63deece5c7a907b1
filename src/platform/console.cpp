/*
 * Asks questions on the console and reads the answers line by line. Each question prints its
 * prompt, takes one line from a shared lineReader and trims it. That reader lives across
 * questions, so bytes read beyond one line answer the next.
 */
#include "platform/console.h"

#include "base/text.h"

namespace kelvarn {

std::string lineReader::readLine() {
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end + 1);
            buffered_.erase(0, end + 1);
            return line;
        }
        // Hands out a last line that has no line feed; after that, each call returns an empty
        // string.
        if (ended_) return std::exchange(buffered_, {});
        char chunk[4096];
        long n = read_(chunk, sizeof chunk);
        if (n <= 0) ended_ = true;
        else buffered_.append(chunk, size_t(n));
    }
}

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The one reader of standard input for the life of the process.
lineReader& consoleInput() {
    static lineReader reader(platform::readStdin);
    return reader;
}

}  // namespace

std::string trimUnicodeSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        // Bytes that aren't valid UTF-8 stop the trimming and are kept.
        utf8Rune r = decodeRune(text.substr(start));
        if (!r.valid || !isUnicodeSpace(r.value)) break;
        start += r.size;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        size_t at = end - 1;
        while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        utf8Rune r = decodeRune(text.substr(at, end - at));
        // The size check rejects stray continuation bytes: the decoded character must reach
        // exactly to end.
        if (!r.valid || r.size != end - at || !isUnicodeSpace(r.value)) break;
        end = at;
    }
    return std::string(text.substr(start, end - start));
}

std::string ask(std::string_view prompt) {
    platform::writeStdout(prompt);
    return trimUnicodeSpace(consoleInput().readLine());
}

bool consoleInputEnded() { return consoleInput().exhausted(); }

void setConsoleInput(lineReader::source source) {
    if (!source) source = platform::readStdin;
    // Replaces the ended flag too, so questions work again after an earlier source ran out.
    consoleInput() = lineReader(std::move(source));
}

}  // namespace kelvarn
