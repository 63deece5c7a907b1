// The endpoint as a real browser sees it: headless Chromium loads pages from
// loopback origins that fetch /weights across origins. Everything runs in a
// network namespace of the test's own, so nothing the browser tries can leave
// the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/server.h"
#include "base/json.h"
#include "support/chromium_posix.h"
#include "support/netns_posix.h"
#include "support/skips.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// Runs body on a thread that has moved into a fresh network namespace with
// only its loopback up; sockets it opens and programs it starts stay there.
// The reason when that can't be done.
std::optional<std::string> inFreshNetns(const std::function<void()>& body) {
    std::optional<std::string> reason;
    std::thread([&] {
        if (std::string why = test::enterFreshNetns(); !why.empty()) {
            reason = "can't make a network namespace: " + why;
            return;
        }
        body();
    }).join();
    return reason;
}

class LocalChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (!browser.found()) KELVARN_SKIP_WITHOUT(test::headlessChromium::missing);
    }

    test::headlessChromium browser;
};

localScale frontScale() {
    localScale s;
    s.ScaleID = "s1";
    s.Connected = true;
    s.WeightKg = 24680;
    s.Stable = true;
    s.Raw["weight"] = 24680;
    s.Name = "Front";
    return s;
}

// The endpoint offering the front scale, on an ephemeral port unless told.
struct servedFront {
    explicit servedFront(std::uint16_t port = 0) {
        weights.setLocalView({frontScale()});
        endpoint = startLocalServer(ctx, weights, port);
    }
    context ctx = context().withCancel();
    localWeights weights{"North"};
    localServer endpoint;
};

TEST_F(LocalChromium, PagesOfAllowedOriginsReadTheWeightsAndOthersCant) {
    auto skip = inFreshNetns([&] {
        // The namespace's own port 47100, so that each case's endpoint is
        // where the one page looks.
        test::pageServer pages(test::fetchingPage("http://127.0.0.1:" +
                                                  std::to_string(localPort) + "/weights"));
        ASSERT_GT(pages.port(), 0);
        const std::string port = std::to_string(pages.port());

        struct browserCase {
            std::string page;
            std::optional<std::string> kelvarnOrigin;
            bool reads;
        };
        const std::vector<browserCase> cases = {
            {"http://localhost:" + port, std::nullopt, true},
            {"http://127.0.0.1:" + port, std::nullopt, true},
            {"http://127.0.0.2:" + port, std::nullopt, false},
            {"http://127.0.0.2:" + port, "http://127.0.0.2:" + port, true},
            {"http://127.0.0.2:" + port, "http://127.0.0.2:1" + port, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.page + " with KELVARN_ORIGIN " + c.kelvarnOrigin.value_or("unset"));
            // Set before the endpoint's thread starts, restored after it has
            // stopped: the environment mustn't change under a thread reading it.
            test::scopedEnv own("KELVARN_ORIGIN", c.kelvarnOrigin);
            servedFront served(localPort);
            auto& [ctx, weights, endpoint] = served;
            ASSERT_TRUE(endpoint.serving());
            test::browserRun ran = browser.load(c.page + "/");
            ASSERT_FALSE(ran.timedOut);
            std::string shown = test::pageOutput(ran.out);
            if (!c.reads) {
                EXPECT_EQ(shown, "refused TypeError");
                continue;
            }
            ASSERT_TRUE(shown.starts_with("read ")) << shown;
            auto document = parseJson(shown.substr(5));
            ASSERT_TRUE(document) << shown;
            ASSERT_EQ((*document)["scales"].size(), 1u) << shown;
            EXPECT_EQ((*document)["scales"][0]["scale_id"], "s1");
            EXPECT_EQ((*document)["scales"][0]["weight_kg"], 24680);
            EXPECT_FALSE((*document)["scales"][0].contains("raw"));
            EXPECT_EQ((*document)["version"], "1.7.0");
            EXPECT_EQ((*document)["yard"], "North");
            EXPECT_EQ(weights.getLocalView()[0].Raw.size(), 1u);
        }
    });
    if (skip) KELVARN_SKIP_WITHOUT(*skip);
}

