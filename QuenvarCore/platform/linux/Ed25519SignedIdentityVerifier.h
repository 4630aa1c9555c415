#pragma once

#include "QuenvarCore/platform/SignedIdentity.h"

#include <cstddef>
#include <string>

namespace quenvar {

// A signed identity checked with OpenSSL against the maker's Ed25519 public key: exactly 64 bytes of signature
// over signedIdentityMessage. The same key signs the application bundle's manifest.
class Ed25519SignedIdentityVerifier final : public SignedIdentityVerifier {
public:
    static constexpr std::size_t publicKeyBytes = 32;

    // The maker's raw public key; one of another length verifies nothing.
    explicit Ed25519SignedIdentityVerifier(std::string publicKey);

    bool verify(const SignedIdentity& identity, std::string_view signature) const noexcept override;

    // True only when `signature` is the maker's 64-byte signature over exactly these bytes: the bundle manifest's
    // form, which signs a file rather than an identity. Never throws.
    bool verifyMessage(std::string_view message, std::string_view signature) const noexcept;

private:
    std::string publicKey_;
};

} // namespace quenvar
