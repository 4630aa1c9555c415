/*
 * Hashes a byte string in one OpenSSL call, throwing on failure, and spells the digest as
 * hexadecimal text through that same function.
 */
#include "QuenvarCore/base/SHA256.h"

#include "QuenvarCore/base/Error.h"

#include <openssl/evp.h>

namespace quenvar {

SHA256Digest sha256(std::string_view bytes) {
    SHA256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw Error("SHA-256 failed.");
    }
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    const SHA256Digest digest = sha256(bytes);
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High half first: 0xA7 gives "a7" and 0x05 gives "05", so leading zeros stay and the
        // length is fixed.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

} // namespace quenvar
