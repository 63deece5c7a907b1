#include "cloud/pairing.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "base/calendar.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/process.h"

namespace kelvarn {

namespace {

// What loadState takes back: a file of at most maxStateBytes that holds a
// token. A saved pairing is a few hundred bytes; anything far larger isn't
// one, and reading no more keeps a huge file or a device from being read.
constexpr std::size_t maxStateBytes = 65536;
constexpr std::string_view noTokenSaved = "no token saved";
// The temporary files of saves: "agent.json.<stamp>-<n>.tmp".
constexpr std::string_view temporaryPrefix = "agent.json.";
constexpr std::string_view temporarySuffix = ".tmp";

}  // namespace

std::string statePath() { return joinPath(dataDir(), "agent.json"); }

result<savedState> loadState() {
    auto bytes = platform::readSmallFile(statePath(), maxStateBytes, platform::beyondCap::refuse);
    if (!bytes) return fail(std::move(bytes.error()));
    savedState state;
    if (auto decoded = decodeJson(*bytes, state); !decoded) return fail(std::move(decoded.error()));
    if (state.Token.empty()) return fail(std::string(noTokenSaved));
    setRpcBaseUrl(state.URL);
    return state;
}

namespace {

std::string stateFileText(const savedState& state) { return encodeJsonIndent(state, "  "); }

// A text of a pairing as staff can mend it when it is too long.
struct stateText {
    std::string savedState::*member;
    const char* what;
    const char* advice;
};

constexpr const char* namedInKelvarn = "give it a shorter name in Kelvarn, then pair with a new code";
constexpr const char* madeByKelvarn = "tell Kelvarn's support, then pair with a new code";
const stateText stateTexts[] = {
    {&savedState::AgentID, "the agent id from Kelvarn", madeByKelvarn},
    {&savedState::Token, "the token from Kelvarn", madeByKelvarn},
    {&savedState::Name, "the agent's name from Kelvarn", namedInKelvarn},
    {&savedState::Yard, "the yard's name from Kelvarn", namedInKelvarn},
    {&savedState::Site, "the site's name from Kelvarn", namedInKelvarn},
    {&savedState::URL, "the back-end address in KELVARN_URL",
     "set KELVARN_URL to the back end's address alone, then pair with a new code"},
};

// The text that takes the most room in the file.
const stateText& largestText(const savedState& state) {
    const stateText* largest = &stateTexts[0];
    std::size_t largestBytes = 0;
    for (const stateText& text : stateTexts) {
        std::string encoded;
        appendJsonString(encoded, state.*text.member);
        if (encoded.size() <= largestBytes) continue;
        largest = &text;
        largestBytes = encoded.size();
    }
    return *largest;
}

}  // namespace

result<> checkLoadable(const savedState& state) {
    if (state.Token.empty()) return fail(std::string(noTokenSaved));
    std::size_t bytes = stateFileText(state).size();
    if (bytes <= maxStateBytes) return {};
    const stateText& largest = largestText(state);
    return fail(fmt::format("this pairing can't be saved: {} makes agent.json {} bytes long, and "
                            "the agent reads back at most {} ({})",
                            largest.what, bytes, maxStateBytes, largest.advice));
}

result<> saveState(const savedState& state) {
    // Checked where it is written: the folder as it stands now, made first
    // if it went missing while the back end answered.
    std::string folder = dataDir();
    if (!platform::makeDirs(folder)) return fail("can't create the folder " + folder);
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    std::string path = statePath();
    // Those that saves cut short left behind hold tokens.
    removeStateLeftovers();
    // A name of its own per attempt, so a file left by a crash never blocks.
    static std::atomic<unsigned> attempt;
    std::string temporary = fmt::format("{}.{}-{}{}", path,
                                        std::chrono::steady_clock::now().time_since_epoch().count(),
                                        attempt++, temporarySuffix);
    // The token is never readable by Users: the file is locked down as it
    // is created, not after.
    if (auto written = platform::writeNewFile(temporary, stateFileText(state),
                                              platform::fileAccess::ownerOnly);
        !written) {
        platform::removeFile(temporary);
        return written;
    }
    if (auto moved = platform::replaceFile(temporary, path); !moved) {
        platform::removeFile(temporary);
        return moved;
    }
    return {};
}

std::string siteSuffix(const savedState& state) {
    return state.Site.empty() ? "" : " (" + state.Site + ")";
}

void removeStateLeftovers() {
    platform::removeLeftovers(dataDir(), temporaryPrefix, temporarySuffix);
}

std::string normalizeCode(std::string_view code) {
    std::string normal = trimSpace(code);
    for (char& c : normal)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (normal.size() == 8 && normal.find('-') == std::string::npos) normal.insert(4, "-");
    return normal;
}

namespace {

struct pairAnswer {
    std::string AgentID, Token, Name, Yard, Site;
    template <class F>
    void fields(F& f) {
        f("agent_id", AgentID);
        f("token", Token);
        f("name", Name);
        f("yard", Yard);
        f("site", Site);
    }
};

}  // namespace

result<pairing> pair(std::string_view code) {
    // Pairing finishes or fails within 20 s whatever the console does.
    context ctx = context().withTimeout(std::chrono::seconds(20));
    rpcParams params = {
        {"p_code", jsonText(normalizeCode(code))},
        {"p_computer", jsonText(platform::hostName())},
        {"p_version", jsonText(productVersion)},
    };
    pairAnswer answer;
    if (auto called = rpc(ctx, "scale_agent_pair", params, &answer); !called)
        return fail(std::move(called.error()));
    // Saving an empty token would pair nothing while reporting success.
    if (answer.Token.empty()) return fail("Kelvarn answered without a token (ask for a new pairing code)");

    pairing done;
    done.state = {answer.AgentID, answer.Token, answer.Name, answer.Yard, answer.Site,
                  rfc3339(std::chrono::floor<std::chrono::seconds>(
                      std::chrono::system_clock::now())),
                  ""};
    // A PC paired against another back end keeps using it, also as a service.
    if (!platform::env("KELVARN_URL").value_or("").empty()) done.state.URL = rpcBaseUrl();
    // One the agent couldn't load back must not replace one it can.
    if (auto loadable = checkLoadable(done.state); !loadable) return fail(std::move(loadable.error()));
    done.saved = saveState(done.state);
    return done;
}

}  // namespace kelvarn
