/*
 * Gathers the program's build, settings, pairing, scale list, network, service and log into one
 * plain text, and writes it to the first folder that accepts it. writeSupportFileAndTell drives
 * this: supportFolders ranks the folders, supportText runs the section functions in turn on one
 * supportReport, and writeSupportFile tries the folders. The live readings come over HTTP from the
 * running agent, so they show what that process sees, not this one. A part refused for lack of
 * rights is noted in its place and listed again at the end, so that list has to come after the
 * other sections. The API key and the pairing token are blanked in the finished text, whatever
 * section they turned up in.
 */
#include "cli/support_file.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/calendar.h"
#include "base/json.h"
#include "base/product.h"
#include "base/sha256.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "cloud/pairing.h"
#include "local/endpoint_client.h"
#include "local/health.h"
#include "local/live_page.h"
#include "local/server.h"
#include "net/network.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/system_facts.h"
#include "serial/port.h"
#include "service/control.h"

namespace kelvarn {

namespace {

using namespace std::chrono_literals;

// The section's heading prints this number too, so the limit and the heading stay in step.
constexpr std::size_t logLinesKept = 500;
// Far more than 500 lines of the log take: a huge log costs only this.
constexpr std::size_t logTailBytes = 512 * 1024;
// The live view and the health request are each given this long separately, so an agent that
// doesn't answer can cost it twice.
constexpr steadyClock::duration agentAnswerWithin = 3s;

// The text as it is built: sections, their lines, and what was left out.
class supportReport {
public:
    // Writes straight to the text, past line(), which would set the heading in by a space as if it
    // came from outside.
    void section(std::string_view title) { text_ += fmt::format("\n== {} ==\n", title); }
    // A line from outside (a scale's name, a log line) that begins like a
    // heading is set in by a space: only the file's own sections head one.
    void line(std::string_view text) {
        // For example "== Version ==" as a scale's name becomes " == Version ==".
        if (text.starts_with("==")) text_ += ' ';
        text_ += std::string(text) + "\n";
    }
    // A text from outside (a file, the agent, the system), kept on its line.
    void shown(std::string_view label, std::string_view value) {
        // Only the value is escaped. A caller whose label holds outside text, such as a scale's
        // name or a port's name, escapes the label itself.
        line(fmt::format("{}: {}", label, printable(value)));
    }
    // Adds text that is already made of finished lines, with no heading check and no line end of
    // its own. It is meant for what another supportReport built.
    void lines(std::string_view text) { text_ += text; }
    // Notes the gap where the reader meets it and keeps the item for the closing list.
    // writeSupportFileAndTell searches the finished text for "Left out: " at the start of a line,
    // so the wording here and there must change together.
    void leftOut(std::string what, std::string_view why) {
        line(fmt::format("Left out: {} ({})", what, why));
        leftOut_.push_back(std::move(what));
    }
    const std::vector<std::string>& leftOutItems() const { return leftOut_; }
    // Moves the text out and leaves the report without it, so it comes last. The list of left out
    // items isn't touched.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::vector<std::string> leftOut_;
};

// Why a user without administrator rights reads less, in the system's words.
std::string_view rightsAdvice() { return platform::protectedFileAdvice; }

// An administrator who is refused gets the system's own error instead, since advice to use
// administrator rights would not help there.
bool refusedForRights(const error& e) { return e.is(errorKind::noAccess) && !platform::isAdmin(); }

// A URL without what could be a secret in it: user info and the query.
std::string withoutSecrets(std::string_view url) {
    std::string text(url);
    if (auto query = text.find_first_of("?#"); query != std::string::npos)
        text = text.substr(0, query) + "?[hidden]";
    auto scheme = text.find("://");
    // Without a scheme the user info may start at the first character, as in the proxy setting
    // "me:pw@proxy:8080".
    auto from = scheme == std::string::npos ? 0 : scheme + 3;
    auto at = text.find('@', from);
    auto slash = text.find('/', from);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        text = text.substr(0, from) + "[hidden]" + text.substr(at);
    return text;
}

// Every form of a secret this text could carry it in, replaced.
void hide(std::string& text, const std::string& secret) {
    // An empty form would be found at every position, and the loop below would insert replacements
    // without end.
    if (secret.empty()) return;
    std::string encoded;
    // Builds the percent-encoded form, as the secret would stand in a URL: "a+b/" becomes
    // "a%2Bb%2F". The unsigned char matters, because isalnum is undefined for negative values and
    // the hex digits would come out wrong.
    for (unsigned char c : secret) {
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        encoded += plain ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    }
    for (const std::string& form : {secret, encoded, lowerAscii(encoded)}) {
        for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos;) {
            text.replace(at, form.size(), hiddenSecret);
            // Goes on after the replacement, so a secret that happens to occur inside the
            // replacement text isn't found again for ever.
            at += hiddenSecret.size();
        }
    }
}

// The title line comes before the first section, so this has to run first. The time is the one
// that also names the file.
void aboutThisProgram(supportReport& r, std::chrono::system_clock::time_point at) {
    r.line(fmt::format("{} support file, written {}", displayName, rfc3339(at)));
    r.section("Version");
    r.line(fmt::format("{} {} ({}), compiler version {}", displayName, productVersion,
                       platform::executableName, __VERSION__));
    // The program's digest tells one build from another of the same version.
    if (auto exe = platform::executablePath()) {
        r.shown("program", *exe);
        // Reads the whole program into memory to hash it. When that fails the build line is simply
        // missing.
        if (auto bytes = platform::readWholeFile(*exe))
            r.line(fmt::format("build: {} bytes, SHA-256 {}", bytes->size(), sha256Hex(*bytes)));
    }
    r.section("Operating system");
    r.shown("system", platform::systemDescription());
    r.shown("computer", platform::hostName());
    r.line(fmt::format("administrator rights: {}", platform::isAdmin() ? "yes" : "no"));
}

void settingsInForce(supportReport& r) {
    r.section("Settings in force");
    // A variable that is set but empty counts as not set. For a secret one the file tells only
    // that it has a value; the others go through withoutSecrets, since a proxy address may carry a
    // password.
    auto setting = [&](const char* name, bool secret) {
        auto value = platform::env(name);
        if (!value || value->empty()) return r.line(fmt::format("{}: not set", name));
        r.shown(name, secret ? std::string(hiddenSecret) : withoutSecrets(*value));
    };
    for (const char* name : platform::backEndSettings)
        setting(name, std::string_view(name) == "KELVARN_KEY");
    for (const char* name : platform::folderSettings) setting(name, false);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        setting(name, false);
    // Shows the pairing's back end only because supportText has handed the pairing's URL to
    // setRpcBaseUrl before this runs.
    r.shown("back end", withoutSecrets(rpcBaseUrl()));
    // Tells which key is in use without showing it. An empty variable counts as the built-in key,
    // in line with the "not set" printed above.
    auto key = platform::env("KELVARN_KEY");
    r.line(fmt::format("API key: {} ({})", hiddenSecret,
                       key && !key->empty() ? "from KELVARN_KEY" : "the built-in one"));
    r.shown("data folder", dataDir());
    r.shown("install folder", installDir());
}

// Only the yard and the name: the rest of the pairing stays where it is.
void thePairing(supportReport& r, const result<savedState>& state) {
    r.section("Pairing");
    if (state) {
        r.shown("yard", state->Yard + siteSuffix(*state));
        r.shown("name", state->Name);
        return;
    }
    // Lack of rights is kept apart from a missing pairing: told as "not paired", support would
    // look for the wrong problem.
    if (refusedForRights(state.error())) return r.leftOut("the pairing", rightsAdvice());
    r.shown("not paired", state.error().message());
}

void scaleListInUse(supportReport& r) {
    r.section("Scale list");
    scaleList list;
    auto read = readCachedConfig(list);
    if (!read) {
        if (refusedForRights(read.error())) return r.leftOut("the saved scale list", rightsAdvice());
        return r.shown("no saved scale list", read.error().message());
    }
    r.shown("revision", list.Rev.empty() ? "none" : list.Rev);
    if (list.Scales.empty()) r.line("no scales are set up for this computer");
    for (const scaleDef& def : list.Scales) {
        // A scale on a local port is told by port and speed, such as "on COM3 at 9600 baud",
        // another by host, port and unit. A baud of 0 means the scale has no serial settings.
        std::string where = onLocalPort(def.kind())
                                ? fmt::format("on {} at {} baud", def.SerialPort,
                                              def.Config.Serial ? def.Config.Serial->Baud : 0)
                                : fmt::format("at {}:{} unit {}", def.Host, def.Port, def.UnitID);
        // An empty connection is a Modbus TCP scale, so the line names it instead of leaving a
        // gap.
        std::string connection = def.Connection.empty() ? "modbus tcp" : def.Connection;
        r.shown(def.ID, fmt::format("{}, {} {}, polled every {} ms", def.Name, connection, where,
                                    def.Config.PollMs));
    }
    r.line(fmt::format("profiles from Kelvarn: {}", list.Profiles.size()));
}

// ---- each scale from the running agent ----

std::string text(const nlohmann::json& v) {
    // A string is given without its JSON quotes, anything else as compact JSON, so a missing
    // member passed as null reads "null". The replace handler keeps dump from throwing on bytes
    // that aren't valid UTF-8.
    return v.is_string() ? v.get<std::string>()
                         : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void scaleCounters(supportReport& r, const nlohmann::json& c) {
    // Null arrives here when the agent's answer has no "support" member. The check also keeps
    // value() below from throwing, as it does on anything but an object.
    if (!c.is_object()) return;
    r.shown("  counted", fmt::format("polls {}, readings {}, reconnects {}", text(c.value("polls", nlohmann::json())),
                                     text(c.value("readings", nlohmann::json())),
                                     text(c.value("reconnects", nlohmann::json()))));
    // The object is const, and its [] may not be used with a key that isn't there, so contains()
    // comes first here and below.
    if (c.contains("failures")) r.shown("  failures", text(c["failures"]));
    if (c.contains("last_round_trip_ms") && !c["last_round_trip_ms"].is_null())
        r.shown("  round trip", fmt::format("last {} ms, median {} ms", text(c["last_round_trip_ms"]),
                                            text(c.value("median_round_trip_ms", nlohmann::json()))));
    r.shown("  last reading", c.contains("last_reading_at") && !c["last_reading_at"].is_null()
                                  ? text(c["last_reading_at"])
                                  : "none yet");
    if (!c.contains("frames") || !c["frames"].is_array() || c["frames"].empty()) return;
    r.line("  recent frames:");
    // Entries that aren't objects are skipped. The whole line is escaped at once, because line()
    // itself escapes nothing.
    for (const auto& f : c["frames"])
        if (f.is_object())
            r.line("    " + printable(fmt::format("{} {} {}: {}", text(f.value("at", nlohmann::json())),
                                                  text(f.value("frame", nlohmann::json())),
                                                  text(f.value("outcome", nlohmann::json())),
                                                  text(f.value("hex", nlohmann::json())))));
}

// True only for a member that is true: the answer may hold anything.
bool isTrue(const nlohmann::json& object, const char* key) {
    // Looks at the type before get<bool>(), which throws on a string or a number. A missing member
    // counts as false.
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

void oneScale(supportReport& r, const nlohmann::json& s) {
    if (!s.is_object()) return;
    // Builds up one phrase, such as "connected, 12480 kg, stable". The weight is added whenever
    // the member is there, also for a scale that isn't connected.
    std::string state = isTrue(s, "connected") ? "connected" : "not connected";
    if (s.contains("weight_kg")) state += ", " + text(s["weight_kg"]) + " kg";
    if (isTrue(s, "stable")) state += ", stable";
    // The name and the id go into the label, which shown() doesn't escape, so they are escaped
    // here.
    r.shown(fmt::format("{} ({})", printable(text(s.value("name", nlohmann::json()))),
                        printable(text(s.value("scale_id", nlohmann::json())))),
            state);
    if (s.contains("error")) r.shown("  error", text(s["error"]));
    scaleCounters(r, s.value("support", nlohmann::json()));
    // Held in a variable on purpose: items() only refers to the object, so looping over the
    // temporary that value() returns would read freed memory.
    const nlohmann::json raw = s.value("raw", nlohmann::json::object());
    if (!raw.is_object()) return;
    for (const auto& [key, value] : raw.items()) {
        // An array named "lines" is printed a line per entry below; any other member is put on one
        // line as text() gives it.
        if (key != "lines" || !value.is_array()) {
            r.shown("  " + printable(key), text(value));
            continue;
        }
        r.line("  recent lines:");
        for (const auto& line : value) r.line("    " + printable(text(line)));
    }
}

void scalesFromTheAgent(supportReport& r) {
    r.section("Scales as the running agent reads them");
    // The answer has two layers. A failed result means the request went wrong, while a result
    // without a value means no agent is running, which is no error.
    auto answer = getFromOwnEndpoint(liveDataPath, localPort, agentAnswerWithin);
    if (!answer) return r.shown("the agent's answer can't be read", answer.error().message());
    if (!*answer) return r.line("the agent isn't running");
    r.lines(agentScalesLines(**answer));
}

// Each check ends the section with its own line, from the status through the document's shape to
// the list, so the later steps can rely on the earlier ones.
void scalesOfTheAnswer(supportReport& r, const endpointAnswer& answer) {
    if (answer.status != 200)
        return r.line(fmt::format("the agent's answer can't be read (it answered {})", answer.status));
    // Read as every document the agent reads: its depth bounded first.
    auto parsed = parseJson(answer.body);
    // A body that can't be parsed becomes null, which isn't an object, so bad JSON and a wrong
    // document share the message below.
    nlohmann::json live = parsed ? std::move(*parsed) : nlohmann::json();
    if (!live.is_object())
        return r.line("the agent's answer can't be read (it isn't the live view's document)");
    r.shown("agent", "version " + text(live.value("version", nlohmann::json())) + ", yard " +
                         text(live.value("yard", nlohmann::json())));
    const nlohmann::json scales = live.value("scales", nlohmann::json());
    if (!scales.is_array() || scales.empty()) return r.line("the agent reads no scales");
    for (const auto& s : scales) oneScale(r, s);
}

// What a monitoring tool reads at /health, as it answered.
void healthFromTheAgent(supportReport& r) {
    // Has no heading, so its line lands in the agent's section and it must run right after
    // scalesFromTheAgent. It stays silent on failure, as that function has just asked the same
    // agent and told how it went.
    auto answer = getFromOwnEndpoint(healthPath, localPort, agentAnswerWithin);
    if (!answer || !*answer) return;
    std::string body = trimSpace((*answer)->body);
    r.shown("health", fmt::format("{} {}", (*answer)->status, body));
}

// ---- the PC around it ----

void networksAndPorts(supportReport& r) {
    r.section("Networks and ports");
    for (const netInfo& n : localNetworks())
        r.shown(n.Interface, fmt::format("{}/{} on {}", n.IP, n.Prefix, n.Network));
    for (const std::string& line : networkAdvice(localNetworks())) r.line(printable(line));
    auto ports = listSerialPorts();
    if (ports.empty()) r.line("serial ports: none");
    for (const serialPortInfo& p : ports)
        r.shown("serial port " + printable(p.Name), p.Description.empty() ? "-" : p.Description);
    r.shown("live view", liveViewAddress());
}

void theService(supportReport& r) {
    r.section("Service");
    auto state = serviceStateForAnyone();
    if (state) return r.shown("state", *state);
    r.shown("its state can't be read", state.error().message());
}

void dataFolderRights(supportReport& r) {
    r.section("Data folder rights");
    const std::string data = dataDir();
    std::vector<std::string> paths = {data};
    // These are names inside the data folder. One that doesn't exist is still listed, as "not
    // there", which tells support that it was never written or is gone.
    for (const char* name : {"agent.json", "scales.json", "agent.log", "agent.log.1", "profiles"})
        paths.push_back(joinPath(data, name));
    for (const std::string& path : paths) {
        auto rights = platform::rightsOf(path);
        if (rights) {
            r.shown(path, *rights);
            continue;
        }
        if (refusedForRights(rights.error())) {
            r.leftOut("the rights of " + path, rightsAdvice());
            continue;
        }
        // "not there" is said only when the system clearly answers that the path is missing. If
        // even that question fails, ec is set and the first error is shown instead. The error_code
        // form keeps exists() from throwing.
        std::error_code ec;
        bool there = std::filesystem::exists(std::filesystem::path(path), ec);
        r.shown(path, there || ec ? rights.error().message() : "not there");
    }
}

// The last lines of what the tail holds: its first line may be cut.
std::vector<std::string_view> lastLines(std::string_view tail, bool whole, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // With a cut tail "ng\nb\nc\n" reading starts at 3, after the first line end, and gives "b"
    // and "c". A cut tail without a line end holds no complete line and gives nothing.
    if (!whole) start = tail.find('\n') == std::string_view::npos ? tail.size() : tail.find('\n') + 1;
    // A line end at the very end of the text stops the loop, so it adds no empty last line. The
    // views point into the tail, which must outlive them.
    while (start < tail.size()) {
        std::size_t end = tail.find('\n', start);
        std::string_view line = tail.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(count));
    return lines;
}

void theLog(supportReport& r) {
    r.section(fmt::format("The last {} log lines", logLinesKept));
    const std::string path = logPath();
    r.shown("log", path);
    auto size = platform::fileSize(path);
    auto tail = platform::readFileTail(path, logTailBytes);
    if (!tail) {
        // Asking for the rights sorts out why the read failed: refused for lack of rights counts
        // as left out, another failure as no log, and a log whose rights can be read exists but
        // couldn't be opened now.
        auto rights = platform::rightsOf(path);
        if (!rights && refusedForRights(rights.error())) return r.leftOut("the log", rightsAdvice());
        if (!rights) return r.line("there is no log (yet)");
        return r.line("the log can't be read now (another program may hold it; try again in a moment)");
    }
    // A log of 300000 bytes fits in the tail and keeps its first line; one of 2000000 doesn't, and
    // its first line is dropped as possibly cut. A size that can't be read counts as not whole.
    bool whole = size && *size <= tail->size();
    if (!whole) r.line(fmt::format("(the log is {} bytes: its end only)", size ? *size : 0));
    for (std::string_view line : lastLines(*tail, whole, logLinesKept)) r.line(printable(line));
}

std::string folderOfTemporaryFiles() {
    // With an error_code a missing temporary folder gives an empty text instead of an exception,
    // and supportFolders skips empty folders.
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    // u8string gives UTF-8 on Windows too, where string() would use the system's code page. Its
    // characters are of another type, hence the cast.
    auto text = temp.u8string();
    std::string folder(reinterpret_cast<const char*>(text.data()), text.size());
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder;
}

// A folder taken away since the program started has no path of its own any
// more: the shell's PWD still names it.
std::string currentFolder() {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) {
        auto pwd = platform::env("PWD");
        // "." is the last resort and still lets the write be tried.
        return pwd && !pwd->empty() ? *pwd : ".";
    }
    auto text = here.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

// Builds the agent's lines in a report of its own, so they can be made from an answer alone,
// without a running agent. Nothing in scalesOfTheAnswer records a left out item, so none is lost
// with that report.
std::string agentScalesLines(const endpointAnswer& answer) {
    supportReport r;
    scalesOfTheAnswer(r, answer);
    return r.take();
}

std::string supportFileName(std::chrono::system_clock::time_point at) {
    // A tm counts years from 1900 and months from 0, hence the additions. The zero padding makes
    // names sort by time: five past nine and two seconds is written 090502.
    std::tm local = localCalendar(std::chrono::system_clock::to_time_t(at));
    return fmt::format("{}-support-{:04}-{:02}-{:02}-{:02}{:02}{:02}.txt", serviceName, local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string supportText(std::chrono::system_clock::time_point at) {
    supportReport r;
    result<savedState> state = loadState();
    // Must come before settingsInForce, which prints the back end in force. It changes the back
    // end for this process, not just for the text.
    if (state && !state->URL.empty()) setRpcBaseUrl(state->URL);
    aboutThisProgram(r, at);
    settingsInForce(r);
    thePairing(r, state);
    scaleListInUse(r);
    scalesFromTheAgent(r);
    healthFromTheAgent(r);
    networksAndPorts(r);
    theService(r);
    dataFolderRights(r);
    theLog(r);
    r.section("Left out for lack of rights");
    if (r.leftOutItems().empty()) r.line("nothing");
    for (const std::string& what : r.leftOutItems()) r.line(what);
    // Hiding waits until the text is complete, because a secret may also sit in a log line, a
    // frame or the agent's answer. A section added later belongs above this line.
    std::string text = r.take();
    hide(text, rpcApiKey());
    if (state) hide(text, state->Token);
    return text;
}

// The order is the order of preference: from the menu the Desktop, the current folder and the
// temporary one, otherwise the current folder, the Desktop and the temporary one.
std::vector<std::string> supportFolders(bool fromMenu) {
    std::vector<std::string> folders;
    auto add = [&](const std::string& folder) {
        if (folder.empty()) return;
        // A folder named twice keeps its first, better place. So the second add of the Desktop
        // does nothing when the menu has already put it first.
        for (const std::string& f : folders)
            if (platform::samePathText(f, folder)) return;
        folders.push_back(folder);
    };
    std::optional<std::string> desktop = platform::desktopFolder();
    if (fromMenu && desktop) add(*desktop);
    add(currentFolder());
    if (desktop) add(*desktop);
    add(folderOfTemporaryFiles());
    return folders;
}

result<std::string> writeSupportFile(const std::vector<std::string>& folders, const std::string& name,
                                     std::string_view text) {
    // Keeps the error of the first folder, the preferred one: if none works, that is the failure
    // the user can act on, not the one about the temporary folder.
    std::optional<error> first;
    for (const std::string& folder : folders) {
        std::string path = joinPath(folder, name);
        auto written = platform::writeNewFile(path, text, platform::fileAccess::othersRead);
        if (written) return path;
        if (!first) first = wrap(std::move(written.error()), "can't write the support file in " + folder);
    }
    if (!first) return fail("there is no folder to write the support file in");
    return fail(wrapAs(*first, first->message() + " (run it from a folder you may write in, such as your Desktop)"));
}

result<> writeSupportFileAndTell(bool fromMenu) {
    // Taken once, so the time in the text and the one in the name agree, and the comparison below
    // rebuilds exactly the name that was written.
    auto now = std::chrono::system_clock::now();
    std::vector<std::string> folders = supportFolders(fromMenu);
    std::string text = supportText(now);
    auto written = writeSupportFile(folders, supportFileName(now), text);
    if (!written) return fail(std::move(written.error()));
    // A path other than the one in the first folder means that folder refused the file, and the
    // user is told before reading where it went.
    if (!folders.empty() && *written != joinPath(folders.front(), supportFileName(now)))
        platform::writeStdout(fmt::format("{} can't be written, so the file went elsewhere.\n",
                                          printable(folders.front())));
    platform::writeStdout(fmt::format("Wrote the file for support: {}\n", printable(*written)));
    // Finds the lines leftOut() wrote. The closing section's heading doesn't match, as it starts
    // with "==".
    if (text.find("\nLeft out: ") != std::string::npos)
        platform::writeStdout(fmt::format("Some parts were left out for lack of rights ({}).\n", rightsAdvice()));
    return {};
}

}  // namespace kelvarn
