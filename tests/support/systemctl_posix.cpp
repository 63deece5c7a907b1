/*
 * Writes a shell script that poses as systemctl and steers it through small files beside it. The
 * test's side writes `state`, `mainpid` and `refuse` and reads `calls`; the script reads the first
 * three, appends to `calls`, and changes the state itself on start and stop. Apart from that, a
 * small parser turns the text of a unit file into the words of its command and environment,
 * failing the test on syntax it refuses.
 */
#include "support/systemctl_posix.h"

#include <gtest/gtest.h>

#include "support/process_posix.h"
#include "support/support.h"

namespace kelvarn::test {

namespace {

// A call `systemctl show -p MainPID x` is logged as `show|-p|MainPID|x|`, and its third argument
// picks the answer. Logging comes before the refusal, so refused calls are in the list too.
// Without a `state` or `mainpid` file the answers are `inactive` and 0.
constexpr const char* script = R"sh(#!/bin/sh
here=$(dirname "$0")
line=""
for a in "$@"; do line="$line$a|"; done
echo "$line" >> "$here/calls"
if grep -qx "$1" "$here/refuse" 2>/dev/null; then
  echo "Failed to $1 unit: Access denied" >&2
  exit 1
fi
case "$1" in
  show)
    if [ "$3" = MainPID ]; then echo "MainPID=$(cat "$here/mainpid" 2>/dev/null || echo 0)"
    else echo "ActiveState=$(cat "$here/state" 2>/dev/null || echo inactive)"; fi ;;
  stop)
    # Told stopped at once, as Windows tells it, while the process may take longer.
    echo inactive > "$here/state"
    if [ -s "$here/mainpid" ]; then kill -TERM "$(cat "$here/mainpid")" 2>/dev/null; echo 0 > "$here/mainpid"; fi ;;
  start) echo active > "$here/state" ;;
esac
exit 0
)sh";

}  // namespace

fakeSystemctl::fakeSystemctl(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    writeFile(program(), script);
    // The script can be run as a program only with the execute bit, which owner_all includes.
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
}

std::vector<std::string> fakeSystemctl::calls() const {
    return wholeLines(readFile(folder_ / "calls"));
}

void fakeSystemctl::forgetCalls() const {
    // The error code takes the place of an exception if the removal fails.
    std::error_code ignored;
    std::filesystem::remove(folder_ / "calls", ignored);
}

void fakeSystemctl::setState(const std::string& activeState) const {
    writeFile(folder_ / "state", activeState + "\n");
}

void fakeSystemctl::setMainProcess(pid_t pid) const {
    writeFile(folder_ / "mainpid", std::to_string(pid) + "\n");
}

void fakeSystemctl::refuse(const std::string& subcommand) const {
    writeFile(folder_ / "refuse", subcommand + "\n");
}

namespace {

// One item of a line: a whole item in double or single quotes, or a run of
// characters up to white space; C escapes and "%%" resolved.
std::vector<std::string> unitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    auto escaped = [&](char c) -> char {
        switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 's': return ' ';
        case '\\': case '"': case '\'': return c;
        default: ADD_FAILURE() << "an escape systemd doesn't know: \\" << c << " in " << line; return c;
        }
    };
    while (true) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at == line.size()) return words;
        std::string word;
        // A quote counts only at the start of an item; later in an unquoted item it is an ordinary
        // character. `"a b" c` gives the two words `a b` and `c`, and `""` gives an empty one.
        char quote = line[at] == '"' || line[at] == '\'' ? line[at++] : '\0';
        for (;; ++at) {
            if (at == line.size()) {
                if (quote) ADD_FAILURE() << "a quote left open in " << line;
                break;
            }
            char c = line[at];
            if (quote ? c == quote : (c == ' ' || c == '\t')) {
                at += quote ? 1 : 0;
                if (quote && at < line.size() && line[at] != ' ' && line[at] != '\t')
                    ADD_FAILURE() << "a closing quote not followed by white space in " << line;
                break;
            }
            // Each branch leaves `at` on the last character it used, and the loop's ++at moves on
            // from there. So `%%` adds one `%` and skips the second, while a backslash at the very
            // end is kept as it is.
            if (c == '\\' && at + 1 < line.size()) word += escaped(line[++at]);
            else if (c == '%' && at + 1 < line.size() && line[at + 1] == '%') word += line[at++];
            else if (c == '%') ADD_FAILURE() << "a specifier in " << line;
            else word += c;
        }
        words.push_back(word);
    }
}

}  // namespace

unitCommand readUnitCommand(const std::string& unitText) {
    unitCommand command;
    for (const std::string& line : wholeLines(unitText)) {
        // 10 and 12 are the lengths of the two prefixes. A later ExecStart= replaces the earlier
        // one, while Environment= lines add up. Section headings aren't looked at.
        if (line.starts_with("ExecStart=")) command.execStart = unitWords(line.substr(10));
        if (line.starts_with("Environment="))
            for (std::string& word : unitWords(line.substr(12))) command.environment.push_back(word);
    }
    return command;
}

}  // namespace kelvarn::test
