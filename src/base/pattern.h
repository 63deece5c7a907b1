// Regular expressions in RE2 syntax (Perl-like: no back-references, no
// look-around; "^" and "$" at the ends of the whole text; "." never a line
// break; \d the ASCII digits), matched unanchored and leftmost-first over
// UTF-8 text. RE2 itself on both builds, so matching takes time linear in
// the text and a pattern behaves alike everywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kelvarn {

struct patternMatch {
    std::string text;  // the whole match
    // Groups 1, 2, ...; none for a group that took no part in the match.
    std::vector<std::optional<std::string>> groups;
};

class pattern {
public:
    // The compiled expression, or why it is not one ("missing ]").
    static result<pattern> compile(std::string_view expression);

    // True when the expression matches somewhere in text.
    bool matches(std::string_view text) const;
    // The leftmost-first match with its groups; none when nothing matches.
    std::optional<patternMatch> find(std::string_view text) const;
    // The whole leftmost-first match starting at or after `from` (a view into
    // text, nothing copied; "^" still means the start of text); none when
    // nothing matches there.
    std::optional<std::string_view> findFrom(std::string_view text, size_t from) const;
    // Capturing groups, counted by opening bracket.
    int groupCount() const;

    struct engine;

private:
    explicit pattern(std::shared_ptr<const engine> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const engine> compiled_;
};

}  // namespace kelvarn
