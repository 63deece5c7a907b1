// The Linux program pairing where the way to the back end is wrong, with the
// same words KelvarnScales.exe gives (see http_wine_e2e_test.cpp).
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/fixture.h"

namespace kelvarn::e2e {
namespace {

class linuxPairingRoute : public e2eTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("pairing asks for administrator rights: run as root");
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    }
};

// In the test's namespace the PC's name server is out of reach, so no
// question leaves it.
TEST_F(linuxPairingRoute, aNameThatCantBeFoundIsToldInWords) {
    auto run = start({"pair", "ABCD-2345"}, {{"KELVARN_URL", "https://kelvarn-backend.invalid"},
                                             {"https_proxy", ""}, {"HTTPS_PROXY", ""},
                                             {"all_proxy", ""}, {"ALL_PROXY", ""}});
    EXPECT_EQ(run->wait(30s), 1) << run->err();
    EXPECT_EQ(run->out(),
              "Problem: can't reach Kelvarn: can't find kelvarn-backend.invalid (is the name right, "
              "and does this PC reach its name server?)\n");
}

}  // namespace
}  // namespace kelvarn::e2e