// A site whose name is made to point at 127.0.0.1 (DNS rebinding) reaches the
// endpoint as its own origin, where no cross-origin rule applies: only the
// Host check stands in its way.
TEST_F(LocalChromium, AHostNameReboundToLoopbackIsRefused) {
    auto skip = inFreshNetns([&] {
        servedFront served;
        auto& [ctx, weights, endpoint] = served;
        ASSERT_TRUE(endpoint.serving());
        const std::string port = std::to_string(endpoint.port());

        test::browserRun rebound =
            browser.load("http://rebound.test:" + port + "/weights",
                         {"--host-resolver-rules=MAP rebound.test 127.0.0.1"});
        ASSERT_FALSE(rebound.timedOut);
        EXPECT_NE(rebound.out.find("not allowed"), std::string::npos) << rebound.out;
        EXPECT_EQ(rebound.out.find("scale_id"), std::string::npos) << rebound.out;

        test::browserRun direct = browser.load("http://127.0.0.1:" + port + "/weights");
        EXPECT_NE(direct.out.find("scale_id"), std::string::npos) << direct.out;
    });
    if (skip) KELVARN_SKIP_WITHOUT(*skip);
}

// ---- the live page, fed views the test makes, over the real endpoint ----

using std::chrono::system_clock;
using namespace std::chrono_literals;

const auto& shown = test::cardPartShown;
const auto& classesOf = test::cardClasses;

localScale connectedScale(const std::string& id, double kg, system_clock::time_point readAt,
                          std::int64_t pollMs) {
    localScale s;
    s.ScaleID = id;
    s.Name = id;
    s.Connected = true;
    s.WeightKg = kg;
    s.Stable = true;
    s.ReadAt = readAt;
    s.pollMs = pollMs;
    return s;
}

// The endpoint, its view made again every 100 ms from the time, and the page
// open on it, 360 px wide as on a phone.
class LivePageInChromium : public LocalChromium {
protected:
    // Runs the body with the page open, in a network namespace of its own.
    void withPage(const std::function<std::vector<localScale>(system_clock::time_point)>& view,
                  const std::function<void(test::openBrowser&, context&)>& body) {
        auto skip = inFreshNetns([&] {
            context ctx = context().withCancel();
            localWeights weights("North");
            weights.setLocalView(view(system_clock::now()));
            localServer endpoint = startLocalServer(ctx, weights, 0);
            ASSERT_TRUE(endpoint.serving());
            context feeding = context().withCancel();
            std::thread feeder([&] {
                while (!feeding.cancelled()) {
                    weights.setLocalView(view(system_clock::now()));
                    std::this_thread::sleep_for(100ms);
                }
            });
            {
                test::openBrowser page(browser, "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/");
                EXPECT_EQ(page.problem(), "");
                // Headless windows are at least 500 px wide: the page is shown as a phone would.
                page.command("Emulation.setDeviceMetricsOverride",
                             {{"width", 360}, {"height", 760}, {"deviceScaleFactor", 1}, {"mobile", true}});
                if (page.problem().empty()) body(page, ctx);
            }
            feeding.cancel();
            feeder.join();
        });
        if (skip) KELVARN_SKIP_WITHOUT(*skip);
    }
};

