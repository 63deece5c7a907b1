// A throw-away certificate authority for TLS tests: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, a self-signed
// server certificate that the CA never vouched for, and two from the CA that
// fail all the same: one expired, one for another name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kelvarn::test {

struct testCa {
    std::filesystem::path caCert;          // point CURL_CA_BUNDLE / SSL_CERT_FILE here
    std::filesystem::path serverCert;      // signed by the CA
    std::filesystem::path serverKey;
    std::filesystem::path strangerCert;    // self-signed, same names, not from the CA
    std::filesystem::path strangerKey;
    std::filesystem::path expiredCert;    // from the CA, ended yesterday; serverKey's
    std::filesystem::path otherNameCert;  // from the CA, for elsewhere.example only; serverKey's
};

// Writes ca.pem, server.pem, server-key.pem, stranger.pem, stranger-key.pem,
// expired.pem and other-name.pem into the folder (which must exist).
std::expected<testCa, std::string> makeTestCa(const std::filesystem::path& folder);

}  // namespace kelvarn::test
