/*
 * Hashes a whole text in one call and spells bytes as hex; the platform hashers' hexDigest relies
 * on that spelling.
 */
#include "base/sha256.h"

namespace kelvarn {

std::string sha256Hex(std::string_view bytes) {
    sha256 hasher;
    hasher.update(bytes);
    return hasher.hexDigest();
}

std::string hexBytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that b >> 4 is never a negative index.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace kelvarn
