// RE2 syntax on the standard library's ECMAScript engine. The pattern is
// rewritten piece by piece into ECMAScript with RE2's meaning; whatever has
// no faithful rewrite is refused, so it fails to compile here as it would
// (or might behave differently) there.
#include "base/pattern.h"

#include <regex>

#include "platform/wide_windows.h"

namespace kelvarn {

namespace {

// RE2's classes (\w, \b, \d, [[:alpha:]] and the rest) are ASCII only; the
// standard traits would ask the C runtime about every code point.
struct asciiTraits : std::regex_traits<wchar_t> {
    // Hides the base's isctype instead of overriding a virtual; basic_regex calls it through its
    // traits type, so this one is used.
    bool isctype(wchar_t c, char_class_type type) const {
        return c < 0x80 && std::regex_traits<wchar_t>::isctype(c, type);
    }
};

using asciiRegex = std::basic_regex<wchar_t, asciiTraits>;

}  // namespace

struct pattern::engine {
    asciiRegex re;
};

namespace {

// "." in RE2 is any code point but a line break; ECMAScript's also skips
// "\r" and would split a surrogate pair.
constexpr std::wstring_view anyButNewline =
    L"(?:[^\\n\\uD800-\\uDFFF]|[\\uD800-\\uDBFF][\\uDC00-\\uDFFF])";
// RE2's \s is Perl's: no \v and no Unicode spaces.
constexpr std::wstring_view perlSpaces = L"\\t\\n\\f\\r ";
constexpr int maxRepeat = 1000;  // RE2's own limit for {n,m}

bool isAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool isHexDigit(wchar_t c) {
    return isAsciiDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}
bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
// Expects a character that isHexDigit() accepted. Or-ing 0x20 lowers a letter, so 'F' becomes 'f'
// and gives 5 + 10 = 15.
unsigned hexValue(wchar_t c) {
    return isAsciiDigit(c) ? unsigned(c - L'0') : unsigned((c | 0x20) - L'a' + 10);
}

std::wstring hex4(unsigned value) {
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out = L"\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 15];
    return out;
}

// A single left-to-right pass over the wide pattern: at_ is the next unread unit, out_ the
// ECMAScript text so far, and inClass_ selects which piece reader goes next. Each step takes at
// least one unit, so the pass ends. One object serves one run(), as nothing resets this state.
class translator {
public:
    explicit translator(std::wstring source) : in_(std::move(source)) {}

    result<std::wstring> run() {
        takeLeadingFlags();
        while (at_ < in_.size()) {
            if (auto step = inClass_ ? classPiece() : piece(); !step) return fail(std::move(step.error()));
        }
        // Only an open class is caught here; an unbalanced "(" is copied through and left to the
        // regex constructor in compile().
        if (inClass_) return fail("missing closing ]");
        return out_;
    }

    // Meaningful only after run(). ECMAScript has no inline (?i), so compile() passes this on as
    // icase.
    bool ignoreCase() const { return ignoreCase_; }

private:
    std::wstring in_;
    size_t at_ = 0;
    std::wstring out_;
    bool ignoreCase_ = false;
    bool inClass_ = false;
    bool classStart_ = false;
    // The last piece was a repetition ("*", "{2}", "+?"), which RE2 will not
    // repeat again.
    bool repeated_ = false;

    // Past the end this gives NUL, which is none of the syntax characters tested for, so callers
    // can look ahead without a length check.
    wchar_t peek(size_t ahead = 0) const {
        return at_ + ahead < in_.size() ? in_[at_ + ahead] : L'\0';
    }
    bool startsWith(std::wstring_view s) const {
        return std::wstring_view(in_).substr(at_).starts_with(s);
    }
    static result<> refuse(std::string what) { return fail(what + " is not supported here"); }

