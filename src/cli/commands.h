// The process entry's command words and how their outcome reaches the
// console: output on standard output, "Problem: " and exit code 1 for a
// failure, exit code 2 for a word that isn't known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kelvarn {

// The first argument without its leading "-" and "/" characters, lower-cased.
std::string commandWord(std::string_view first);

// The profile file's path as typed (spaces and double quotes around it
// dropped), made absolute against the working folder: the elevated copy
// that adds it starts in another folder on Windows.
std::string absoluteProfilePath(std::string_view typed);

// Runs the command the arguments name and returns the exit code; only the
// process entry ends the process.
int runCommand(const std::vector<std::string>& args);

}  // namespace kelvarn
