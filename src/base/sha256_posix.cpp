#include "base/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace kelvarn {

struct sha256::state {
    EVP_MD_CTX* ctx = nullptr;
};

sha256::sha256() : state_(std::make_unique<state>()) {
    state_->ctx = EVP_MD_CTX_new();
    // Without a context no digest can be trusted; this only happens when
    // memory is exhausted.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

sha256::~sha256() { EVP_MD_CTX_free(state_->ctx); }

void sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &size);
    return hexBytes(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace kelvarn
