#pragma once

#include "QuenvarCore/platform/SignedIdentity.h"

#include <cstddef>
#include <string>

namespace quenvar {

// A signed identity checked with OpenSSL against the maker's Ed25519 public key: exactly 64 bytes of signature
// over signedIdentityMessage.
class Ed25519SignedIdentityVerifier final : public SignedIdentityVerifier {
public:
    static constexpr std::size_t publicKeyBytes = 32;

    // The maker's raw public key; one of another length verifies nothing.
    explicit Ed25519SignedIdentityVerifier(std::string publicKey);

    bool verify(const SignedIdentity& identity, std::string_view signature) const noexcept override;

private:
    std::string publicKey_;
};

} // namespace quenvar
