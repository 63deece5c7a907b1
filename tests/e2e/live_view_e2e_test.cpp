// The live view as staff at the weighbridge PC see it: the agent paired and
// reading a simulated indicator and a serial line on a pty, and headless
// Chromium kept open on http://127.0.0.1:47100/ in real time, asked over its
// DevTools what the page shows. Pages of other origins try to read and frame
// it. The whole test sits in the runner's network namespace, so the port is
// this test's own and nothing the browser tries leaves the machine.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "support/chromium_posix.h"
#include "support/pty_posix.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int endpointPort = 47100;
const std::string pageUrl = "http://127.0.0.1:" + std::to_string(endpointPort) + "/";
constexpr const char* serialLine = "ST,GS,+0001234kg";

const auto& shown = test::cardPartShown;
const auto& classesOf = test::cardClasses;

const std::string noticeShown =
    "(() => { const n = document.getElementById('notice'); return n.hidden ? '' : n.innerText; })()";

class liveViewTest : public agentTest {
protected:
    void SetUp() override {
        if (!chromium.found()) KELVARN_SKIP_WITHOUT(test::headlessChromium::missing);
        agentTest::SetUp();
    }

    void TearDown() override {
        page.reset();
        if (agent && agent->running()) stopAgent();
    }

    // The agent running with these scales, and the browser open on its page.
    void openWith(nlohmann::json scales, const std::function<bool(const arrivedReport&)>& ready) {
        setScales("r1", std::move(scales));
        pair();
        if (HasFatalFailure()) return;
        reportWatch reports(*backend);
        startAgent();
        ASSERT_TRUE(reports.until(ready, 15s)) << agent->out();
        page.emplace(chromium, pageUrl, std::vector<std::string>{"--window-size=1180,760"});
        ASSERT_EQ(page->problem(), "");
    }

    test::headlessChromium chromium;
    std::optional<test::openBrowser> page;
};

// A weighbridge on the simulator, a bench scale on a serial line, and a rail
// scale whose indicator nobody has switched on.
class liveViewOfTwoScales : public liveViewTest {
protected:
    void SetUp() override {
        liveViewTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim.start().has_value());
        setWeight(sim, 24680);
        ASSERT_TRUE(line.ok());
        indicator.emplace(line, std::string(serialLine) + "\r\n", 100ms);
        openWith(nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port()),
                                        serialScale("s2", "Bench scale", line.slave()),
                                        modbusScale("s3", "Rail scale", 1)}),
                 [](const arrivedReport& r) {
                     return r.of("s1").contains("weight_kg") && r.of("s2").contains("weight_kg");
                 });
    }

    test::modbusSim sim;
    test::ptyPair line;
    std::optional<test::streamingIndicator> indicator;
};

TEST_F(liveViewOfTwoScales, ShowsEachScaleAndFollowsTheIndicatorWithinAboutASecond) {
    EXPECT_EQ(page->waitFor(shown("s1", "kg"), "24,680", 10s), "24,680");
    EXPECT_EQ(page->evaluate(shown("s1", "name")), "Weighbridge");
    EXPECT_EQ(page->evaluate(shown("s1", "reach")),
              "Modbus TCP at 127.0.0.1:" + std::to_string(sim.port()) + ", unit 1");
    EXPECT_EQ(page->evaluate(shown("s2", "reach")), "text lines on " + line.slave());
    EXPECT_EQ(page->evaluate(shown("s1", "link")), "connected");
    EXPECT_EQ(page->waitFor(shown("s1", "state"), "stable", 5s), "stable");
    EXPECT_EQ(page->evaluate(shown("s1", "error")), "");
    EXPECT_TRUE(page->evaluate(shown("s1", "age")).get<std::string>().starts_with("weighed "));
    EXPECT_EQ(page->evaluate(noticeShown), "");

    const auto changed = steadyClock::now();
    setWeight(sim, 31250);
    EXPECT_EQ(page->waitFor(shown("s1", "kg"), "31,250", 5s), "31,250");
    // One refresh a second, a poll every 100 ms and a pass of the report
    // loop every 250 ms: the page follows in about a second.
    EXPECT_LT(steadyClock::now() - changed, 2s);

    EXPECT_EQ(page->waitFor(shown("s1", "state"), "stable", 5s), "stable");
    std::string shot = page->screenshot();
    EXPECT_TRUE(shot.starts_with("\x89PNG\r\n\x1a\n")) << shot.size();
    // Set when the picture for the README is made again.
    if (const char* to = std::getenv("KELVARN_LIVE_VIEW_SCREENSHOT"); to && *to)
        std::ofstream(to, std::ios::binary) << shot;
}

TEST_F(liveViewOfTwoScales, ASerialScaleShowsItsLatestLineBehindAClick) {
    EXPECT_EQ(page->waitFor(shown("s2", "kg"), "1,234", 10s), "1,234");
    EXPECT_EQ(page->evaluate(shown("s2", "link")), "connected");
    EXPECT_EQ(page->evaluate(shown("s2", "raw")), "") << "folded away until asked for";
    page->evaluate("document.querySelector('section[data-scale=\"s2\"] summary').click()");
    auto raw = page->evaluate(shown("s2", "raw"));
    ASSERT_TRUE(raw.is_string()) << raw.dump();
    EXPECT_NE(raw.get<std::string>().find(serialLine), std::string::npos) << raw.dump();
    EXPECT_NE(raw.get<std::string>().find(line.slave()), std::string::npos) << raw.dump();
}

