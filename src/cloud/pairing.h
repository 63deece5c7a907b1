// Pairing a PC with a yard, and the saved identity and token in
// "agent.json" in the data folder.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace kelvarn {

struct savedState {
    std::string AgentID;
    std::string Token;  // never shown or logged
    std::string Name;
    std::string Yard;
    std::string Site;
    std::string PairedAt;  // local RFC 3339, whole seconds
    std::string URL;       // the back end to keep using; left out when empty

    template <class F>
    void fields(F& f) {
        f("agent_id", AgentID);
        f("token", Token);
        f("name", Name);
        f("yard", Yard);
        f("site", Site);
        f("paired_at", PairedAt);
        f("url", URL, omitEmpty);
    }
};

// " (site)" to follow the yard's name; nothing when the yard has no site.
std::string siteSuffix(const savedState& state);

// The data folder joined with "agent.json".
std::string statePath();

// The saved state; a saved url becomes the back end of every later call.
// Only an ordinary file of a size a pairing can have is read, so a pipe,
// a device or a huge file in its place fails at once.
result<savedState> loadState();

// Why loadState would refuse the state once saved, naming the text that
// makes it too long; nothing when it would take it back. Pairing asks this
// before it saves, so a pairing that can't be loaded never replaces one
// that can.
result<> checkLoadable(const savedState& state);

// Writes the state whole, readable by the system and administrators only
// from the moment it exists: it is written to a new file beside it, locked
// down, and then moved over "agent.json", so a crash never leaves half a
// pairing and the token is never readable by others.
result<> saveState(const savedState& state);

// Deletes the temporary files that saves cut short (a crash, a kill) left
// beside "agent.json": they hold tokens. Also done by every save.
void removeStateLeftovers();

// The code as it is sent: trimmed, upper case, and an eight-character code
// without a hyphen gets one after its fourth character.
std::string normalizeCode(std::string_view code);

struct pairing {
    savedState state;
    result<> saved;  // the outcome of saving the new state
};

// Exchanges the code for an identity and saves it. An error means nothing
// was written; a failed save comes back in `saved` beside the new state.
result<pairing> pair(std::string_view code);

}  // namespace kelvarn
