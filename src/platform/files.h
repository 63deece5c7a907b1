// Files as the agent keeps them: folders made owner-only, the log appended a
// line at a time, saved files written whole and moved into place in one
// step and read back without waiting on what stands in their place,
// sensitive files locked down. Twins: files_posix.cpp, files_windows.cpp;
// files.cpp holds what needs no platform code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace kelvarn::platform {

// Creates the folder and its missing parents, owner-only where the
// platform has permission bits. True when the folder exists afterwards.
bool makeDirs(const std::string& path);

// Appends bytes to the file with a single write, creating it owner-only
// when missing. False when the file can't be opened or is a link, which
// is never followed.
bool appendOnce(const std::string& path, std::string_view bytes);

// The file's size, or nothing when it can't be read.
std::optional<unsigned long long> fileSize(const std::string& path);

// Deletes and renames, ignoring failures.
void removeFile(const std::string& path);
void renameFile(const std::string& from, const std::string& to);

// Restricts a file to the operating system and administrators (on Linux:
// its owner). Waits until done; failures are silent.
void protectFile(const std::string& path);

// The whole file, or the system's reason it can't be read.
result<std::string> readWholeFile(const std::string& path);

// What readSmallFile does with a file longer than its cap.
enum class beyondCap {
    refuse,  // an error: the file can't be what the caller wrote
    cut,     // the first cap bytes
};
// A file that is known to be small, read without ever blocking or taking
// more than cap bytes of memory: only an ordinary file is read (a device,
// a pipe or a folder is an error of kind notAFile, told at once), and one
// longer than cap is refused or cut. A refusal by the system's access
// rules is of kind noAccess.
result<std::string> readSmallFile(const std::string& path, std::size_t cap, beyondCap longer);
// How a person reads a file that protectFile locked down: advice for the
// end of a message.
extern const char* const protectedFileAdvice;
// Creates a new file readable by its owner only (0600) holding the bytes,
// flushed to disk; fails when the file exists.
result<> writeNewFile(const std::string& path, std::string_view bytes);
// Moves a file over another in one step, replacing it.
result<> replaceFile(const std::string& from, const std::string& to);
// Deletes the entries of the folder whose names start with prefix and end
// with suffix: what saves cut short by a crash or a kill left behind.
// Failures are silent.
void removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix);

}  // namespace kelvarn::platform