    // Flags apply to the whole expression only when they lead it; "i" is
    // the one that has an ECMAScript twin.
    void takeLeadingFlags() {
        // Loops so that "(?i)(?i)a" loses both groups. Anything but a run of i's closed by ")"
        // stays unread for group() to judge, such as "(?:" or "(?s)".
        while (startsWith(L"(?")) {
            size_t end = at_ + 2;
            while (end < in_.size() && in_[end] == L'i') end++;
            if (end == at_ + 2 || end >= in_.size() || in_[end] != L')') return;
            ignoreCase_ = true;
            at_ = end + 1;
        }
    }

    result<> piece() {
        // Saved before the reset, so only adjacent repetitions clash: "a**" fails, "a*b*" does
        // not.
        bool afterRepeat = repeated_;
        repeated_ = false;
        wchar_t c = in_[at_++];
        switch (c) {
            case L'*':
            case L'+':
            case L'?':
                if (afterRepeat) return fail("bad repetition operator");
                out_ += c;
                // The lazy mark is taken together with its operator; left for the next step, the
                // "?" in "a*?" would fail as a second repetition.
                if (peek() == L'?') out_ += in_[at_++];
                repeated_ = true;
                return {};
            case L'{': {
                auto taken = brace();
                // brace() sets repeated_ only for a real repetition, so "a*{2}" fails while "a*{x"
                // goes on with a literal brace.
                if (taken && repeated_ && afterRepeat) return fail("bad repetition operator");
                return taken;
            }
            case L'\\': return escape();
            case L'.': out_ += anyButNewline; return {};
            case L'[': return openClass();
            case L'(': return group();
            case L'}': out_ += L"\\}"; return {};
            default:
                if (isHighSurrogate(c) && at_ < in_.size()) {
                    // One code point, so a following quantifier repeats all of it.
                    out_ += L"(?:";
                    out_ += c;
                    out_ += in_[at_++];
                    out_ += L')';
                } else {
                    out_ += c;
                }
                return {};
        }
    }

    result<> group() {
        if (peek() != L'?') {
            out_ += L'(';
            return {};
        }
        if (peek(1) == L':') {
            out_ += L"(?:";
            at_ += 2;
            return {};
        }
        // Named groups keep their number as plain groups.
        size_t nameAt = peek(1) == L'P' && peek(2) == L'<' ? at_ + 3
                        : peek(1) == L'<'                  ? at_ + 2
                                                           : 0;
        // nameAt is 0 when there is no name; a real position is at least 3. In "(?P<year>a)" it is
        // 4, close is 8, and reading resumes at 9 with a bare "(" written. A "=" or "!" after
        // "(?<" means look-behind and falls through to the refusals.
        if (nameAt && nameAt < in_.size() && in_[nameAt] != L'=' && in_[nameAt] != L'!') {
            size_t close = in_.find(L'>', nameAt);
            if (close == std::wstring::npos || close == nameAt)
                return fail("invalid named capture group");
            at_ = close + 1;
            out_ += L'(';
            return {};
        }
        if (peek(1) == L'P') return fail("invalid named capture group");
        if (isAsciiLetter(peek(1)) || peek(1) == L'-')
            return refuse("a flag group other than a leading (?i)");
        return refuse("look-around");
    }

    // "{n}", "{n,}" and "{n,m}" repeat; any other brace is a literal in RE2.
    result<> brace() {
        // i scans ahead while at_ stays just past the brace, so when the brace proves literal the
        // text after it is still read as ordinary pieces.
        size_t i = at_;
        // Reads digits at i and tells whether there were any. It stops once the value exceeds
        // maxRepeat, so the value never passes 10009 and cannot overflow.
        auto number = [&](int& value) {
            size_t start = i;
            value = 0;
            while (i < in_.size() && isAsciiDigit(in_[i]) && value <= maxRepeat)
                value = value * 10 + (in_[i++] - L'0');
            return i > start;
        };
        int low = 0, high = 0;
        bool repeat = number(low);
        if (repeat && i < in_.size() && in_[i] == L',') {
            i++;
            high = low;
            if (i < in_.size() && isAsciiDigit(in_[i])) repeat = number(high) && high >= low;
        }
        repeat = repeat && i < in_.size() && in_[i] == L'}';
        if (!repeat) {
            out_ += L"\\{";
            return {};
        }
        if (low > maxRepeat || high > maxRepeat) return fail("bad repetition operator");
        // Copies the repetition unchanged, from the "{" at at_ - 1 through the "}" at i: in
        // "a{2,3}" that is 5 units from position 1.
        out_.append(in_, at_ - 1, i + 1 - (at_ - 1));
        at_ = i + 1;
        if (peek() == L'?') out_ += in_[at_++];
        repeated_ = true;
        return {};
    }

