/*
 * Writes a shell script that plays systemctl and steers it through files beside it: the script
 * appends to calls, obeys refuse, and shares state with setState.
 */
#include "support/systemctl_posix.h"

#include "support/process_posix.h"
#include "support/support.h"

namespace kelvarn::test {

namespace {

// Logging comes before the refusal check, so refused calls are recorded too. With no state file,
// show answers inactive.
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
  show) echo "ActiveState=$(cat "$here/state" 2>/dev/null || echo inactive)" ;;
  stop) echo inactive > "$here/state" ;;
  start) echo active > "$here/state" ;;
esac
exit 0
)sh";

}  // namespace

fakeSystemctl::fakeSystemctl(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    writeFile(program(), script);
    // The script needs its execute bit to be run as a program.
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
}

// Each argument keeps its trailing bar: "stop foo" reads "stop|foo|".
std::vector<std::string> fakeSystemctl::calls() const {
    return wholeLines(readFile(folder_ / "calls"));
}

void fakeSystemctl::forgetCalls() const {
    std::error_code ignored;
    std::filesystem::remove(folder_ / "calls", ignored);
}

void fakeSystemctl::setState(const std::string& activeState) const {
    writeFile(folder_ / "state", activeState + "\n");
}

// The script matches whole lines, so refusing "start" leaves "restart" alone.
void fakeSystemctl::refuse(const std::string& subcommand) const {
    writeFile(folder_ / "refuse", subcommand + "\n");
}

}  // namespace kelvarn::test
