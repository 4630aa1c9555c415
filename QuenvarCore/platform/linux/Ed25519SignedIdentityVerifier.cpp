/*
 * Checks Ed25519 signatures with OpenSSL against one raw public key kept as a string. An identity
 * is first turned into its message and then takes the same path as plain bytes, so both entry
 * points rest on one check. A wrong length, a missing message or an OpenSSL error all come out as
 * false, the same as a bad signature.
 */
#include "QuenvarCore/platform/linux/Ed25519SignedIdentityVerifier.h"

#include <memory>
#include <optional>

#include <openssl/evp.h>

namespace quenvar {

Ed25519SignedIdentityVerifier::Ed25519SignedIdentityVerifier(std::string publicKey)
    : publicKey_(std::move(publicKey)) {}

bool Ed25519SignedIdentityVerifier::verify(const SignedIdentity& identity, std::string_view signature) const noexcept {
    try {
        const std::optional<std::string> message = signedIdentityMessage(identity);
        return message && verifyMessage(*message, signature);
    } catch (...) {
        return false;
    }
}

// The result is compared with 1 because EVP_DigestVerify may return a negative value on errors
// other than a mismatch, which a plain truth test would accept.
bool Ed25519SignedIdentityVerifier::verifyMessage(std::string_view message, std::string_view signature) const noexcept {
    if (publicKey_.size() != publicKeyBytes || signature.size() != signedIdentitySignatureBytes) {
        return false;
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey_.data()), publicKey_.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one call.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace quenvar