    result<> escape() {
        if (at_ >= in_.size()) return fail("trailing \\");
        wchar_t c = in_[at_++];
        switch (c) {
            case L'd': out_ += L"[0-9]"; return {};
            case L'D': out_ += L"[^0-9]"; return {};
            case L's':
                out_ += L'[';
                out_ += perlSpaces;
                out_ += L']';
                return {};
            case L'S':
                out_ += L"[^";
                out_ += perlSpaces;
                out_ += L']';
                return {};
            case L'A': out_ += L'^'; return {};
            case L'z': out_ += L'$'; return {};
            case L'w':
            case L'W':
            case L'b':
            case L'B':
            case L'n':
            case L't':
            case L'r':
            case L'f':
            case L'v':
                out_ += L'\\';
                out_ += c;
                return {};
            default: return commonEscape(c);
        }
    }

    // Escapes with one meaning inside and outside a class.
    result<> commonEscape(wchar_t c) {
        if (c == L'a') {
            out_ += L"\\x07";
            return {};
        }
        if (c == L'x') return hexEscape();
        // With ASCII punctuation handled here, the lines below see only letters, digits and units
        // from 0x80 up; the last kind ends as an invalid escape.
        if (c < 0x80 && !isAsciiLetter(c) && !isAsciiDigit(c)) {
            out_ += L'\\';
            out_ += c;
            return {};
        }
        if (c >= L'0' && c <= L'7') return octalEscape(c);
        if (isAsciiDigit(c)) return refuse("a back-reference");
        if (c == L'p' || c == L'P') return refuse("a Unicode class");
        if (c == L'Q' || c == L'C') return refuse(std::string("\\") + char(c));
        return fail("invalid escape sequence");
    }

    // As RE2 reads them: \0 and up to two more octal digits, or \1-\7 with
    // one or two more (a lone \1 would be a back-reference).
    result<> octalEscape(wchar_t first) {
        auto octal = [](wchar_t d) { return d >= L'0' && d <= L'7'; };
        if (first != L'0' && !octal(peek())) return refuse("a back-reference");
        unsigned value = unsigned(first - L'0');
        for (int more = 0; more < 2 && octal(peek()); more++)
            value = value * 8 + unsigned(in_[at_++] - L'0');
        out_ += hex4(value);
        return {};
    }

    result<> hexEscape() {
        unsigned value = 0;
        if (peek() == L'{') {
            size_t close = in_.find(L'}', at_);
            if (close == std::wstring::npos || close == at_ + 1)
                return fail("invalid escape sequence");
            for (size_t i = at_ + 1; i < close; i++) {
                // The size test comes before each digit is added, so value peaks at 0x10FFFFFF and
                // cannot wrap, however many digits stand in the braces.
                if (!isHexDigit(in_[i]) || value > 0x10FFFF) return fail("invalid escape sequence");
                value = value * 16 + hexValue(in_[i]);
            }
            at_ = close + 1;
        } else {
            if (!isHexDigit(peek()) || !isHexDigit(peek(1))) return fail("invalid escape sequence");
            value = hexValue(peek()) * 16 + hexValue(peek(1));
            at_ += 2;
        }
        if (value > 0xFFFF) return refuse("a code point beyond U+FFFF in an escape");
        if (value >= 0xD800 && value <= 0xDFFF) return fail("invalid escape sequence");
        out_ += hex4(value);
        return {};
    }

