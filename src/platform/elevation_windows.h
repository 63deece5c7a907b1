// The hand-over to an elevated copy of elevation_windows.cpp, apart from the
// rights check so that tests can drive it with a program of their choice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kelvarn::platform {

// One of the agent's settings as a process has it; no value when unset.
struct setting {
    std::string name;
    std::optional<std::string> value;
};

// The settings of this process that an elevated copy takes over.
std::vector<setting> settingsToHandOver();

// Starts exe with the shell's "runas" verb, the hand-over argument first and
// then args, owned by this console's window, working in exe's folder; hands
// it the settings through the pipe named in the hand-over argument; waits
// until it ends and returns its exit code.
result<int> startElevatedCopy(const std::string& exe, const std::vector<std::string>& args,
                              const std::vector<setting>& settings);

struct handleCloser {
    void operator()(void* handle) const;
};
using ownedHandle = std::unique_ptr<void, handleCloser>;

// The settings' pipe under a random name: one instance, made by this
// process alone, that this user and administrators may read, nobody else
// open, and no other computer reach.
result<ownedHandle> createSettingsPipe(std::string_view name);

// The first argument of an elevated copy: this prefix, the caller's process
// id, "-" and the pipe's random name.
extern const char* const handOverPrefix;

}  // namespace kelvarn::platform
