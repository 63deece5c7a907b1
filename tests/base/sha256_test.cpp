/*
 * Checks SHA-256 against known digests, then checks that a hasher fed piece by piece gives the
 * digest of the joined text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

namespace kelvarn {
namespace {

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The FIPS 180-2 vector: one million "a".
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesHashAsTheirConcatenation) {
    sha256 hasher;
    std::string whole;
    // Lengths cycle from 0 to 96, so the pieces include empty ones and straddle the 64-byte blocks
    // at varying offsets.
    for (int i = 0; i < 1000; i++) {
        std::string piece(size_t(i % 97), char('a' + i % 26));
        hasher.update(piece);
        whole += piece;
    }
    hasher.update("");
    EXPECT_EQ(hasher.hexDigest(), sha256Hex(whole));
}

}  // namespace
}  // namespace kelvarn
