/*
 * Generates one Ed25519 key pair per object and signs with it through OpenSSL's EVP interface. The
 * constructor keeps the raw public key beside the key object, signIdentity turns an identity into
 * its message and passes that to sign, and sha256Digest works without a key. Each failure throws
 * std::runtime_error.
 */
#include "tests/support/TestSigningKey.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace quenvar::test {

TestSigningKey::TestSigningKey() {
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    // EVP_PKEY_keygen allocates the key only when key_ is null on entry, so its null initializer
    // matters.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key_) != 1) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    // Goes in as the buffer's capacity and comes back as the size written.
    std::size_t length = 32;
    publicKey_.resize(length);
    if (EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(publicKey_.data()), &length) != 1 ||
        length != 32) {
        throw std::runtime_error("the Ed25519 public key cannot be read");
    }
}

TestSigningKey::~TestSigningKey() {
    EVP_PKEY_free(key_);
}

std::string TestSigningKey::sign(std::string_view message) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument is null and the message has to go
    // through the one-shot EVP_DigestSign, not in pieces.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::string TestSigningKey::signIdentity(const SignedIdentity& identity) const {
    const std::optional<std::string> message = signedIdentityMessage(identity);
    if (!message) {
        throw std::runtime_error("the identity has no signed message");
    }
    return sign(*message);
}

// The result is raw bytes, zeros possibly among them, so use its size and not C string functions.
std::string sha256Digest(std::string_view bytes) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

} // namespace quenvar::test
