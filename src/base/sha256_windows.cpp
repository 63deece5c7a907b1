#include "base/sha256.h"

#include <algorithm>
#include <cstdlib>

#include <windows.h>

#include <bcrypt.h>

namespace kelvarn {

struct sha256::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

constexpr ULONG digestSize = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

sha256::sha256() : state_(std::make_unique<state>()) {
    // Failing here means the system's own provider is missing; no digest
    // could be trusted then.
    if (!succeeded(
            BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        std::abort();
}

sha256::~sha256() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
    if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void sha256::update(std::string_view bytes) {
    // BCryptHashData takes a ULONG count, so large inputs go in slices.
    while (!bytes.empty()) {
        ULONG n = ULONG(std::min<size_t>(bytes.size(), size_t(1) << 30));
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n,
                       0);
        bytes.remove_prefix(n);
    }
}

std::string sha256::hexDigest() {
    UCHAR digest[digestSize] = {};
    BCryptFinishHash(state_->hash, digest, digestSize, 0);
    return hexBytes(std::string_view(reinterpret_cast<const char*>(digest), digestSize));
}

}  // namespace kelvarn
