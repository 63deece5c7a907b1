// The endpoint as a real browser sees it: headless Chromium loads pages from
// loopback origins that fetch /weights across origins. Everything runs in a
// network namespace of the test's own, so nothing the browser tries can leave
// the machine.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/local_server.h"
#include "base/json.h"
#include "support/chromium_posix.h"
#include "support/netns_posix.h"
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
        if (!browser.found()) GTEST_SKIP() << test::headlessChromium::missing;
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
    if (skip) GTEST_SKIP() << *skip;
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
    if (skip) GTEST_SKIP() << *skip;
}

}  // namespace
}  // namespace kelvarn
