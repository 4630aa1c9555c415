#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// What a maker vouches for with a signature: the signing identifier, the team and the CDHash of the code. Linux has
// no code signatures, so the maker signs these three with its key and ships the detached signature beside the code;
// the runtime launcher and the installer check it with the same code.
struct SignedIdentity {
    std::string identifier;
    std::string team;
    std::string cdhash; // 40 lower-case hexadecimal digits

    friend bool operator==(const SignedIdentity&, const SignedIdentity&) = default;
};

inline constexpr std::string_view signedIdentityDomain = "quenvar-signed-identity-v1";
inline constexpr std::size_t signedIdentitySignatureBytes = 64;

// The signed bytes: the domain, the identifier, the team and the CDHash joined by NUL bytes. None when the identifier
// or the team is empty or holds a NUL, or the CDHash is not 40 lower-case hexadecimal digits: only then does every
// identity sign bytes of its own.
std::optional<std::string> signedIdentityMessage(const SignedIdentity& identity);

class SignedIdentityVerifier {
public:
    virtual ~SignedIdentityVerifier() = default;

    // True only when `signature` is the maker's signature over the identity's message. Never throws.
    virtual bool verify(const SignedIdentity& identity, std::string_view signature) const noexcept = 0;
};

} // namespace quenvar
