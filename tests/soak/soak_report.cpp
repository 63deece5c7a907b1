/*
 * Turns the figures of a finished soak run into a markdown text and into a single pass or fail.
 * markdownReport writes the heading, the setup and the overall answer, then passes one output
 * string through the section writers, which append to it in reading order and take the figures as
 * const. The table in verdict and the condition in passed are written out separately and share
 * only the growth helpers and the bounds, so a goal changed in one has to be changed in the other.
 * No measuring happens here: apart from machine, which asks the system for time, kernel and
 * processors, the text comes from soakFigures and fixed wording.
 */
#include "soak_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

namespace kelvarn::soak {
namespace {

// Relative change: 1000 to 1080 gives 0.08, 1000 to 950 gives -0.05. A start of zero gives 1, that
// is 100 % growth, which lies beyond memoryGrowthBound, so a missing start figure fails the goal
// instead of dividing by zero.
double growth(double then, double end) { return then > 0 ? end / then - 1 : 1; }
double ussGrowth(const soakFigures& f) { return growth(f.atStart.ussKib, f.atEnd.ussKib); }
double writtenGrowth(const soakFigures& f) { return growth(f.atStart.writtenKib, f.atEnd.writtenKib); }

// Judged on the written part: clean private pages turn shared and back as
// other processes on the machine map the same libraries.
bool memoryHeld(const soakFigures& f) { return std::abs(writtenGrowth(f)) <= memoryGrowthBound; }

const char* yesNo(bool met) { return met ? "yes" : "**no**"; }

// Rounds before splitting, so 59.6 s becomes 60 and prints as 1:00 and not as 0:60. Minutes are
// not folded into hours: 3725 s prints as 62:05.
std::string clock(double seconds) {
    int s = int(std::lround(seconds));
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Lost changes carry points in time, while samples and planned faults already count seconds into
// the run. This brings the first kind onto the same scale for clock.
double since(const soakFigures& f, soakTime t) {
    return std::chrono::duration<double>(t - f.begun).count();
}

std::string kib(std::uint64_t bytes) { return fmt::format("{:.1f} KiB", double(bytes) / 1024); }

std::string machine() {
    // Zeroed first, so that the fields read as empty strings should uname fail.
    utsname u{};
    ::uname(&u);
    std::time_t now = std::time(nullptr);
    // The text takes 20 characters and its terminator. The format says UTC literally, so the time
    // has to come from gmtime and not from localtime.
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return fmt::format("{}, Linux {} on {}, {} processors", when, u.release, u.machine,
                       ::sysconf(_SC_NPROCESSORS_ONLN));
}

// How often each message of the log came, without its time stamp.
std::vector<std::pair<std::string, size_t>> messages(const std::string& log) {
    // The map's alphabetical order is what the stable sort below keeps among messages of equal
    // count, so the same log gives the same table.
    std::map<std::string, size_t> counts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // getline cuts at the line feed only; a carriage return left at the end would land in the
        // table cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The stamp is taken to end at the first double space. A line without one is counted
        // whole.
        auto gap = line.find("  ");
        std::string message = gap == std::string::npos ? line : line.substr(gap + 2);
        // Numbers that differ from line to line would split one message in many.
        std::string shape;
        // A run of digits becomes a single #, so "port 502 in 16 ms" and "port 1502 in 8 ms" both
        // count as "port # in # ms". Digits right after a # already in the message vanish into it.
        for (char c : message) {
            bool digit = c >= '0' && c <= '9';
            if (!digit) shape += c;
            else if (shape.empty() || shape.back() != '#') shape += '#';
        }
        ++counts[shape];
    }
    std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
    // Commonest first, which lets logLines cut the list after its first rows.
    std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

// Counts occurrences that don't overlap, which equals the number of lines as long as a line holds
// the text once at most. The text must not be empty, as the search moves on by its length.
size_t linesWith(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// Each row works out its own yes or no from the figures, so that a failed run shows which goal it
// missed. The headline in markdownReport comes from passed.
void verdict(std::string& out, const soakFigures& f) {
    const auto& c = f.changes;
    out += "## Verdict\n\n| goal | measured | met |\n|---|---|---|\n";
    out += fmt::format("| no change lost | {} lost of {} owed ({} changes made) | {} |\n", c.lost.size(),
                       c.owed, c.made, yesNo(c.lost.empty()));
    // The growth is a fraction and is printed in percent with its sign: 0.034 shows as +3.4 %.
    // Shrinking by more than the bound fails as well, since memoryHeld takes the absolute value.
    out += fmt::format("| private memory the agent wrote (Private_Dirty) within 10 % of its value "
                       "after the first minute | {:.0f} KiB then, {:.0f} KiB at the end ({:+.1f} %) | {} |\n",
                       f.atStart.writtenKib, f.atEnd.writtenKib, 100 * writtenGrowth(f), yesNo(memoryHeld(f)));
    // This row is for information: passed leaves USS out, so it can say no while the headline says
    // the goals are met. The section on private memory gives the reader the reason.
    out += fmt::format("| private memory (USS) within 10 % of its value after the first minute | "
                       "{:.0f} KiB then, {:.0f} KiB at the end ({:+.1f} %) | {} |\n",
                       f.atStart.ussKib, f.atEnd.ussKib, 100 * ussGrowth(f),
                       yesNo(std::abs(ussGrowth(f)) <= memoryGrowthBound));
    // Threads and descriptors must match exactly; ending with fewer than at the start also counts
    // as not met.
    out += fmt::format("| threads flat | {} then, {} at the end | {} |\n", f.atStart.threads,
                       f.atEnd.threads, yesNo(f.atStart.threads == f.atEnd.threads));
    out += fmt::format("| open descriptors flat | {} then, {} at the end | {} |\n", f.atStart.descriptors,
                       f.atEnd.descriptors, yesNo(f.atStart.descriptors == f.atEnd.descriptors));
    // Judged on the largest size seen and not on the size at the end, so a log that outgrew its
    // bound and was then rotated still fails. Exactly 2 MiB is within the bound.
    out += fmt::format("| log within its 2 MiB bound (agent.log and agent.log.1) | largest {}, {} at "
                       "the end | {} |\n",
                       kib(f.largestLog), kib(f.logAtEnd), yesNo(f.largestLog <= logBound));
    out += fmt::format("| every service stop ends with exit code 0 | {} stops, {} otherwise (last: {}) | {} |\n\n",
                       f.serviceStarts, f.badStops, f.stopCode, yesNo(f.badStops == 0));
}

void reports(std::string& out, const soakFigures& f) {
    out += "## Reports\n\n";
    // The rate is an average over the whole run, including the time in which faults kept reports
    // from arriving.
    out += fmt::format("- Reports the back end accepted (200 with an answer the agent can read): {} "
                       "({:.2f} a second)\n",
                       f.reportsAccepted, double(f.reportsAccepted) / f.lengthSeconds);
    out += "- Report calls by the back end's answer:";
    // The map lists statuses in ascending order. Status 0 is no HTTP status: soakSite::tally files
    // a 200 answer under it when the body is not one the agent can read.
    for (const auto& [status, n] : f.statuses)
        out += fmt::format(" {} × {}{}", n, status, status == 200 ? " (accepted)" : status == 0 ? " (unusable)" : "");
    out += "\n\n";
}

void changes(std::string& out, const soakFigures& f) {
    const auto& c = f.changes;
    out += "## Weight changes\n\n";
    // Only the hold time is filled in from the figures. The range of 0.5 to 8 s repeats the
    // distribution in soakSite::change, and the settling times are fixed text too, so changing
    // those values means changing this paragraph.
    out += fmt::format(
        "Every indicator shows a new weight, unique in the whole run, after a random 0.5 to 8 s. "
        "A change is *owed* when the weight stayed on the indicator for at least {:.1f} s in one "
        "stretch that lies outside every fault on that scale's path and outside the settling "
        "time after it: 20 s after an indicator or serial line fault (the poller's reconnect "
        "pauses grow to 16 s), 12 s after a back-end fault (a failed report pauses 2 s in an 8 s "
        "deadline), 70 s after a refused token (the agent pauses a minute), 20 s after the "
        "service starts. Faults of the agent and the back end are on every scale's path. A "
        "change is *seen* when a report the back end accepted carries that weight for that "
        "scale. A change is *lost* when it is owed and never seen.\n\n",
        f.holdForMs / 1000.0);
    // Seen in all may exceed owed, because a weight shown too briefly to be owed can still have
    // made it into a report.
    out += fmt::format("- Changes made: {}\n- Seen in an accepted report: {} (of all changes, owed or not)\n"
                       "- Owed: {}, of them seen: {}\n- **Lost: {}**\n\n",
                       c.made, c.seenAtAll, c.owed, c.owedAndSeen, c.lost.size());
    if (c.lost.empty()) return;
    out += "| scale | weight | shown from | until |\n|---|---|---|---|\n";
    // Caps the table at 30 rows; the full number is in the list above it. The explicit size_t is
    // needed because std::min won't deduce one type from a size and an int literal.
    for (size_t i = 0; i < std::min<size_t>(c.lost.size(), 30); ++i)
        out += fmt::format("| {} | {} kg | {} | {} |\n", c.lost[i].scale, c.lost[i].kg,
                           clock(since(f, c.lost[i].from)), clock(since(f, c.lost[i].to)));
    out += "\n";
}

// Looks at reconnecting from three sides: the accepted readings, the simulators' connection counts
// and the agent's own log.
void reconnects(std::string& out, const soakFigures& f) {
    out += "## Reconnects\n\n";
    out += fmt::format("- A scale's accepted readings going from disconnected to connected again: {}\n",
                       f.reconnects);
    out += fmt::format("- Modbus TCP connections the sixteen indicators accepted: {} (the agent's, "
                       "one each at the start and at every reconnect, and the search's probes)\n",
                       f.modbusConnections);
    // Both numbers come from the text in f.log alone, so lines which that text no longer holds are
    // not counted. The search strings have to match the agent's wording exactly.
    out += fmt::format("- Log lines \"…: reading again\" (Modbus): {}; \"sending readings to Kelvarn "
                       "again\": {}\n\n",
                       linesWith(f.log, ": reading again"), linesWith(f.log, "sending readings to Kelvarn again"));
}

void footprints(std::string& out, const soakFigures& f) {
    out += "## Private memory, threads and descriptors\n\n";
    out += fmt::format("From /proc/PID/smaps_rollup (USS: Private_Clean + Private_Dirty; written: "
                       "Private_Dirty), /proc/PID/status and /proc/PID/fd; *then* and *end* are each the "
                       "median of five looks a second apart. *Then* is {} into the run, a minute after "
                       "the first pass of every fault ended (the agent hands freed memory back a "
                       "minute after its start and every minute after). USS counts a library's clean pages as private only while no "
                       "other process on the machine maps them, so on a shared machine it moves by "
                       "hundreds of KiB as other programs start and end; the written part is the "
                       "agent's own, and the goal is judged on it. The agent's program file is "
                       "written to disk before it starts: pages of a file fresh from the build count "
                       "as written in every process that maps them until the kernel writes them back, "
                       "which can take minutes.\n\n",
                       clock(f.baselineAt));
    out += "| | USS | written | RSS | threads | descriptors |\n|---|---|---|---|---|---|\n";
    // Both rows go through one format string, so the columns can't drift apart between then and
    // end.
    for (const auto& [name, p] : {std::pair{"then", f.atStart}, std::pair{"end", f.atEnd}})
        out += fmt::format("| {} | {:.0f} KiB | {:.0f} KiB | {:.0f} KiB | {} | {} |\n", name, p.ussKib,
                           p.writtenKib, p.rssKib, p.threads, p.descriptors);
    out += "\nSampled along the run:\n\n| at | USS | written | threads | descriptors | log |\n"
           "|---|---|---|---|---|---|\n";
    // Keeps the table short: a run of 900 s at one row per 30 s gives about 30 rows, and so does
    // an hour at one row per 120 s.
    double every = f.lengthSeconds > 900 ? 120 : 30;
    double nextAt = 0;
    for (size_t i = 0; i < f.samples.size(); ++i) {
        const auto& s = f.samples[i];
        // A sample up to a second early is taken as due, so one at 29.4 s fills the row for 30 s
        // instead of leaving it to the next sample. The last sample is printed regardless, so the
        // table reaches the end of the samples.
        if (s.at + 1 < nextAt && i + 1 != f.samples.size()) continue;
        // Counted from the row just printed and not from a fixed grid: after 29.4 s the next row
        // is due at 59.4 s.
        nextAt = s.at + every;
        out += fmt::format("| {} | {:.0f} KiB | {:.0f} KiB | {} | {} | {} |\n", clock(s.at), s.agent.ussKib,
                           s.agent.writtenKib, s.agent.threads, s.agent.descriptors, kib(s.logBytes));
    }
    out += "\n";
}

void logLines(std::string& out, const soakFigures& f) {
    out += fmt::format("## The log\n\nagent.log and agent.log.1 together: {} at the end, {} at most "
                       "(bound 2 MiB). Its messages by count, digits folded into #:\n\n"
                       "| lines | message |\n|---|---|\n",
                       kib(f.logAtEnd), kib(f.largestLog));
    auto counted = messages(f.log);
    // Shows the 25 commonest messages, relying on the order that messages returns.
    for (size_t i = 0; i < std::min<size_t>(counted.size(), 25); ++i) {
        std::string text = counted[i].first;
        // A pipe inside a message would end the table cell early.
        std::ranges::replace(text, '|', '/');
        out += fmt::format("| {} | {} |\n", counted[i].second, text);
    }
    out += "\n";
}

// Lists the plan in f.schedule, not the fault windows in f.faults.
void schedule(std::string& out, const soakFigures& f) {
    out += "## Faults on the schedule\n\n| at | lasting | fault |\n|---|---|---|\n";
    // Sorted in a copy, as the figures are const. Faults planned for the same moment keep their
    // order in the schedule.
    auto planned = f.schedule;
    std::ranges::stable_sort(planned, {}, &plannedFault::at);
    for (const auto& p : planned)
        out += fmt::format("| {} | {:.0f} s | {} |\n", clock(p.at), p.lasting, p.what);
    out += "\n";
}

}  // namespace

// Has to agree with the rows of verdict, the USS row excepted. Figures with no written memory at
// the start fail here, because growth then reports 100 %.
bool passed(const soakFigures& f) {
    return f.changes.lost.empty() && memoryHeld(f) && f.atStart.threads == f.atEnd.threads &&
           f.atStart.descriptors == f.atEnd.descriptors && f.largestLog <= logBound && f.badStops == 0;
}

std::string markdownReport(const soakFigures& f, const std::string& command) {
    std::string out = "# Soak run of the agent\n\n";
    // The command stands between backticks, so it should hold none itself.
    out += fmt::format("Made with `{}` (as root: the run enters a network namespace of its own with "
                       "only its loopback and a silent network for the search). {}. Length {}.\n\n",
                       command, machine(), clock(f.lengthSeconds));
    // Fixed text: the numbers of indicators repeat modbusScales and serialScales, and the poll
    // interval repeats poll_ms in soakSite::definitions. They have to be changed together.
    out += "The built agent (build/linux/KelvarnScales) runs as the service host runs it under "
           "systemd (the word \"service\", SIGTERM to stop), paired with the test back end over "
           "HTTPS with a certificate from the test CA, against twenty simulated indicators: "
           "sixteen Modbus TCP simulators and four serial indicators on kernel ptys streaming "
           "\"ST,GS,+0001234kg\" lines ten times a second, every scale polled every 100 ms.\n\n";
    out += fmt::format("Goals met: **{}**.\n\n", passed(f) ? "yes" : "no");
    // Each section ends with a blank line, which the next heading relies on.
    verdict(out, f);
    reports(out, f);
    changes(out, f);
    reconnects(out, f);
    footprints(out, f);
    logLines(out, f);
    schedule(out, f);
    return out;
}

}  // namespace kelvarn::soak
