// KelvarnScales.exe under wine pairing against the test back end where the
// way there is wrong: a redirect, a certificate nobody vouched for, a proxy
// named in HTTPS_PROXY; and the right way, a certificate from a CA that the
// prefix's root store holds.
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "support/recording_proxy_posix.h"
#include "support/support.h"
#include "test_backend.h"
#include "test_ca.h"

namespace kelvarn::e2e {
namespace {

constexpr auto wineBoot = std::chrono::seconds(60);
constexpr const char* code = "ABCD-2345";

class windowsPairingRoute : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("pairing asks for administrator rights: run as root");
        // No proxy the machine's environment names may see these calls.
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        auto made = test::makeTestCa(folder.path());
        ASSERT_TRUE(made) << made.error();
        ca = *made;
    }

    struct finished {
        std::unique_ptr<process> run;
        int exitCode;
    };

    // Runs "pair" to its end with KELVARN_URL and any other variables.
    finished pair(const std::string& url, envAdditions extra = {}) {
        extra["KELVARN_URL"] = url;
        // Only the proxy a test names, none from the machine's environment.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            extra.try_emplace(name, "");
        auto run = startWindowsInFolders({"pair", code}, extra);
        int exitCode = run->wait(wineBoot);
        return {std::move(run), exitCode};
    }

    test::tempFolder folder;
    test::testCa ca;
};

TEST_F(windowsPairingRoute, aRedirectIsAnAnswerAndTheBodyNeverReachesTheOtherHost) {
    test::recordingProxy elsewhere;
    test::testBackend backend;
    ASSERT_TRUE(backend.ok()) << backend.startError();
    backend.setOverride(test::pairFunction,
                        test::cannedAnswer::redirect(307, elsewhere.url() + "/rest/v1/rpc/scale_agent_pair"));
    auto [run, exitCode] = pair(backend.url());
    EXPECT_EQ(exitCode, 1) << run->err();
    EXPECT_EQ(run->out(), "Problem: Kelvarn answered 307\n");
    EXPECT_EQ(backend.callCount(test::pairFunction), 1u);
    EXPECT_EQ(elsewhere.accepts(), 0);
}

// The CA as a certificate of wine's machine-wide root store, for the life of
// the object: crypt32 keeps each as a "Blob" value of serialised properties
// under a key named by the certificate's SHA-1, the certificate itself being
// property 32.
class trustedInWine {
public:
    trustedInWine(const std::filesystem::path& caPem,
                  std::function<std::unique_ptr<process>(std::vector<std::string>)> wine)
        : wine_(std::move(wine)) {
        std::FILE* file = std::fopen(caPem.c_str(), "r");
        X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) std::fclose(file);
        unsigned char* der = nullptr;
        int length = cert ? i2d_X509(cert, &der) : -1;
        X509_free(cert);
        if (length <= 0) {
            ADD_FAILURE() << "can't read " << caPem;
            return;
        }
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(der, std::size_t(length), digest);
        std::string blob;
        for (std::uint32_t word : {32u, 1u, std::uint32_t(length)})
            for (int i = 0; i < 4; ++i) blob += fmt::format("{:02x}", (word >> (8 * i)) & 0xff);
        for (int i = 0; i < length; ++i) blob += fmt::format("{:02x}", der[i]);
        OPENSSL_free(der);
        key_ = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
        for (unsigned char byte : digest) key_ += fmt::format("{:02X}", byte);
        auto add = wine_({"reg", "add", key_, "/v", "Blob", "/t", "REG_BINARY", "/d", blob, "/f"});
        added_ = add->wait(std::chrono::seconds(60)) == 0;
        EXPECT_TRUE(added_) << add->out() << add->err();
    }
    ~trustedInWine() {
        if (added_) wine_({"reg", "delete", key_, "/f"})->wait(std::chrono::seconds(60));
    }

private:
    std::function<std::unique_ptr<process>(std::vector<std::string>)> wine_;
    std::string key_;
    bool added_ = false;
};

TEST_F(windowsPairingRoute, aCertificateFromACaInTheRootStoreIsTrusted) {
    trustedInWine trusted(ca.caCert, [this](std::vector<std::string> args) {
        auto run = test::windowsCommand({});
        envAdditions env = userEnv();
        for (auto& [name, value] : run->env) env[name] = value;
        args.insert(args.begin(), run->argv[0]);
        return std::make_unique<process>(args, env);
    });
    test::testBackend backend({.tls = test::tlsIdentity{ca.serverCert.string(), ca.serverKey.string()}});
    ASSERT_TRUE(backend.ok()) << backend.startError();
    backend.addPairing(code, {"agent-1", "tls-token", "North Yard", "Gate 2", "Weigh PC"});
    // By name: wine's check of the server's name knows DNS names only, not
    // the certificate's IP address entry.
    auto [run, exitCode] = pair("https://localhost:" + std::to_string(backend.port()));
    EXPECT_EQ(exitCode, 0) << run->out() << run->err();
    EXPECT_EQ(backend.callCount(test::pairFunction), 1u);
}

TEST_F(windowsPairingRoute, aStrangersCertificateIsUntrustedInWords) {
    test::testBackend backend({.tls = test::tlsIdentity{ca.strangerCert.string(), ca.strangerKey.string()}});
    ASSERT_TRUE(backend.ok()) << backend.startError();
    auto [run, exitCode] = pair(backend.url());
    EXPECT_EQ(exitCode, 1) << run->err();
    // Windows reports why the certificate failed; wine's WinHTTP keeps that
    // to its log and says only that the secure channel failed.
    const std::string lead = "Problem: can't reach Kelvarn: ";
    std::string untrusted = lead + "the certificate of 127.0.0.1 isn't trusted by this PC (is a "
                                   "proxy or antivirus inspecting HTTPS?)\n";
    std::string wineWords =
        lead + "can't make a secure connection to 127.0.0.1 (does it speak TLS 1.2 or 1.3?)\n";
    EXPECT_TRUE(run->out() == untrusted || run->out() == wineWords) << run->out() << run->err();
    EXPECT_EQ(backend.calls().size(), 0u);
}

TEST_F(windowsPairingRoute, httpsGoesThroughTheProxyInHttpsProxy) {
    test::recordingProxy proxy;
    // Must see nothing: the proxy refuses the tunnel. On an address of its
    // own, as wine's WinHTTP tells a proxied request by the host alone.
    test::recordingProxy backend("127.0.0.2");
    std::string authority = "127.0.0.2:" + std::to_string(backend.port());
    auto [run, exitCode] = pair("https://" + authority, {{"HTTPS_PROXY", proxy.url()}});
    EXPECT_EQ(exitCode, 1) << run->err();
    EXPECT_TRUE(run->out().starts_with("Problem: ")) << run->out();
    auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty()) << run->out() << run->err();
    EXPECT_TRUE(requests[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << requests[0];
    EXPECT_EQ(backend.accepts(), 0);
}

// In the test's namespace the PC's name server is out of reach, so no
// question leaves it; a name that can't be looked up is told as such.
TEST_F(windowsPairingRoute, aNameThatCantBeFoundIsToldInWords) {
    auto [run, exitCode] = pair("https://kelvarn-backend.invalid");
    EXPECT_EQ(exitCode, 1) << run->err();
    EXPECT_EQ(run->out(),
              "Problem: can't reach Kelvarn: can't find kelvarn-backend.invalid (is the name right, "
              "and does this PC reach its name server?)\n");
}

}  // namespace
}  // namespace kelvarn::e2e
