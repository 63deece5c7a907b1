/*
 * Compiles RE2 expressions and runs unanchored searches with them. compile() builds an engine,
 * checks that RE2 accepted the expression and only then wraps it in a pattern, so the searching
 * methods need not check again. They share that engine through a pointer to const and differ in
 * how many submatches they ask for, from none in matches() to the full set in find().
 */
#include "base/pattern.h"

#include <re2/re2.h>

namespace kelvarn {

struct pattern::engine {
    explicit engine(std::string_view expression, const RE2::Options& options)
        : re(re2::StringPiece(expression.data(), expression.size()), options) {}
    RE2 re;
};

namespace {

RE2::Options perlLike() {
    RE2::Options options;  // the defaults are the Perl-like mode
    // A bad pattern is the caller's to report, never RE2's on stderr.
    options.set_log_errors(false);
    return options;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

result<pattern> pattern::compile(std::string_view expression) {
    auto compiled = std::make_shared<const engine>(expression, perlLike());
    if (!compiled->re.ok()) return fail(std::move(compiled->re.error()));
    return pattern(std::move(compiled));
}

bool pattern::matches(std::string_view text) const {
    return compiled_->re.Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<patternMatch> pattern::find(std::string_view text) const {
    const RE2& re = compiled_->re;
    // Slot 0 holds the whole match, hence the extra one: "(a)|(b)" has two groups and needs three
    // slots.
    std::vector<re2::StringPiece> found(size_t(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(piece(text), 0, text.size(), RE2::UNANCHORED, found.data(), int(found.size())))
        return std::nullopt;
    patternMatch match{std::string(found[0].data(), found[0].size()), {}};
    for (size_t i = 1; i < found.size(); i++) {
        // On "b", "(a)|(b)" leaves slot 1 with null data, stored as nullopt, while slot 2 becomes
        // "b".
        if (found[i].data())
            match.groups.emplace_back(std::string(found[i].data(), found[i].size()));
        else
            match.groups.emplace_back(std::nullopt);
    }
    return match;
}

std::optional<std::string_view> pattern::findFrom(std::string_view text, size_t from) const {
    // from == text.size() is allowed, since an empty match can still sit at the end.
    if (from > text.size()) return std::nullopt;
    re2::StringPiece found;
    if (!compiled_->re.Match(piece(text), from, text.size(), RE2::UNANCHORED, &found, 1))
        return std::nullopt;
    return std::string_view(found.data(), found.size());
}

int pattern::groupCount() const { return compiled_->re.NumberOfCapturingGroups(); }

}  // namespace kelvarn