    result<> openClass() {
        out_ += L'[';
        // The "^" is taken here so that classStart_ still holds for what follows it: in "[^]a]"
        // the first "]" is a member.
        if (peek() == L'^') {
            out_ += L'^';
            at_++;
        }
        inClass_ = true;
        classStart_ = true;
        return {};
    }

    result<> classPiece() {
        wchar_t c = in_[at_++];
        bool first = classStart_;
        classStart_ = false;
        if (c == L']') {
            // A "]" first in the class is a literal in RE2, an empty class
            // in ECMAScript.
            if (first) {
                out_ += L"\\]";
            } else {
                out_ += L']';
                inClass_ = false;
            }
            return {};
        }
        if (c == L'[') {
            if (peek() == L':') return refuse("a [:name:] class");
            // Unescaped, "[." or "[=" inside a class would start a collating element or
            // equivalence class in std::regex.
            out_ += L"\\[";
            return {};
        }
        // In UTF-16 such a code point is two units, which a class would take as two separate
        // members.
        if (isHighSurrogate(c)) return refuse("a code point beyond U+FFFF in a class");
        if (c != L'\\') {
            out_ += c;
            return {};
        }
        if (at_ >= in_.size()) return fail("missing closing ]");
        wchar_t e = in_[at_++];
        switch (e) {
            // No brackets here, unlike in escape(): the digits or spaces join the members of the
            // class already open.
            case L'd': out_ += L"0-9"; return {};
            case L's': out_ += perlSpaces; return {};
            case L'w':
            case L'W':
            case L'n':
            case L't':
            case L'r':
            case L'f':
            case L'v':
                out_ += L'\\';
                out_ += e;
                return {};
            case L'D':
            case L'S': return refuse("a negated class escape inside a class");
            // \b lands here too and is reported as invalid; passed through, it would mean a
            // backspace inside an ECMAScript class.
            default: return commonEscape(e);
        }
    }
};

}  // namespace

// Two stages can reject a pattern: the translator, and the regex constructor, which throws for
// what the translator copies unchecked, such as an unbalanced parenthesis. Both come back as an
// error result, so callers see no regex_error.
result<pattern> pattern::compile(std::string_view expression) {
    translator translate(platform::widen(expression));
    auto ecmascript = translate.run();
    if (!ecmascript) return fail(std::move(ecmascript.error()));
    auto flags = std::regex_constants::ECMAScript;
    if (translate.ignoreCase()) flags |= std::regex_constants::icase;
    try {
        return pattern(std::make_shared<const engine>(engine{asciiRegex(*ecmascript, flags)}));
    } catch (const std::regex_error& e) {
        return fail(e.what());
    }
}

// The engine works on wide text, so the text is converted on each call. False stands both for no
// match and for a search that threw.
bool pattern::matches(std::string_view text) const {
    std::wstring wide = platform::widen(text);
    try {
        return std::regex_search(wide, compiled_->re);
    } catch (const std::regex_error&) {
        return false;  // the engine gave up on a text too complex for it
    }
}

std::optional<patternMatch> pattern::find(std::string_view text) const {
    std::wstring wide = platform::widen(text);
    // found keeps iterators into wide, so wide has to stay alive and unchanged until narrow() has
    // made the copies below.
    std::wsmatch found;
    try {
        if (!std::regex_search(wide, found, compiled_->re)) return std::nullopt;
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
    patternMatch match{platform::narrow(found.str(0)), {}};
    // Index 0 is the whole match, already stored in text, so groups[0] is group 1. An unmatched
    // group still gets an entry, which keeps the later groups at their own numbers.
    for (size_t i = 1; i < found.size(); i++) {
        if (found[i].matched)
            match.groups.emplace_back(platform::narrow(found.str(i)));
        else
            match.groups.emplace_back(std::nullopt);
    }
    return match;
}

}  // namespace kelvarn
