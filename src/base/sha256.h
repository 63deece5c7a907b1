// SHA-256 digests: an incremental hasher and a one-call form. The twins use
// the platform's own library (libcrypto on Linux, BCrypt on Windows).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvarn {

class sha256 {
public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far as 64 lower-case hex digits; the
    // hasher is spent afterwards.
    std::string hexDigest();

private:
    struct state;
    std::unique_ptr<state> state_;
};

std::string sha256Hex(std::string_view bytes);

// Lower-case hexadecimal of raw bytes.
std::string hexBytes(std::string_view bytes);

}  // namespace kelvarn
