// Files as the agent keeps them: folders locked down as they are made, the
// log appended a line at a time, saved files written whole with their
// rights set at creation, moved into place in one step and read back
// without waiting on what stands in their place. Twins: files_posix.cpp, files_windows.cpp;
// files.cpp holds what needs no platform code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace kelvarn::platform {

// Creates the folder and its missing parents, each locked down from the
// start: owner-only (0700) on Linux; on Windows owned by Administrators,
// SYSTEM and Administrators in full, Users read only, nothing inherited.
// True when the folder exists afterwards.
bool makeDirs(const std::string& path);

// Appends bytes to the file with a single write, creating it owner-only
// when missing. False when the file can't be opened or is a link, which
// is never followed.
bool appendOnce(const std::string& path, std::string_view bytes);

// The file's size, or nothing when it can't be read.
std::optional<unsigned long long> fileSize(const std::string& path);

// Deletes, ignoring failures.
void removeFile(const std::string& path);
// Renames, replacing what has the new name; false when it didn't.
bool renameFile(const std::string& from, const std::string& to);

// At most the last maxBytes bytes of an ordinary file, or nothing when it
// can't be read. A link in its place is never followed.
std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes);
// Makes the file hold exactly these bytes, changed in place: it stays the
// same file, so a reader holding it open (on Windows one that doesn't share
// deleting, which stops a rename) doesn't stop this. Created owner-only when
// missing; a link or a folder in its place is refused, never followed.
bool overwriteFile(const std::string& path, std::string_view bytes);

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
// How a person reads a file written fileAccess::ownerOnly: advice for the
// end of a message.
extern const char* const protectedFileAdvice;
// Who may read a file that writeNewFile creates.
enum class fileAccess {
    // The agent's secrets: its owner only (0600) on Linux; on Windows SYSTEM
    // and Administrators only, owned by Administrators.
    ownerOnly,
    // Also readable by everyone: 0644 on Linux; on Windows what its folder
    // passes on.
    othersRead,
};
// Creates a new file holding the bytes, flushed to disk, with its rights set
// as it is created; fails when the file exists or its rights can't be set.
result<> writeNewFile(const std::string& path, std::string_view bytes, fileAccess access);
// Moves a file over another in one step, replacing it.
result<> replaceFile(const std::string& from, const std::string& to);
// Deletes the entries of the folder whose names start with prefix and end
// with suffix: what saves cut short by a crash or a kill left behind.
// Failures are silent.
void removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix);

}  // namespace kelvarn::platform
