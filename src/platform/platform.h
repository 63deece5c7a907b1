// The neutral face of the operating system. Each function has a twin in
// platform_posix.cpp (Linux) and platform_windows.cpp (Win32); nothing here
// exposes a platform type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn::platform {

// The program's file name: "KelvarnScales.exe" on Windows.
extern const char* const executableName;

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Prepares the console (UTF-8 output on Windows).
void initConsole();

// The environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// The platform's path separator.
char pathSeparator();

// The folder used for a folder variable that is unset or empty
// (ProgramData, ProgramFiles).
std::string fallbackDataRoot();
std::string fallbackInstallRoot();

// Creates the folder and its missing parents, owner-only where the
// platform has permission bits. True when the folder exists afterwards.
bool makeDirs(const std::string& path);

// Appends bytes to the file with a single write, creating it owner-only
// when missing. False when the file can't be opened.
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
// Creates a new file readable by its owner only (0600) holding the bytes,
// flushed to disk; fails when the file exists.
result<> writeNewFile(const std::string& path, std::string_view bytes);
// Moves a file over another in one step, replacing it.
result<> replaceFile(const std::string& from, const std::string& to);

// The PC's host name; empty when it can't be read.
std::string hostName();
// The running executable's full path.
result<std::string> executablePath();

// True when the process runs with administrator rights in force (Linux:
// an effective user id of 0). Any failure of the check counts as no.
bool isAdmin();
// What needAdmin prints before asking for rights, and after a failure.
extern const char* const elevationNotice;
extern const char* const elevationAdvice;
// Whether a failed elevation waits for Enter before the window closes.
extern const bool elevationWaitsForEnter;
// Starts the running executable again with administrator rights and the
// same arguments, each kept whole. Returns the exit code this process
// should end with: 0 once Windows started the copy; on Linux, where the
// copy runs through sudo in the same terminal, the copy's own exit code.
result<int> relaunchAsAdmin(const std::vector<std::string>& args);

// Writes to standard output at once.
void writeStdout(std::string_view bytes);

// While alive, the console interrupt (Ctrl+C, Ctrl+Break; SIGINT, and
// SIGTERM when asked) cancels the context instead of ending the process.
class interruptGuard {
public:
    explicit interruptGuard(context ctx, bool alsoTerminate = false);
    ~interruptGuard();
    interruptGuard(const interruptGuard&) = delete;
    interruptGuard& operator=(const interruptGuard&) = delete;
};

}  // namespace kelvarn::platform
