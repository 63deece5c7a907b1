/*
 * Judges the agent's health and writes the verdict as one JSON document. judgeHealth fills a
 * single healthDoc: judgeReports looks at the last accepted report, then judgeScale adds an entry
 * for each scale in the view's order, and both append a sentence to Reasons for what they find
 * wrong. The verdict is simply whether Reasons stayed empty, so a new check must add a reason to
 * count.
 */
#include "local/health.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/json.h"
#include "base/product.h"
#include "base/text.h"
#include "local/weights_endpoint.h"

namespace kelvarn {

namespace {

struct scaleHealth {
    std::string ScaleID;
    std::string Name;
    std::optional<std::chrono::system_clock::time_point> LastReadingAt;
    bool Stale = false;

    template <class F>
    void fields(F& f) {
        f("scale_id", ScaleID);
        f("name", Name);
        f("last_reading_at", LastReadingAt);
        f("stale", Stale);
    }
};

struct healthDoc {
    bool Healthy = false;
    std::vector<std::string> Reasons;
    // True unless the token was refused: a PC that has had no report accepted yet still counts as
    // paired here.
    bool Paired = true;
    std::optional<std::chrono::system_clock::time_point> LastReportAt;
    std::vector<scaleHealth> Scales;
    std::string Now;
    std::string Version;

    template <class F>
    void fields(F& f) {
        f("healthy", Healthy);
        f("reasons", Reasons, emptyAsList);
        f("paired", Paired);
        f("last_report_at", LastReportAt);
        f("scales", Scales, emptyAsList);
        f("now", Now);
        f("version", Version);
    }
};

long long wholeSeconds(steadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string withCause(std::string text, const std::string& cause) {
    if (!cause.empty()) text += ": " + cause;
    return text;
}

void judgeReports(const reportHealth& reports, steadyClock::time_point now, healthDoc& doc) {
    doc.LastReportAt = reports.acceptedWall;
    if (reports.refused) {
        doc.Paired = false;
        doc.Reasons.push_back("Kelvarn refused this computer's token, so it isn't paired any more "
                              "(make a new pairing code in Kelvarn and pair again)");
        return;
    }
    if (!reports.acceptedAt) {
        doc.Reasons.push_back(withCause("no report has reached Kelvarn yet", reports.failing));
        return;
    }
    // Compared at full precision but told in whole seconds, cut off: 10.4 s is over the limit of
    // 10 s and reads "10 s old".
    auto age = now - *reports.acceptedAt;
    if (age <= reportsWithin) return;
    doc.Reasons.push_back(withCause(
        fmt::format("the last report Kelvarn accepted is {} s old", wholeSeconds(age)), reports.failing));
}

void judgeScale(const localScale& scale, steadyClock::time_point now,
                std::chrono::system_clock::time_point wallNow, healthDoc& doc) {
    scaleHealth& h = doc.Scales.emplace_back();
    h.ScaleID = scale.ScaleID;
    h.Name = scale.Name;
    // Without counters a scale is listed by its names alone, neither stale nor a reason.
    if (!scale.counters) return;
    countersSeen seen = scale.counters->seen();
    h.LastReadingAt = seen.lastReadingAt;
    auto quiet = now - scale.counters->lastReadingOrStart();
    if (quiet <= readingWithin(scale.pollMs.value_or(250))) return;
    h.Stale = true;
    // Worked back from the wall clock by the quiet span. The cast is needed where the two clocks
    // count in different units, as the subtraction then yields the finer one.
    auto since = std::chrono::time_point_cast<std::chrono::system_clock::duration>(wallNow - quiet);
    std::string name = printable(scale.Name.empty() ? scale.ScaleID : scale.Name);
    std::string text =
        seen.lastReadingAt
            ? fmt::format("{} has read no weight since {} ({} s)", name, rfc3339(since), wholeSeconds(quiet))
            : fmt::format("{} hasn't read a weight since it started at {} ({} s)", name, rfc3339(since),
                          wholeSeconds(quiet));
    doc.Reasons.push_back(withCause(std::move(text), scale.Error));
}

}  // namespace

steadyClock::duration readingWithin(std::int64_t pollMs) {
    // At 250 ms three polls make 750 ms, so the floor of 3 s holds; at 2000 ms they make 6 s,
    // which wins.
    return std::max<steadyClock::duration>(std::chrono::seconds(3), 3 * std::chrono::milliseconds(pollMs));
}

healthJudged judgeHealth(const std::vector<localScale>& view, const reportHealth& reports,
                         steadyClock::time_point now, std::chrono::system_clock::time_point wallNow) {
    healthDoc doc;
    judgeReports(reports, now, doc);
    for (const localScale& scale : view) judgeScale(scale, now, wallNow, doc);
    doc.Healthy = doc.Reasons.empty();
    doc.Now = rfc3339Utc(wallNow);
    doc.Version = std::string(productVersion);
    return {doc.Healthy, encodeJson(doc) + "\n"};
}

}  // namespace kelvarn