// Behind the same click a Modbus scale shows what its reader counted and its
// last requests and replies in hex, a serial one its counts beside its lines.
TEST_F(liveViewOfTwoScales, DetailsForSupportShowTheCountersAndTheLastFrames) {
    ASSERT_EQ(page->waitFor(shown("s1", "link"), "connected", 10s), "connected");
    ASSERT_EQ(page->waitFor(shown("s2", "link"), "connected", 10s), "connected");
    for (const char* id : {"s1", "s2", "s3"})
        page->evaluate(std::string("document.querySelector('section[data-scale=\"") + id +
                       "\"] summary').click()");
    auto details = [&](const char* id) {
        auto text = page->evaluate(shown(id, "raw"));
        return text.is_string() ? text.get<std::string>() : text.dump();
    };
    std::string modbus = details("s1");
    EXPECT_NE(modbus.find("polls "), std::string::npos) << modbus;
    EXPECT_NE(modbus.find("failures: time-out 0, refused 0, reset 0"), std::string::npos) << modbus;
    EXPECT_NE(modbus.find("recent frames:"), std::string::npos) << modbus;
    EXPECT_NE(modbus.find(" request sent: "), std::string::npos) << modbus;
    EXPECT_NE(modbus.find(" reply good: "), std::string::npos) << modbus;
    EXPECT_NE(modbus.find("00 00 00 06 01 03 00 00 00 02"), std::string::npos) << modbus;
    std::string serial = details("s2");
    EXPECT_NE(serial.find(serialLine), std::string::npos) << serial;
    EXPECT_NE(serial.find("readings "), std::string::npos) << serial;
    EXPECT_EQ(serial.find("recent frames:"), std::string::npos) << serial;
    std::string down = details("s3");
    EXPECT_NE(down.find("refused "), std::string::npos) << down;
    EXPECT_EQ(down.find("refused 0,"), std::string::npos) << "the rail scale is refused: " << down;
}

TEST_F(liveViewOfTwoScales, AStoppedIndicatorTurnsGreyWithItsAdvisedMessageAndSinceWhen) {
    ASSERT_EQ(page->waitFor(shown("s1", "link"), "connected", 10s), "connected");
    reportWatch reports(*backend);
    sim.stop();
    auto failed = reports.until([](const arrivedReport& r) { return r.of("s1").contains("error"); },
                                10s);
    ASSERT_TRUE(failed) << agent->out();
    const std::string message = failed->of("s1")["error"];

    EXPECT_EQ(page->waitFor(shown("s1", "link"), "not connected", 5s), "not connected");
    // The log's message, with the advice its cause needs.
    auto advised = page->waitFor(shown("s1", "error") + ".startsWith(" + nlohmann::json(message).dump() +
                                     " + ' (is the indicator switched on')",
                                 true, 5s);
    EXPECT_EQ(advised, true) << page->evaluate(shown("s1", "error"));
    const std::string error = page->evaluate(shown("s1", "error"));
    EXPECT_EQ(page->evaluate(shown("s1", "state")), "no reading");
    // Grey, and since when it has been silent.
    auto age = page->evaluate(shown("s1", "age"));
    ASSERT_TRUE(age.is_string()) << age.dump();
    EXPECT_TRUE(age.get<std::string>().starts_with("not connected since ")) << age.dump();
    EXPECT_EQ(page->evaluate(classesOf("s1")), "scale none stale");
    // The serial scale beside it reads on.
    EXPECT_EQ(page->evaluate(shown("s2", "link")), "connected");

    // A page opened now shows the same, not a scale that has yet to weigh.
    test::openBrowser later(chromium, pageUrl);
    ASSERT_EQ(later.problem(), "");
    EXPECT_EQ(later.waitFor(shown("s1", "error"), error, 10s), error);
    auto since = [](test::openBrowser& on) {
        std::string age = on.evaluate(shown("s1", "age"));
        return age.substr(0, age.find(" ("));
    };
    EXPECT_EQ(since(later), since(*page));
    EXPECT_EQ(later.evaluate(classesOf("s1")), "scale none stale");
}

