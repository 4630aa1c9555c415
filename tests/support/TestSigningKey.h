#pragma once

#include "QuenvarCore/platform/SignedIdentity.h"

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace quenvar::test {

// A development Ed25519 key pair made at test time, standing in for the maker's key.
class TestSigningKey {
public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // The raw 32-byte public key.
    const std::string& publicKey() const noexcept { return publicKey_; }
    // 64 bytes of signature over `message`.
    std::string sign(std::string_view message) const;
    // The signature over the identity's signed message; throws std::runtime_error when it has none.
    std::string signIdentity(const SignedIdentity& identity) const;

private:
    EVP_PKEY* key_ = nullptr;
    std::string publicKey_;
};

// The SHA-256 of the bytes (32 raw bytes), computed here as the build does for the released file.
std::string sha256Digest(std::string_view bytes);

} // namespace quenvar::test