// A fresh scale beside one whose last reading is 10 s old, one whose
// indicator went silent two minutes before the page was opened, and one
// with six digits: only the fresh ones look sure, and every number fits.
TEST_F(LivePageInChromium, AStaleOrSilentScaleIsGreyWithItsAgeAndSixDigitsFitAPhone) {
    const auto start = system_clock::now();
    withPage(
        [&](system_clock::time_point now) {
            localScale silent;
            silent.ScaleID = silent.Name = "silent";
            silent.Error = "can't connect to 10.0.0.9:502: connection refused";
            silent.ReadAt = now;
            silent.pollMs = 250;
            silent.downSince = start - 2min;
            localScale big = connectedScale("big", 123456.5, now - 100ms, 250);
            big.decimals = 1;
            return std::vector<localScale>{connectedScale("fresh", 24680, now - 100ms, 250),
                                           connectedScale("stale", 31250, start - 10s, 250),
                                           std::move(silent), std::move(big)};
        },
        [&](test::openBrowser& page, context&) {
            ASSERT_EQ(page.waitFor(shown("fresh", "state"), "stable", 10s), "stable");
            EXPECT_EQ(page.evaluate("innerWidth"), 360);
            EXPECT_EQ(page.evaluate(classesOf("fresh")), "scale stable");
            EXPECT_TRUE(page.evaluate(shown("fresh", "age")).get<std::string>().starts_with("weighed "));

            EXPECT_EQ(page.evaluate(shown("stale", "state")), "stale");
            EXPECT_EQ(page.evaluate(classesOf("stale")), "scale none stale");
            auto staleAge = page.evaluate(shown("stale", "age")).get<std::string>();
            EXPECT_TRUE(staleAge.starts_with("stale: weighed 1")) << staleAge;
            EXPECT_TRUE(staleAge.ends_with(" seconds ago")) << staleAge;

            EXPECT_EQ(page.evaluate(shown("silent", "state")), "no reading");
            EXPECT_EQ(page.evaluate(classesOf("silent")), "scale none stale");
            auto silentAge = page.evaluate(shown("silent", "age")).get<std::string>();
            EXPECT_TRUE(silentAge.starts_with("not connected since ")) << silentAge;
            EXPECT_TRUE(silentAge.ends_with(" (2 minutes ago)")) << silentAge;
            EXPECT_EQ(page.evaluate(shown("silent", "error")),
                      "can't connect to 10.0.0.9:502: connection refused (is the indicator switched "
                      "on, and is its Modbus TCP port the one set in Kelvarn?)");

            EXPECT_EQ(page.evaluate(shown("big", "kg")), "123,456.5");
            // The number on one line and the unit both inside the card, and
            // nothing wider than the window.
            EXPECT_EQ(page.evaluate(R"((() => {
                const card = document.querySelector('section[data-scale="big"]').getBoundingClientRect();
                const parts = [...document.querySelectorAll(
                    'section[data-scale="big"] .kg, section[data-scale="big"] .unit')];
                const inside = parts.every(p => {
                    const r = p.getBoundingClientRect();
                    return r.width > 0 && r.left >= card.left && r.right <= card.right; });
                const oneLine = parts[0].getClientRects().length === 1;
                return inside && oneLine && card.right <= innerWidth &&
                       document.documentElement.scrollWidth <= innerWidth; })())"),
                      true);
        });
}

// A scale polled every 5 s is not stale between its polls; the same reading
// polled every 250 ms would be after 3 s.
TEST_F(LivePageInChromium, ASlowPolledScaleStaysFreshBetweenItsPolls) {
    const auto start = system_clock::now();
    withPage(
        [&](system_clock::time_point now) {
            auto polledAt = start + (now - start) / 5s * 5s;
            return std::vector<localScale>{connectedScale("slow", 24680, polledAt, 5000)};
        },
        [&](test::openBrowser& page, context&) {
            ASSERT_EQ(page.waitFor(shown("slow", "state"), "stable", 10s), "stable");
            std::vector<std::string> seen;
            for (auto until = std::chrono::steady_clock::now() + 7s;
                 std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
                seen.push_back(page.evaluate(classesOf("slow")).get<std::string>() + " / " +
                               page.evaluate(shown("slow", "age")).get<std::string>());
            for (const std::string& one : seen) EXPECT_TRUE(one.starts_with("scale stable / weighed ")) << one;
        });
}

// The agent gone: no card stays green, each says its state is not known and
// how old its last weight is, and the notice names this system's program.
TEST_F(LivePageInChromium, AStoppedAgentTurnsEveryCardGrey) {
    withPage(
        [&](system_clock::time_point now) {
            return std::vector<localScale>{connectedScale("fresh", 24680, now - 100ms, 250)};
        },
        [&](test::openBrowser& page, context& agent) {
            ASSERT_EQ(page.waitFor(shown("fresh", "state"), "stable", 10s), "stable");
            agent.cancel();
            EXPECT_EQ(page.waitFor("document.body.dataset.state", "down", 10s), "down");
            EXPECT_EQ(page.evaluate(shown("fresh", "state")), "not known");
            EXPECT_EQ(page.evaluate(shown("fresh", "link")), "not known");
            EXPECT_EQ(page.evaluate(classesOf("fresh")), "scale none stale");
            auto age = page.evaluate(shown("fresh", "age")).get<std::string>();
            EXPECT_TRUE(age.starts_with("last weighed ")) << age;
            EXPECT_NE(page.evaluate("document.getElementById('notice').innerText")
                          .get<std::string>()
                          .find("(is the Kelvarn Scales service running? Open KelvarnScales to see "
                                "its status)"),
                      std::string::npos);
        });
}

}  // namespace
}  // namespace kelvarn
