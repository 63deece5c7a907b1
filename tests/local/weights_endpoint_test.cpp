/*
 * Checks what the local endpoint answers without opening a socket: requests are built as
 * localRequest values and passed to localHandler with a port and, mostly, a fixed time, so bodies
 * can be compared byte for byte. Scale readings enter a localWeights through setLocalView and come
 * out as the weights document, the live document behind the page, or input to the health check.
 * Other tests call the origin rule, the page policy, the advice texts and the health judgement
 * directly. KELVARN_ORIGIN belongs to the whole process, so tests change it through scopedEnv,
 * which puts it back when its scope ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "local/health.h"
#include "local/weights_endpoint.h"
#include "local/live_page.h"
#include "base/calendar.h"
#include "platform/process.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono;
using test::scopedEnv;

// Held as a std::string so that the tables below can build origins around it with +.
const std::string domain(webAppDomain);

TEST(LocalOrigin, FollowsTheFourRulesWithLetterCaseCounting) {
    struct originCase {
        std::string origin;
        bool allowed;
    };
    // The port rows sit on both sides of the 16-bit limit: 65535 passes and 65536 doesn't. The
    // last row appends its zero byte as a std::string, because a literal converted from a char
    // pointer would end at that byte and the row would test an allowed origin.
    const std::vector<originCase> cases = {
        {"https://" + domain, true},
        {"https://app." + domain, true},
        {"https://a.b." + domain, true},
        {"https://app." + domain + ":8443", false},
        {"https://user@app." + domain, false},
        {"https://app." + domain + "/x", false},
        {"https://evil" + domain, false},  // no dot before the domain
        {"https://" + domain + ":443", false},
        {"https://" + domain + ".evil.example", false},
        {"http://" + domain, false},
        {"http://app." + domain, false},
        {"HTTPS://" + domain, false},
        {"http://localhost:3000", true},
        {"http://localhost:", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost", false},
        {"http://127.0.0.1", false},
        {"http://localhost.evil.example:80", false},
        {"http://LOCALHOST:3000", false},
        {"https://localhost:3000", false},
        {"http://127.0.0.2:8080", false},
        {"http://[::1]:8080", false},
        {"null", false},
        {"", false},
        // Only scheme, host and port: user info, paths, queries, fragments,
        // odd ports and odd host names are refused, never reflected.
        {"http://localhost:80@evil.com", false},
        {"http://127.0.0.1:80@evil.com", false},
        {"http://localhost:3000/", false},
        {"http://localhost:3000/x", false},
        {"http://localhost:3000?x", false},
        {"http://localhost:3000#x", false},
        {"http://localhost:3000.evil.com", false},
        {"http://localhost:65535", true},
        {"http://localhost:65536", false},
        {"http://localhost:123456", false},
        {"http://localhost:-1", false},
        {"http://localhost: 80", false},
        {"http://localhost:3000 ", false},
        {"http://localhost:3000:4000", false},
        {"https://evil.com?." + domain, false},
        {"https://evil.com#." + domain, false},
        {"https://evil.com\\." + domain, false},
        {"https://evil.com%2f." + domain, false},
        {"https://evil.com ." + domain, false},
        {"https://." + domain, false},
        {"https://app.." + domain, false},
        {"https://App." + domain, false},
        {"https://my-app2." + domain, true},
        {"https://app." + domain + ".", false},
        {"https://app." + domain + ":", false},
        {"https:/" + domain, false},
        {"https//" + domain, false},
        {std::string("https://app.") + domain + std::string(1, '\0'), false},
    };
    // Clears the variable for the whole table. A value set on the developer's machine could
    // otherwise allow an origin that a row expects to be refused.
    scopedEnv unset("KELVARN_ORIGIN", std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(allowedOrigin(c.origin), c.allowed) << c.origin;
}

TEST(LocalOrigin, KelvarnOriginAddsExactlyOneOriginAndIsReadEachTime) {
    // A network address that none of the built-in rules accept, so only the variable can make it
    // pass.
    const std::string own = "http://192.168.1.5:8080";
    EXPECT_FALSE(allowedOrigin(own));
    {
        scopedEnv set("KELVARN_ORIGIN", own);
        EXPECT_TRUE(allowedOrigin(own));
        // The variable is compared as a whole and with letter case. Adding "0" gives an origin
        // that starts with the allowed one, and dropping the port gives one that it starts with;
        // both must fail.
        EXPECT_FALSE(allowedOrigin("HTTP://192.168.1.5:8080"));
        EXPECT_FALSE(allowedOrigin(own + "0"));
        EXPECT_FALSE(allowedOrigin("http://192.168.1.5"));
    }
    // The inner scopedEnv has gone out of scope. An answer remembered from the block above would
    // still allow the origin here.
    EXPECT_FALSE(allowedOrigin(own));
    // An empty variable must count as none. Compared plainly, it would equal the empty origin and
    // let it through.
    scopedEnv empty("KELVARN_ORIGIN", "");
    EXPECT_FALSE(allowedOrigin(""));
}

// Two scales as the report loop hands them over, raw data included.
std::vector<localScale> twoScales(system_clock::time_point at) {
    localScale front;
    front.ScaleID = "s1";
    front.Connected = true;
    front.WeightKg = 12340;
    front.Stable = true;
    front.Raw["weight"] = 12340;
    front.Raw["status"] = "0x0001";
    front.ReadAt = at;
    front.Name = "Front <A> & B";
    localScale back;
    // The scale that failed: Connected and the weight keep their defaults, so the document says
    // connected false and leaves weight_kg out instead of writing 0.
    back.ScaleID = "s2";
    back.Error = "no answer";
    back.Raw["scan_error"] = "timed out";
    back.ReadAt = at;
    back.Name = "Back";
    return {front, back};
}

// The 250 ms show how fractions are written: trailing zeros are dropped, so the time ends in
// 09.25Z. sys_days counts in UTC, which makes the text the same in every time zone.
const system_clock::time_point fixedNow =
    sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(250);

TEST(LocalDocument, IsTheExactBytesWithoutRaw) {
    // One second before now, so that a document mixing up now and read_at can't match.
    const auto at = fixedNow - seconds(1);
    const std::string readAt = rfc3339(at);
    const std::string expected =
        R"({"now":"2024-03-05T14:07:09.25Z","scales":[)"
        R"({"scale_id":"s1","connected":true,"weight_kg":12340,"stable":true,"at_zero":false,)"
        R"("overload":false,"read_at":")" + readAt + R"(","name":"Front \u003cA\u003e \u0026 B"},)"
        R"({"scale_id":"s2","connected":false,"stable":false,"at_zero":false,"overload":false,)"
        R"("error":"no answer","read_at":")" + readAt + R"(","name":"Back"}],)"
        R"("version":"1.7.0","yard":"North \u0026 \u003cSouth\u003e"})"
        "\n";
    EXPECT_EQ(weightsDocument(twoScales(at), "North & <South>", fixedNow), expected);
}

TEST(LocalDocument, EmptyViewGivesNullScales) {
    // With no scales the key stays and its value is null, not an empty list, so a reader of the
    // document has to accept both null and a list.
    EXPECT_EQ(weightsDocument({}, "Yard", fixedNow),
              R"({"now":"2024-03-05T14:07:09.25Z","scales":null,"version":"1.7.0","yard":"Yard"})"
              "\n");
    // A time on the full second is written without any fraction, and an empty yard name is still
    // written as a key.
    EXPECT_EQ(weightsDocument({}, "", sys_days(year(2024) / 1 / 1)),
              R"({"now":"2024-01-01T00:00:00Z","scales":null,"version":"1.7.0","yard":""})"
              "\n");
}

// The document is encoded once for each view handed over: a new one for a
// view that reads differently, the same one kept for a view that doesn't.
TEST(LocalDocument, IsEncodedOnceAViewAndKeptWhileTheViewReadsTheSame) {
    using change = void (*)(std::vector<localScale>&);
    // Each row changes the view and says whether that must lead to a new document. The lambdas
    // capture nothing, which is what lets them convert to the plain function pointer.
    struct viewCase {
        const char* name;
        change apply;
        bool newDocument;
    };
    // Raw data isn't part of the weights, so changing it alone must not cost a new encoding. The
    // reading time is part of them, so even an unchanged weight read a second later gives a new
    // document.
    const viewCase cases[] = {
        {"the same view again", [](std::vector<localScale>&) {}, false},
        {"raw data alone", [](std::vector<localScale>& v) { v[0].Raw["weight"] = 1; }, false},
        {"a weight", [](std::vector<localScale>& v) { v[0].WeightKg = 12360; }, true},
        {"a time of reading", [](std::vector<localScale>& v) { v[1].ReadAt += seconds(1); }, true},
        {"a name", [](std::vector<localScale>& v) { v[1].Name = "Rear"; }, true},
        {"one scale fewer", [](std::vector<localScale>& v) { v.pop_back(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localWeights weights("North");
        const documentTail before = weights.document();
        weights.setLocalView(twoScales(fixedNow));
        const documentTail first = weights.document();
        // With the stars the texts are compared; without them, as in the next check, the handles
        // are. Asking twice for the same view must return the very same document, not an equal
        // copy.
        EXPECT_NE(*first, *before);
        EXPECT_EQ(weights.document(), first);
        // The kept part leaves out the current time, which weightsDocument adds for each answer.
        // That is why one encoding can serve many requests at different times.
        EXPECT_EQ(weightsDocument(*first, fixedNow),
                  weightsDocument(twoScales(fixedNow), "North", fixedNow));

        std::vector<localScale> next = twoScales(fixedNow);
        c.apply(next);
        // Worked out before next is moved into weights, since its contents can't be relied on
        // after the move.
        const std::string expected = weightsDocument(next, "North", fixedNow);
        weights.setLocalView(std::move(next));
        const documentTail second = weights.document();
        // Compares handles, so a row without a new document fails even if the view was encoded
        // again to the same text.
        EXPECT_EQ(second != first, c.newDocument);
        EXPECT_EQ(weightsDocument(*second, fixedNow), expected);
        // The handler has to give the same bytes as the full encoding, whether the document was
        // kept or made anew.
        localRequest request{"GET", "/weights", "127.0.0.1:47100", ""};
        EXPECT_EQ(localHandler(weights, request, 47100, fixedNow).body, expected);
    }
}

// ---- the handler ----

constexpr std::uint16_t port = 47100;
// Has to name the same port as the constant above, because the handler compares the Host header
// with the port it is given.
const std::string ownHost = "127.0.0.1:47100";

// headersOnly: a plain-text refusal without its body, as a HEAD gets it.
enum class answer { document, empty, notAllowed, getOnly, getOnlyHeaders, headersOnly, notFound };

struct handlerCase {
    std::string name;
    localRequest request;
    int status;
    answer body;
    bool crossOrigin;  // the four headers, with the origin echoed
    // Left out in most rows, and nullopt then clears the variable for that row, so the machine's
    // own setting can't change a result.
    std::optional<std::string> kelvarnOrigin = std::nullopt;
};

class LocalHandler : public ::testing::Test {
protected:
    // Every test gets its own weights with the two scales set and no report recorded, so nothing
    // carries over from one test to the next.
    LocalHandler() : weights("North") { weights.setLocalView(twoScales(fixedNow)); }
    localWeights weights;
};

// The rows also fix which check wins. A foreign origin gets 403 for a POST as well, so the origin
// is judged before the method. An allowed origin's POST gets 405 with the cross-origin headers, so
// the page can read the refusal. An unknown path gets 404 without them, even for an allowed
// origin.
TEST_F(LocalHandler, AnswersEveryShapeOfRequest) {
    const std::string page = "http://localhost:5173";
    const std::string app = "https://app." + domain;
    // Letter case counts in the method and the path but not in the host name: "get" gives 405 and
    // "/Weights" 404, while "LocalHost:47100" gives 200. A query is ignored, but a trailing slash
    // or a full address as the target makes it a different path.
    const std::vector<handlerCase> cases = {
        {"get from a loopback page", {"GET", "/weights", ownHost, page}, 200, answer::document, true},
        {"get from the web application", {"GET", "/weights", ownHost, app}, 200, answer::document, true},
        {"get from 127.0.0.1", {"GET", "/weights", ownHost, "http://127.0.0.1:8000"}, 200,
         answer::document, true},
        {"get without origin", {"GET", "/weights", ownHost, ""}, 200, answer::document, false},
        {"get with a query", {"GET", "/weights?t=1", ownHost, page}, 200, answer::document, true},
        {"get via localhost", {"GET", "/weights", "localhost:47100", page}, 200, answer::document, true},
        {"get via LocalHost", {"GET", "/weights", "LocalHost:47100", ""}, 200, answer::document, false},
        {"preflight", {"OPTIONS", "/weights", ownHost, page}, 204, answer::empty, true},
        {"preflight without origin", {"OPTIONS", "/weights", ownHost, ""}, 204, answer::empty, false},
        {"post", {"POST", "/weights", ownHost, page}, 405, answer::getOnly, true},
        {"post without origin", {"POST", "/weights", ownHost, ""}, 405, answer::getOnly, false},
        {"head", {"HEAD", "/weights", ownHost, page}, 405, answer::getOnlyHeaders, true},
        {"head without origin", {"HEAD", "/weights", ownHost, ""}, 405, answer::getOnlyHeaders,
         false},
        {"head from a foreign origin", {"HEAD", "/weights", ownHost, "https://evil.example"}, 403,
         answer::headersOnly, false},
        {"head elsewhere", {"HEAD", "/elsewhere", ownHost, page}, 404, answer::headersOnly, false},
        {"head to a rebound host", {"HEAD", "/weights", "evil.example:47100", ""}, 403,
         answer::headersOnly, false},
        {"lower-case get", {"get", "/weights", ownHost, page}, 405, answer::getOnly, true},
        {"origin without port colon", {"GET", "/weights", ownHost, "http://localhost"}, 403,
         answer::notAllowed, false},
        {"foreign origin", {"GET", "/weights", ownHost, "https://evil.example"}, 403,
         answer::notAllowed, false},
        {"foreign preflight", {"OPTIONS", "/weights", ownHost, "https://evil.example"}, 403,
         answer::notAllowed, false},
        {"foreign post", {"POST", "/weights", ownHost, "https://evil.example"}, 403,
         answer::notAllowed, false},
        {"sandboxed page", {"GET", "/weights", ownHost, "null"}, 403, answer::notAllowed, false},
        {"origin named by KELVARN_ORIGIN", {"GET", "/weights", ownHost, "http://10.0.0.7:81"}, 200,
         answer::document, true, "http://10.0.0.7:81"},
        {"origin beside KELVARN_ORIGIN", {"GET", "/weights", ownHost, "http://10.0.0.7:82"}, 403,
         answer::notAllowed, false, "http://10.0.0.7:81"},
        {"rebound host name", {"GET", "/weights", "evil.example:47100", ""}, 403, answer::notAllowed,
         false},
        {"rebound host from its own page",
         {"GET", "/weights", "evil.example:47100", "http://evil.example:47100"}, 403,
         answer::notAllowed, false},
        {"another port", {"GET", "/weights", "127.0.0.1:47101", page}, 403, answer::notAllowed, false},
        {"host without port", {"GET", "/weights", "127.0.0.1", page}, 403, answer::notAllowed, false},
        {"no host", {"GET", "/weights", "", ""}, 403, answer::notAllowed, false},
        {"other loopback address", {"GET", "/weights", "127.0.0.2:47100", ""}, 403,
         answer::notAllowed, false},
        {"another path", {"GET", "/elsewhere", ownHost, page}, 404, answer::notFound, false},
        {"trailing slash", {"GET", "/weights/", ownHost, page}, 404, answer::notFound, false},
        {"capitalised path", {"GET", "/Weights", ownHost, page}, 404, answer::notFound, false},
        {"absolute target", {"GET", "http://127.0.0.1:47100/weights", ownHost, ""}, 404,
         answer::notFound, false},
    };
    const std::vector<std::string> corsHeaders = {"Access-Control-Allow-Origin", "Vary",
                                                  "Access-Control-Allow-Private-Network",
                                                  "Access-Control-Allow-Methods"};
    // Built from the same view, yard and time that the handler gets, so the whole body can be
    // compared.
    const std::string document = weightsDocument(weights.getLocalView(), "North", fixedNow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so a row that sets the variable can't affect the next.
        scopedEnv own("KELVARN_ORIGIN", c.kelvarnOrigin);
        localResponse r = localHandler(weights, c.request, port, fixedNow);
        EXPECT_EQ(r.status, c.status);
        if (c.crossOrigin) {
            // The origin comes back exactly as sent and not as a wildcard. The answer therefore
            // depends on the request, and Vary tells caches not to reuse it for another origin.
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.request.origin);
            EXPECT_EQ(r.header("Vary"), "Origin");
            // Browsers that guard private networks ask for this header before a page from the
            // internet may reach a loopback address.
            EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
            EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET");
        } else {
            // Empty text from header() stands for a header that isn't there. A refused or missing
            // origin must get none of the four, not just lack the first.
            for (const auto& h : corsHeaders) EXPECT_EQ(r.header(h), "") << h;
        }
        // Set for the refusals of a HEAD request and for nothing else, so a normal answer must
        // leave it false.
        EXPECT_EQ(r.headersOnly, c.body == answer::getOnlyHeaders || c.body == answer::headersOnly);
        switch (c.body) {
        case answer::document:
            EXPECT_EQ(r.body, document);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            // Weights go out of date within moments, so no cache may keep an answer and show it
            // later.
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            break;
        // A 204 has no content, so it must not name a content type either.
        case answer::empty:
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Type"), "");
            break;
        // The body is empty because the request was a HEAD, yet the headers are those a refusal
        // with text would have.
        case answer::getOnlyHeaders:
        case answer::headersOnly:
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
            break;
        case answer::notAllowed:
        case answer::getOnly:
        case answer::notFound: {
            // Each refusal is one line ending in a newline, and the text depends only on the kind
            // of refusal, not on which rule was broken.
            const char* text = c.body == answer::notAllowed ? "not allowed\n"
                               : c.body == answer::getOnly  ? "GET only\n"
                                                            : "404 page not found\n";
            EXPECT_EQ(r.body, text);
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            // Keeps a browser from guessing another type for the text, such as HTML.
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r.header("Cache-Control"), "");
            break;
        }
        }
    }
}

// The port is an argument because a server can be started on any port. One request naming 50123
// passes for a server on 50123 and is refused for one on 47100.
TEST_F(LocalHandler, HostCheckFollowsTheServersOwnPort) {
    localRequest request{"GET", "/weights", "127.0.0.1:50123", ""};
    EXPECT_EQ(localHandler(weights, request, 50123, fixedNow).status, 200);
    EXPECT_EQ(localHandler(weights, request, 47100, fixedNow).status, 403);
}

TEST_F(LocalHandler, StripsRawFromItsCopyOnlyAndShowsTheLatestView) {
    localRequest request{"GET", "/weights", ownHost, ""};
    std::string body = localHandler(weights, request, port, fixedNow).body;
    EXPECT_EQ(body.find("raw"), std::string::npos) << body;
    // Answering must not take the raw data out of the stored view, because the live document still
    // shows it. The front scale keeps its two entries and the back scale its one.
    auto kept = weights.getLocalView();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].Raw.size(), 2u);
    EXPECT_EQ(kept[1].Raw.size(), 1u);

    // A later view replaces the earlier one entirely, and the next request shows it.
    weights.setLocalView({});
    EXPECT_NE(localHandler(weights, request, port, fixedNow).body.find(R"("scales":null)"),
              std::string::npos);
    // Weights that were given neither a name nor a view can still be served; the yard is then
    // empty text.
    EXPECT_NE(localHandler(localWeights(), request, port, fixedNow).body.find(R"("yard":"")"),
              std::string::npos);
}

// ---- the live view ----

// The text between the first opening and closing tag, or none.
std::optional<std::string> between(const std::string& page, const std::string& open,
                                   const std::string& close) {
    // The opening tag must match in full, so one with attributes isn't found. The closing tag is
    // searched for only after it, and without either the result is nullopt, not an empty block.
    auto start = page.find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    auto end = page.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    return page.substr(start, end - start);
}

TEST(LivePage, PolicyAllowsExactlyItsOwnStyleAndScriptAndNothingElsewhere) {
    const std::string& page = livePage();
    const std::string& policy = livePagePolicy();
    // A browser hashes everything between the tags, spaces and line breaks included, so between
    // returns the text untrimmed for the digests to match.
    auto style = between(page, "<style>", "</style>");
    auto script = between(page, "<script>", "</script>");
    // Stops the test here if a block is missing, since the checks below dereference both.
    ASSERT_TRUE(style && script) << page;
    // A policy digest that misses a changed block leaves the page blank.
    EXPECT_NE(policy.find("script-src '" + policyDigest(*script) + "';"), std::string::npos)
        << policy;
    EXPECT_NE(policy.find("style-src '" + policyDigest(*style) + "';"), std::string::npos)
        << policy;
    // Everything is forbidden first, then only what the page needs is opened: connect-src 'self'
    // lets its script fetch the live data from the server that sent the page. The other three
    // forbid framing, a changed base address and sending forms.
    for (const char* directive : {"default-src 'none'", "connect-src 'self'",
                                  "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    // Catches 'unsafe-inline' and 'unsafe-eval' alike, either of which would loosen what the
    // digests tie down.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    // One block of each, nothing loaded from anywhere, no markup made from data.
    EXPECT_EQ(page.find("<script", page.find("<script>") + 1), std::string::npos);
    // Searching without the closing bracket also finds a second tag that has attributes. The
    // search starts one character past the first tag, which the assertion above has shown to
    // exist.
    EXPECT_EQ(page.find("<style", page.find("<style>") + 1), std::string::npos);
    // The first four and url( are ways to name something to load; the rest turn text into markup
    // or code. Scale names and raw data can hold any characters, so the page must not use them
    // that way.
    for (const char* outside : {"://", "src=", "href=", "@import", "url(", "innerHTML",
                                "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // Ties the script to the path constant. If only one of them changed, the page would load but
    // never get any data.
    EXPECT_NE(script->find("fetch(\"" + std::string(liveDataPath) + "\""), std::string::npos);
    EXPECT_NE(page.find("Add your scales in Kelvarn under Settings, Scales"), std::string::npos);
    // The advice names the program as this system spells it.
    EXPECT_NE(page.find("Open " + std::string(platform::executableName) + " to see its status"),
              std::string::npos);
}

TEST(LivePage, DigestIsTheBase64OfTheSha256) {
    // The digests of "" and "abc" as a policy writes them.
    EXPECT_EQ(policyDigest(""), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters with one = at the end.
    // Both values contain + and /, so an encoder using the URL alphabet would fail here.
    EXPECT_EQ(policyDigest("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// The page and its data are stricter than the weights: an Origin, if sent, must be the server's
// own, and the answers never carry cross-origin headers.
TEST_F(LocalHandler, ServesThePageAndItsDataToThisPcsOwnOriginOnly) {
    struct pageCase {
        std::string name;
        localRequest request;
        int status;
    };
    // The last two fields hold what browsers send as Sec-Fetch-Site and Sec-Fetch-Dest. They
    // decide when there is no Origin: a link on another site may open the page, but no other site
    // may frame it, and the data is refused to another site even as a document. Rows that omit
    // both fields are answered, as a tool that sends neither header would be.
    const std::vector<pageCase> cases = {
        {"page", {"GET", "/", ownHost, ""}, 200},
        {"page by localhost", {"GET", "/", "localhost:47100", ""}, 200},
        {"page with a query", {"GET", "/?x=1", ownHost, ""}, 200},
        {"data", {"GET", "/live", ownHost, ""}, 200},
        {"data from the page itself", {"GET", "/live", ownHost, "http://127.0.0.1:47100"}, 200},
        {"data from the page by localhost", {"GET", "/live", "localhost:47100",
                                              "http://localhost:47100"}, 200},
        // Other pages, even those /weights answers, get neither.
        {"data from a loopback page", {"GET", "/live", ownHost, "http://localhost:5173"}, 403},
        {"data from the web application", {"GET", "/live", ownHost, "https://app." + domain}, 403},
        {"data from a foreign page", {"GET", "/live", ownHost, "https://evil.example"}, 403},
        {"page from a foreign page", {"GET", "/", ownHost, "https://evil.example"}, 403},
        {"data from another port", {"GET", "/live", ownHost, "http://127.0.0.1:47101"}, 403},
        {"sandboxed frame", {"GET", "/", ownHost, "null"}, 403},
        {"rebound page", {"GET", "/", "evil.example:47100", ""}, 403},
        {"rebound data", {"GET", "/live", "evil.example:47100", "http://evil.example:47100"}, 403},
        {"page on another loopback address", {"GET", "/", "127.0.0.2:47100", ""}, 403},
        {"post to the page", {"POST", "/", ownHost, ""}, 405},
        {"post to the data", {"POST", "/live", ownHost, "http://127.0.0.1:47100"}, 405},
        {"preflight for the data", {"OPTIONS", "/live", ownHost, "http://localhost:5173"}, 403},
        {"preflight for the data without origin", {"OPTIONS", "/live", ownHost, ""}, 405},
        // What the browser says of requests without an Origin.
        {"data for the page itself", {"GET", "/live", ownHost, "", "same-origin", "empty"}, 200},
        {"page typed in", {"GET", "/", ownHost, "", "none", "document"}, 200},
        {"page from a link elsewhere", {"GET", "/", ownHost, "", "cross-site", "document"}, 200},
        {"page framed elsewhere", {"GET", "/", ownHost, "", "cross-site", "iframe"}, 403},
        {"page framed on another port", {"GET", "/", ownHost, "", "same-site", "iframe"}, 403},
        {"data as another page's script", {"GET", "/live", ownHost, "", "cross-site", "script"},
         403},
        {"data as an image on another port", {"GET", "/live", ownHost, "", "same-site", "image"},
         403},
        {"data opened from a link elsewhere",
         {"GET", "/live", ownHost, "", "cross-site", "document"}, 403},
    };
    // Set to an origin that the table uses, to show that the variable opens the weights only: that
    // origin still gets 403 for the page and the data.
    scopedEnv own("KELVARN_ORIGIN", std::string("https://evil.example"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localResponse r = localHandler(weights, c.request, port, fixedNow);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Checked for the answers with status 200 too, so no page elsewhere can read them through
        // a cross-origin fetch.
        for (const char* cors : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                 "Access-Control-Allow-Private-Network"})
            EXPECT_EQ(r.header(cors), "") << cors;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            // The table expects only 200, 403 and 405, so whatever isn't 403 here is the refusal
            // of a method.
            EXPECT_EQ(r.body, c.status == 403 ? "not allowed\n" : "GET only\n");
            continue;
        }
        // Makes browsers refuse the answer to other sites that embed it, say as a script or an
        // image, where cross-origin headers play no part.
        EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        // Tells the two kinds of answer apart by target; the remaining rows with status 200 ask
        // for "/" with or without a query.
        if (c.request.target.starts_with("/live")) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.body, liveDocument(weights.getLocalView(), "North", fixedNow));
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Content-Security-Policy"), livePagePolicy());
        // Says the same as frame-ancestors in the policy, for browsers that know only this older
        // header.
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.body, livePage());
    }
}

TEST(LiveDocument, KeepsTheRawDataAndTheDecimalsTheWeightsLeaveOut) {
    std::vector<localScale> view = twoScales(fixedNow);
    view[0].decimals = 1;
    // Raw data can hold lists and markup as well as numbers; this entry has both a list and
    // characters that need escaping.
    view[0].Raw["lines"] = nlohmann::json::array({"<b>x</b> & y"});
    const std::string weights = weightsDocument(view, "North", fixedNow);
    nlohmann::json live = nlohmann::json::parse(liveDocument(view, "North", fixedNow));
    EXPECT_EQ(weights.find("decimals"), std::string::npos) << weights;
    ASSERT_EQ(live["scales"].size(), 2u);
    EXPECT_EQ(live["scales"][0]["decimals"], 1);
    // Parsing undoes the escaping, so the text comes back as it was put in. The check for '<'
    // further down looks at the unparsed document, where it must not appear.
    EXPECT_EQ(live["scales"][0]["raw"]["lines"][0], "<b>x</b> & y");
    EXPECT_EQ(live["scales"][0]["raw"]["weight"], 12340);
    // Only the first scale was given decimals. For the other the key is missing, so the page can
    // tell "not set" from 0.
    EXPECT_FALSE(live["scales"][1].contains("decimals"));
    EXPECT_EQ(live["scales"][1]["raw"]["scan_error"], "timed out");
    EXPECT_EQ(live["now"], "2024-03-05T14:07:09.25Z");
    EXPECT_EQ(live["yard"], "North");
    // Texts keep their markup escaped, as in the weights.
    EXPECT_EQ(liveDocument(view, "North", fixedNow).find('<'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(liveDocument({}, "", fixedNow))["scales"], nullptr);
}

// What the page judges staleness and silence by, and the advice beside an
// error, are the page's alone: the weights stay as they were, byte for byte.
TEST(LiveDocument, AddsThePollIntervalSinceWhenSilentAndAdviceTheWeightsLeaveOut) {
    std::vector<localScale> view = twoScales(fixedNow);
    view[1].Connected = false;
    view[1].Error = "can't connect to 10.0.0.9:502: connection refused";
    // Taken after the error is set but before the poll intervals and the silence, so the
    // comparison below shows the effect of those alone.
    const std::string plainWeights = weightsDocument(view, "North", fixedNow);
    view[0].pollMs = 5000;
    view[1].pollMs = 250;
    // Two minutes before 14:07:09.25 is 14:05:09.25, the time expected below. The first scale
    // isn't marked as silent, so its down_since key must be missing.
    view[1].downSince = fixedNow - std::chrono::minutes(2);
    EXPECT_EQ(weightsDocument(view, "North", fixedNow), plainWeights);
    nlohmann::json live = nlohmann::json::parse(liveDocument(view, "North", fixedNow));
    EXPECT_EQ(live["scales"][0]["poll_ms"], 5000);
    EXPECT_FALSE(live["scales"][0].contains("down_since"));
    EXPECT_EQ(live["scales"][1]["poll_ms"], 250);
    EXPECT_EQ(live["scales"][1]["down_since"], "2024-03-05T14:05:09.25Z");
    // The advice is added only as the live document is written. No kind was set for this scale,
    // and it gets the Modbus TCP wording.
    EXPECT_EQ(live["scales"][1]["error"],
              "can't connect to 10.0.0.9:502: connection refused (is the indicator switched on, and "
              "is its Modbus TCP port the one set in Kelvarn?)");
}

// The counters and frames a reader keeps are the live view's "Details for
// support" alone: the weights stay as they were, byte for byte.
TEST(LiveDocument, ShowsEachScalesCountersAndFramesTheWeightsLeaveOut) {
    std::vector<localScale> view = twoScales(fixedNow);
    const std::string plainWeights = weightsDocument(view, "North", fixedNow);
    // Plays through two polls: the first sends a request and gets exception 2 back, the second
    // succeeds after 12 ms. That must give two polls, one reading, one failure and two frames.
    auto counters = std::make_shared<scaleCounters>();
    counters->polled();
    counters->frame(true, std::vector<std::uint8_t>{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}, frameOutcome::sent);
    // Counting a failure and keeping its frame are separate calls, and both get the code 2: this
    // one feeds failures, the next one the outcome text "exception 2".
    counters->failed(failureClass::exception, 2);
    counters->frame(false, std::vector<std::uint8_t>{0, 1, 0, 0, 0, 3, 1, 0x83, 2}, frameOutcome::exception, 2);
    counters->polled();
    counters->roundTrip(milliseconds(12));
    counters->read(fixedNow);
    view[0].counters = counters;
    EXPECT_EQ(weightsDocument(view, "North", fixedNow), plainWeights);

    nlohmann::json live = nlohmann::json::parse(liveDocument(view, "North", fixedNow));
    const nlohmann::json& support = live["scales"][0]["support"];
    EXPECT_EQ(support["polls"], 2);
    EXPECT_EQ(support["readings"], 1);
    // Exceptions are counted by code, with the code as a text key, so one exception 2 reads {"2":
    // 1}. A class that never occurred, such as timeout, is shown as a plain 0.
    EXPECT_EQ(support["failures"]["exception"], (nlohmann::json{{"2", 1}}));
    EXPECT_EQ(support["failures"]["timeout"], 0);
    // Only the second poll recorded a round trip, so the last and the median are the same 12 ms.
    EXPECT_EQ(support["last_round_trip_ms"], 12);
    EXPECT_EQ(support["median_round_trip_ms"], 12);
    EXPECT_EQ(support["last_reading_at"], rfc3339(fixedNow));
    ASSERT_EQ(support["frames"].size(), 2u);
    EXPECT_EQ(support["frames"][0]["frame"], "request");
    // Frames stay in the order they were recorded, and each byte is written as two digits, so 6
    // becomes 06.
    EXPECT_EQ(support["frames"][0]["hex"], "00 01 00 00 00 06 01 03 00 00 00 02");
    EXPECT_EQ(support["frames"][1]["outcome"], "exception 2");
    EXPECT_EQ(support["frames"][1]["hex"], "00 01 00 00 00 03 01 83 02");
    EXPECT_FALSE(live["scales"][1].contains("support")) << "a scale without counters";
}

TEST(LiveAdvice, NamesWhatToCheckForTheCommonFaultsOnly) {
    const std::string onAndOnTheNetwork =
        " (is the indicator switched on and on this PC's network? check its address in Kelvarn)";
    const std::string network = " (is this PC on the indicator's network? check its address in Kelvarn)";
    const std::string taken = " (another program may hold the indicator's only connection)";
    // The cause at the end of the message picks the advice, whatever comes before it: a reset and
    // a closed connection both point to another program. The text is only ever added to, so the
    // original message stays readable in front of the advice.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"can't connect to 10.0.0.9:502: connection refused",
         "can't connect to 10.0.0.9:502: connection refused (is the indicator switched on, and is its "
         "Modbus TCP port the one set in Kelvarn?)"},
        {"no answer from 10.0.0.9:502: timed out", "no answer from 10.0.0.9:502: timed out" + onAndOnTheNetwork},
        {"can't connect to 10.0.0.9:502: No route to host",
         "can't connect to 10.0.0.9:502: No route to host" + network},
        {"can't connect to 10.0.0.9:502: network is unreachable",
         "can't connect to 10.0.0.9:502: network is unreachable" + network},
        {"no answer from 10.0.0.9:502: the connection was reset",
         "no answer from 10.0.0.9:502: the connection was reset" + taken},
        {"reply from 10.0.0.9:502 cut short: the connection was closed",
         "reply from 10.0.0.9:502 cut short: the connection was closed" + taken},
        // Advice of its own, or a cause without any, stays as it is.
        {"lost /dev/ttyUSB0: timed out (is the USB converter still plugged in?)",
         "lost /dev/ttyUSB0: timed out (is the USB converter still plugged in?)"},
        {"illegal data address (check the register number)",
         "illegal data address (check the register number)"},
        {"starting", "starting"},
        {"", ""},
    };
    // Every message is judged as coming from a Modbus TCP scale; the next test covers how the
    // wording changes with the kind.
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(withLiveAdvice(message, scaleKind::modbusTcp), shown) << message;
}

// The network's advice names the serial server where one carries the line,
// and a port of this PC gets none: its messages bring their own.
TEST(LiveAdvice, TellsOfTheSerialServerAndLeavesALocalPortAlone) {
    const std::string refused = "can't connect to 10.0.0.7:4001: connection refused";
    const std::string silent = "no answer from 10.0.0.7:4001: timed out";
    const std::string closed = "lost 10.0.0.7:4001: the connection was closed";
    // The kind decides as well as the cause. "connection refused" gets the serial server's advice
    // when the line runs over TCP, but the same words about COM3 get none.
    struct adviceCase {
        scaleKind kind;
        std::string message, shown;
    } cases[] = {
        {scaleKind::serialLinesOverTcp, refused,
         refused + " (is the serial server switched on, and is its TCP port the one set in Kelvarn?)"},
        {scaleKind::modbusRtuOverTcp, silent,
         silent + " (is the serial server switched on and on this PC's network? check its address "
                  "in Kelvarn)"},
        {scaleKind::serialLinesOverTcp, closed,
         closed + " (another program may hold the serial server's only connection)"},
        {scaleKind::modbusRtu, "no answer from unit 5 on COM3: timed out",
         "no answer from unit 5 on COM3: timed out"},
        {scaleKind::serialLines, "can't open COM3: connection refused",
         "can't open COM3: connection refused"},
    };
    for (const adviceCase& c : cases) EXPECT_EQ(withLiveAdvice(c.message, c.kind), c.shown) << c.message;
}

// The page says how each scale is read; the weights don't.
TEST(LiveDocument, SaysHowEachScaleIsRead) {
    std::vector<localScale> view = twoScales(fixedNow);
    view[0].reach = std::make_shared<const std::string>("text lines from 10.0.0.7:4001");
    // Made from a fresh view without reach, so equality shows that setting it changes nothing in
    // the weights.
    const std::string plainWeights = weightsDocument(twoScales(fixedNow), "North", fixedNow);
    EXPECT_EQ(weightsDocument(view, "North", fixedNow), plainWeights);
    nlohmann::json live = nlohmann::json::parse(liveDocument(view, "North", fixedNow));
    EXPECT_EQ(live["scales"][0]["reach"], "text lines from 10.0.0.7:4001");
    // The second scale has no reach, and its key is left out instead of being written as null or
    // empty text.
    EXPECT_FALSE(live["scales"][1].contains("reach"));
}

// A report loop that refreshes only for readers counts the page as one.
TEST(LiveDocument, ReadingItAsksAStaleViewToBeRefreshed) {
    // Declared before weights, which is given its address below, so it is destroyed after weights.
    wakeup refresh;
    localWeights weights("North");
    // With a limit of 0 ms every view counts as stale at once, so a single read is enough to ask
    // for a refresh.
    weights.refreshWhenStale(&refresh, milliseconds(0));
    // Taken before the request, and checked to be without a read first, so that only the request
    // below can make readSince true.
    const auto before = steadyClock::now();
    EXPECT_FALSE(weights.readSince(before));
    localRequest request{"GET", "/live", ownHost, ""};
    EXPECT_EQ(localHandler(weights, request, port, fixedNow).status, 200);
    EXPECT_TRUE(weights.readSince(before));
    // The deadline has already come, so this can't wait for a later signal: it succeeds only if
    // the request has already asked for the refresh.
    EXPECT_TRUE(refresh.waitUntil(context(), steadyClock::now()));
}

// A monitoring tool's check: healthy only when paired, a report went
// through within 10 s and every scale read within three polls (3 s at
// least); otherwise 503 and each reason in words.
TEST(Health, IsJudgedOnThePairingTheReportsAndEveryScale) {
    const auto now = steadyClock::now();
    auto readNow = [] {
        auto c = std::make_shared<scaleCounters>();
        c->read(system_clock::now());
        return c;
    };
    struct healthCase {
        std::string name;
        reportHealth reports;
        std::vector<std::shared_ptr<scaleCounters>> counters;  // one scale each, polled every 500 ms
        steadyClock::duration later;  // how long after the reading it is judged
        bool healthy;
        // Holds only the beginnings of the reasons, because some of them go on with a time that
        // differs from run to run.
        std::vector<std::string> reasonsStart;
    };
    // Filled field by field: g++ 12 takes the aggregate's string in a table
    // for one used uninitialized.
    const auto reports = [&](std::optional<steadyClock::duration> acceptedAgo, std::string failing,
                             bool refused = false) {
        reportHealth r;
        // Without a value both times stay unset, which stands for an agent that has never had a
        // report accepted.
        if (acceptedAgo) {
            r.acceptedAt = now - *acceptedAgo;
            // Subtracting a steady clock duration can give a finer unit than the system clock
            // uses, so the result is cast back to fit the field.
            r.acceptedWall = std::chrono::time_point_cast<system_clock::duration>(system_clock::now() - *acceptedAgo);
        }
        r.failing = std::move(failing);
        r.refused = refused;
        return r;
    };
    const auto accepted = [&](steadyClock::duration ago, std::string failing = {}) {
        return reports(ago, std::move(failing));
    };
    // Three polls of 500 ms are 1.5 s, so the minimum of 3 s applies: 1600 ms of silence is still
    // healthy and 3100 ms isn't. For reports the limit is 10 s, with 9 s and 12 s on either side.
    // The time in later also ages the report, but 1 s plus 3.1 s stays below 10 s, so those rows
    // give the scale's reason alone.
    const std::vector<healthCase> cases = {
        {"all well", accepted(1s), {readNow(), readNow()}, 1s, true, {}},
        {"no scales, reports going", accepted(9s), {}, 0s, true, {}},
        {"a scale silent for three polls", accepted(1s), {readNow()}, 1600ms, true, {}},
        {"a scale silent past 3 s", accepted(1s), {readNow()}, 3100ms, false,
         {"Front <A> & B has read no weight since "}},
        {"a scale that never read", accepted(1s), {std::make_shared<scaleCounters>()}, 3100ms, false,
         {"Front <A> & B hasn't read a weight since it started at "}},
        {"no report yet", reports(std::nullopt, ""), {}, 0s, false, {"no report has reached Kelvarn yet"}},
        {"no report yet, and why", reports(std::nullopt, "can't reach Kelvarn: timed out"), {}, 0s, false,
         {"no report has reached Kelvarn yet: can't reach Kelvarn: timed out"}},
        {"reports refused for 12 s", accepted(12s, "Kelvarn answered 500"), {}, 0s, false,
         {"the last report Kelvarn accepted is 12 s old: Kelvarn answered 500"}},
        {"the token refused", reports(1s, "not paired", true), {}, 0s, false,
         {"Kelvarn refused this computer's token, so it isn't paired any more"}},
    };
    for (const auto& c : cases) {
        std::vector<localScale> view;
        for (const auto& counters : c.counters) {
            // Every scale is a copy of the front one, which is why the reasons name "Front <A> &
            // B". It has its markup characters back because the document is parsed first.
            localScale& s = view.emplace_back(twoScales(fixedNow)[0]);
            s.pollMs = 500;
            s.counters = counters;
        }
        // Moves the moment of judgement forward instead of sleeping, so the test takes no time to
        // let a scale fall silent.
        healthJudged judged = judgeHealth(view, c.reports, steadyClock::now() + c.later, system_clock::now());
        EXPECT_EQ(judged.healthy, c.healthy) << c.name << "\n" << judged.document;
        nlohmann::json doc = nlohmann::json::parse(judged.document);
        EXPECT_EQ(doc["healthy"], c.healthy) << c.name;
        // Only a refused token means unpaired. An agent with late reports or silent scales is
        // unhealthy but still paired.
        EXPECT_EQ(doc["paired"], !c.reports.refused) << c.name;
        EXPECT_EQ(doc["scales"].size(), c.counters.size()) << c.name;
        // Also catches a reason too many, and stops before the loop below could index past the end
        // of the list.
        ASSERT_EQ(doc["reasons"].size(), c.reasonsStart.size()) << c.name << "\n" << judged.document;
        for (std::size_t i = 0; i < c.reasonsStart.size(); ++i)
            EXPECT_TRUE(doc["reasons"][i].get<std::string>().starts_with(c.reasonsStart[i]))
                << c.name << ": " << doc["reasons"][i];
    }
}

// The check answers tools on this PC: the Host rule of every path, no
// cross-origin headers whatever the Origin, 200 or 503 by the judgement.
TEST_F(LocalHandler, AnswersTheHealthCheckOnItsOwnHostWithoutCrossOriginHeaders) {
    localRequest request{"GET", "/health", ownHost, ""};
    EXPECT_EQ(localHandler(weights, request, port).status, 503) << "no report yet";
    weights.reportAccepted(steadyClock::now());
    // Takes the fixture's two scales out, so the judgement that follows rests on the report alone.
    weights.setLocalView({});
    localResponse ok = localHandler(weights, request, port);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(ok.body)["reasons"], nlohmann::json::array());

    // The weights would answer this origin with cross-origin headers. The health check still
    // answers 200 but sends none, so the page's script can't read the result.
    request.origin = "http://localhost:5173";
    localResponse fromPage = localHandler(weights, request, port);
    EXPECT_EQ(fromPage.status, 200);
    EXPECT_EQ(fromPage.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(fromPage.header("Cross-Origin-Resource-Policy"), "same-origin");

    // The true marks the token as refused. That makes the check fail at once, although the report
    // accepted a moment ago is well within 10 s.
    weights.reportFailed("Kelvarn says this token isn't known", true);
    request.origin.clear();
    EXPECT_EQ(localHandler(weights, request, port).status, 503);
    // A wrong name, a wrong port and no host at all. The state is unhealthy by now, yet the answer
    // is 403 and not 503, so the host is checked first and the refusal gives nothing away about
    // the state.
    for (const std::string host : {"kelvarn.example:47100", "127.0.0.1:47101", ""}) {
        request.host = host;
        localResponse foreign = localHandler(weights, request, port);
        EXPECT_EQ(foreign.status, 403) << host;
        EXPECT_EQ(foreign.body, "not allowed\n") << host;
    }
    // Replaces the whole request, since the loop left its host empty. The method is refused with
    // 405 although the state would give 503.
    request = {"POST", "/health", ownHost, ""};
    EXPECT_EQ(localHandler(weights, request, port).status, 405);
}

}  // namespace
}  // namespace kelvarn
