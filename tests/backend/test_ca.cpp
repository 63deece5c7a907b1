/*
 * Creates P-256 keys and X.509 certificates in memory with OpenSSL, then writes them to a folder
 * as PEM. makeTestCa() makes the keys first, then the CA certificate, because that one's name and
 * key go into the certificates it signs. newCert() builds both the self-signed and the CA-signed
 * kind. Failures come back as text in std::expected, and owning pointers release keys and
 * certificates on early returns. Writing starts once all the certificates have been made.
 */
#include "test_ca.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvarn::test {
namespace {

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using failure = std::unexpected<std::string>;

// Takes the oldest entry off this thread's OpenSSL error queue, usually the root cause. The call
// cuts the text to the buffer's size and keeps it terminated.
std::string opensslError(const char* what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string(what) + ": " + text;
}

// The pointer is null when key generation fails, so callers must check it.
keyPtr newKey() { return keyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where computed values come from: "hash" reads the subject's public
    // key, and "keyid:always" copies the issuer's key identifier. Both must be in place before the
    // extension is made.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    // The -1 appends it at the end.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// What sets a server certificate apart: its names and its days of validity.
struct certShape {
    // A client that connects to a numeric address looks for an IP entry; a DNS entry with the same
    // digits wouldn't match.
    const char* altNames = "IP:127.0.0.1,DNS:localhost";
    // Starts an hour back, so a clock slightly behind doesn't find the certificate not yet valid.
    long notBefore = -3600;  // seconds from now
    long notAfter = 7 * 24 * 3600;
};

// A certificate for `key` named `commonName`; signed by the issuer's key,
// or by its own key when no issuer is given.
std::expected<certPtr, std::string> newCert(EVP_PKEY* key, const char* commonName, bool isCa,
                                            X509* issuer, EVP_PKEY* issuerKey, long serial,
                                            certShape shape = {}) {
    certPtr cert(X509_new(), X509_free);
    if (!cert) return failure(opensslError("X509_new"));
    X509* c = cert.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), shape.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), shape.notAfter);
    X509_set_pubkey(c, key);
    // Points into the certificate itself, so entries added through it change the certificate, and
    // it must not be freed.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kelvarn test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject name must therefore be complete
    // before it is copied as the issuer name.
    X509* signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));

    // After the first failure the remaining extensions are skipped, so the error reported belongs
    // to the one that failed.
    bool ok = addExtension(c, signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        // Verifiers accept a certificate as an issuer if it is marked as a CA and its key usage
        // allows signing certificates.
        ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(c, signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(c, signer, NID_subject_alt_name, shape.altNames);
    }
    // Needs the subject key identifier of the issuer, which the CA received when it passed through
    // this function.
    if (issuer) ok = ok && addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    if (!ok) return failure(opensslError("adding certificate extensions"));
    // Comes last because the signature covers all the fields above; changing one afterwards would
    // invalidate it. X509_sign returns the signature's length, so 0 means failure.
    if (X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return failure(opensslError("X509_sign"));
    return cert;
}

std::expected<void, std::string> writeCert(const std::filesystem::path& path, X509* cert) {
    // Replaces a file that is already there.
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (!bio) return failure(opensslError(path.c_str()));
    bool ok = PEM_write_bio_X509(bio, cert) == 1;
    BIO_free(bio);
    if (!ok) return failure(opensslError("writing certificate"));
    return {};
}

std::expected<void, std::string> writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (!bio) return failure(opensslError(path.c_str()));
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    if (!ok) return failure(opensslError("writing key"));
    return {};
}

}  // namespace

std::expected<testCa, std::string> makeTestCa(const std::filesystem::path& folder) {
    // The paths follow the order of testCa's members.
    testCa out{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem",
               folder / "stranger.pem", folder / "stranger-key.pem",
               folder / "expired.pem", folder / "other-name.pem"};
    keyPtr caKey = newKey(), serverKey = newKey(), strangerKey = newKey();
    if (!caKey || !serverKey || !strangerKey) return failure(opensslError("EVP_EC_gen"));

    auto ca = newCert(caKey.get(), "Kelvarn test CA", true, nullptr, nullptr, 1);
    if (!ca) return failure(ca.error());
    auto server = newCert(serverKey.get(), "127.0.0.1", false, ca->get(), caKey.get(), 2);
    if (!server) return failure(server.error());
    // Without an issuer it signs itself. Its names and dates are the same as the good server's, so
    // trust is the one thing a client can object to.
    auto stranger = newCert(strangerKey.get(), "127.0.0.1", false, nullptr, nullptr, 3);
    if (!stranger) return failure(stranger.error());
    // Valid from 30 days ago until one day ago: a span of 29 days, wholly in the past.
    auto expired = newCert(serverKey.get(), "127.0.0.1", false, ca->get(), caKey.get(), 4,
                           {.notBefore = -30 * 24 * 3600, .notAfter = -24 * 3600});
    if (!expired) return failure(expired.error());
    // Keeps the default dates, so that the name alone makes it fail.
    auto otherName = newCert(serverKey.get(), "elsewhere.example", false, ca->get(), caKey.get(), 5,
                             {.altNames = "DNS:elsewhere.example"});
    if (!otherName) return failure(otherName.error());

    // The list is built before the loop starts, so all seven writes are attempted even if an early
    // one fails. The loop then reports the first failure in this order.
    for (auto written : {writeCert(out.caCert, ca->get()),
                         writeCert(out.serverCert, server->get()),
                         writeKey(out.serverKey, serverKey.get()),
                         writeCert(out.strangerCert, stranger->get()),
                         writeKey(out.strangerKey, strangerKey.get()),
                         writeCert(out.expiredCert, expired->get()),
                         writeCert(out.otherNameCert, otherName->get())}) {
        if (!written) return failure(written.error());
    }
    return out;
}

}  // namespace kelvarn::test
