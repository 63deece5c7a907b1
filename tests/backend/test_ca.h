// A throw-away certificate authority for TLS tests: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, and a self-signed
// server certificate that the CA never vouched for.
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
};

// Writes ca.pem, server.pem, server-key.pem, stranger.pem and
// stranger-key.pem into the folder (which must exist).
std::expected<testCa, std::string> makeTestCa(const std::filesystem::path& folder);

}  // namespace kelvarn::test