// The agent stopped under an open page: nothing stays green.
TEST_F(liveViewOfTwoScales, AStoppedAgentLeavesNoCardLookingSure) {
    ASSERT_EQ(page->waitFor(shown("s1", "state"), "stable", 10s), "stable");
    stopAgent();
    EXPECT_EQ(page->waitFor("document.body.dataset.state", "down", 10s), "down");
    for (const char* id : {"s1", "s2", "s3"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(page->evaluate(shown(id, "state")), "not known");
        EXPECT_EQ(page->evaluate(classesOf(id)), "scale none stale");
    }
    EXPECT_TRUE(page->evaluate(shown("s1", "age")).get<std::string>().starts_with("last weighed "));
}

TEST_F(liveViewOfTwoScales, ThePagesOwnRequestsStayOnItsOwnOrigin) {
    ASSERT_EQ(page->waitFor(shown("s1", "kg"), "24,680", 10s), "24,680");
    std::this_thread::sleep_for(2500ms);  // a few refreshes
    auto requested = page->evaluate(
        "[location.href, ...performance.getEntriesByType('resource').map(e => e.name)]");
    ASSERT_TRUE(requested.is_array()) << requested.dump();
    EXPECT_GE(requested.size(), 3u) << requested.dump();
    for (const auto& url : requested)
        EXPECT_TRUE(url.get<std::string>().starts_with(pageUrl)) << url;
    // The script ran under the page's own policy, so its digests are right.
    EXPECT_EQ(page->evaluate("document.body.dataset.state"), "shown");
}

// Pages of other origins: /weights admits the loopback ones, the live view
// admits none of them, to read or to frame.
TEST_F(liveViewOfTwoScales, APageOfAnotherOriginCanNeitherReadNorFrameIt) {
    for (const std::string path : {"/", "/live"}) {
        SCOPED_TRACE(path);
        test::pageServer reader(test::fetchingPage(pageUrl.substr(0, pageUrl.size() - 1) + path));
        ASSERT_GT(reader.port(), 0);
        auto ran = chromium.load("http://localhost:" + std::to_string(reader.port()) + "/");
        EXPECT_EQ(test::pageOutput(ran.out), "refused TypeError") << ran.out;
    }

    // The same page frames a plain page too, to show that a frame let in is
    // seen with its document.
    test::pageServer plain("<!doctype html><p>plain</p>");
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
    test::pageServer framer(R"(<!doctype html><html><body><iframe src=")" + pageUrl +
                            R"("></iframe><iframe src=")" + plainUrl + R"("></iframe></body></html>)");
    ASSERT_GT(framer.port(), 0);
    ASSERT_GT(plain.port(), 0);
    // One process for both origins, so the frames show in the page's own tree.
    test::openBrowser foreign(chromium, "http://localhost:" + std::to_string(framer.port()) + "/",
                              {"--disable-site-isolation-trials",
                               "--disable-features=IsolateOrigins,site-per-process"});
    ASSERT_EQ(foreign.problem(), "");
    // Every frame's document, as the browser holds it.
    auto documents = [&] {
        return foreign.command("DOM.getDocument", {{"depth", -1}, {"pierce", true}}).dump();
    };
    std::string seen = documents();
    for (int i = 0; i < 200 && seen.find("plain") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        seen = documents();
    }
    ASSERT_NE(seen.find("plain"), std::string::npos) << "the plain frame never loaded: " << seen;
    std::this_thread::sleep_for(1s);  // time enough for the live view to show, were it let in
    seen = documents();
    EXPECT_EQ(seen.find("Kelvarn Scales"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Details for support"), std::string::npos) << seen;
}

TEST_F(liveViewOfTwoScales, AHostNamePointedAtThisPcGetsNoPage) {
    // What a rebinding page would reach: this PC's port under its own name.
    auto ran = chromium.load("http://rebound.example:" + std::to_string(endpointPort) + "/",
                             {"--host-resolver-rules=MAP rebound.example 127.0.0.1"});
    EXPECT_NE(ran.out.find("not allowed"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("Kelvarn Scales"), std::string::npos) << ran.out;

    httplib::Client client("127.0.0.1", endpointPort);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    for (const std::string host : {"rebound.example:47100", "127.0.0.1:80", "127.0.0.2:47100"}) {
        auto got = client.Get("/", {{"Host", host}});
        ASSERT_TRUE(got) << httplib::to_string(got.error());
        EXPECT_EQ(got->status, 403) << host;
    }
    auto own = client.Get("/");
    ASSERT_TRUE(own) << httplib::to_string(own.error());
    EXPECT_EQ(own->status, 200);
    EXPECT_EQ(own->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(own->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_FALSE(own->has_header("Access-Control-Allow-Origin"));
}

using liveViewWithoutScales = liveViewTest;

TEST_F(liveViewWithoutScales, SaysWhereToAddScalesAndWhenTheAgentStops) {
    openWith(nlohmann::json::array(), [](const arrivedReport&) { return true; });
    if (HasFatalFailure()) return;
    const std::string addScales = "Add your scales in Kelvarn under Settings, Scales";
    EXPECT_EQ(page->waitFor(noticeShown, addScales, 10s), addScales);
    EXPECT_EQ(page->evaluate("document.querySelectorAll('section.scale').length"), 0);

    stopAgent();
    auto down = page->waitFor("document.body.dataset.state", "down", 10s);
    EXPECT_EQ(down, "down");
    auto notice = page->evaluate(noticeShown);
    ASSERT_TRUE(notice.is_string()) << notice.dump();
    EXPECT_TRUE(notice.get<std::string>().starts_with(
        "Kelvarn Scales isn't answering on this computer"))
        << notice.dump();
}

}  // namespace
}  // namespace kelvarn::e2e
