/*
 * Turns a bootstrap grant into an encrypted byte string and back. Sealing checks the grant, writes
 * it as JSON and encrypts it behind the version byte and the nonce; opening checks the frame,
 * decrypts, parses and then applies the same grant rules at its own time. Both directions share
 * the size constants and the associated data, so a change to either makes envelopes sealed earlier
 * unreadable.
 */
#include "runtime/RuntimeEnvelope.h"

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace quenvar {
namespace {

using Code = NativeDesktopRuntimeFailureCode;

constexpr unsigned char envelopeVersion = 1;
constexpr std::size_t nonceBytes = 12;
constexpr std::size_t tagBytes = 16;
// The ciphertext starts here, at offset 13, and the tag follows it directly: 100 bytes of
// plaintext make an envelope of 13 + 100 + 16 = 129 bytes.
constexpr std::size_t headerBytes = 1 + nonceBytes;
constexpr std::size_t largestGrant = 512;
constexpr std::uint64_t longestGrantSeconds = 86'400;
constexpr std::string_view associatedLabel = "quenvar-runtime-envelope";

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

// Spelled out as ranges because isalnum depends on the locale. Padding with '=' is refused, as are
// '+' and '/'.
bool isURLSafeBase64Character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(std::string_view text) noexcept {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// What the tag covers besides the ciphertext: the label and the version byte, so that an envelope cannot be read as
// another version or another kind of sealed document.
std::string associatedData(unsigned char version) {
    // The version is appended as one raw byte, not as a digit. Sealing and opening must build the
    // same bytes here or the tag fails.
    std::string data(associatedLabel);
    data += static_cast<char>(version);
    return data;
}

std::string plaintextOf(const BootstrapGrant& grant) {
    // nlohmann's objects keep their keys sorted.
    return nlohmann::json{{"expiresAt", grant.expiresAt}, {"grant", grant.grant}, {"outbound", grant.outbound}}.dump();
}

BootstrapGrant grantOf(std::string_view plaintext) {
    using namespace runtimeDocument;
    const StrictObject object = readObject(plaintext);
    requireKeys(object, {"expiresAt", "grant", "outbound"});
    BootstrapGrant grant;
    grant.expiresAt = integerField(object, "expiresAt");
    grant.grant = stringField(object, "grant");
    const StrictValue* outbound = object.find("outbound");
    // The null test has to come first, as kind() is called through the pointer.
    if (outbound == nullptr || outbound->kind() != StrictValueKind::object) {
        fail(Code::format);
    }
    grant.outbound = outbound->toJSON();
    return grant;
}

} // namespace

void checkBootstrapOutbound(const nlohmann::json& outbound) {
    try {
        // Called for its refusal alone: the outbound goes on as it was given, not in a sanitized
        // form.
        RuntimeConfiguration::sanitize(outbound);
    } catch (const ClientFailure&) {
        fail(Code::format);
    }
    if (!isRealityXHTTPStream(outbound)) {
        fail(Code::format);
    }
}

void checkBootstrapGrant(const BootstrapGrant& grant, std::uint64_t now) {
    // all_of holds for an empty string, so emptiness needs its own test.
    if (grant.grant.empty() || grant.grant.size() > largestGrant ||
        !std::all_of(grant.grant.begin(), grant.grant.end(), isURLSafeBase64Character)) {
        fail(Code::format);
    }
    // The first test also keeps the unsigned subtraction from wrapping. At now = 1000 an end of
    // 1000 is refused, 1001 to 87400 pass, and 87401 is refused.
    if (grant.expiresAt <= now || grant.expiresAt - now > longestGrantSeconds) {
        fail(Code::format);
    }
    checkBootstrapOutbound(grant.outbound);
}

std::string RuntimeEnvelope::seal(const BootstrapGrant& grant, std::string_view key, std::uint64_t now,
                                  RandomSource& random) {
    checkBootstrapGrant(grant, now);
    // OpenSSL gets only a pointer to the key and reads 32 bytes from it, so a shorter one must not
    // get past this point.
    if (key.size() != keyBytes) {
        fail(Code::unavailable);
    }
    const std::string plaintext = plaintextOf(grant);
    // Leaves at most 4000 - 13 - 16 = 3971 bytes of JSON, which also keeps the casts to int below
    // in range.
    if (headerBytes + plaintext.size() + tagBytes > largestEnvelope) {
        fail(Code::format);
    }
    std::string envelope(headerBytes + plaintext.size() + tagBytes, '\0');
    envelope[0] = static_cast<char>(envelopeVersion);
    auto* out = reinterpret_cast<unsigned char*>(envelope.data());
    // Each seal needs a fresh nonce: GCM loses its protection when one repeats under the same key.
    // Byte 0 is already taken by the version.
    random.fill(out + 1, nonceBytes);

    const std::string aad = associatedData(envelopeVersion);
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The order is fixed: the cipher, then the nonce length, then key and nonce, then the
    // associated data (no output buffer), then the plaintext, and the tag only after the final
    // call. GCM ciphertext is as long as its plaintext, so the final call must add nothing.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), out + 1) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), out + headerBytes, &length, bytesOf(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        static_cast<std::size_t>(length) != plaintext.size() ||
        EVP_EncryptFinal_ex(context.get(), out + headerBytes + length, &finalLength) != 1 || finalLength != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagBytes),
                            out + headerBytes + plaintext.size()) != 1) {
        fail(Code::unavailable);
    }
    return envelope;
}

BootstrapGrant RuntimeEnvelope::open(std::string_view envelope, std::string_view key, std::uint64_t now) {
    // The lower bound of 29 bytes keeps the subtraction below from wrapping, and it is tested
    // before the first byte is read.
    if (key.size() != keyBytes || envelope.size() < headerBytes + tagBytes || envelope.size() > largestEnvelope ||
        static_cast<unsigned char>(envelope[0]) != envelopeVersion) {
        fail(Code::format);
    }
    const std::size_t sealedBytes = envelope.size() - headerBytes - tagBytes;
    const std::string_view sealed = envelope.substr(headerBytes, sealedBytes);
    // The tag is handed over in a copy: OpenSSL takes it as writable.
    std::string tag(envelope.substr(headerBytes + sealedBytes));
    std::string plaintext(sealedBytes, '\0');
    const std::string aad = associatedData(envelopeVersion);
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The second update overwrites the length left by the associated data, so the final call
    // writes behind the plaintext. The expected tag must be set before that call. A wrong key, a
    // changed byte and a failure in OpenSSL itself all end as the same format failure.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(envelope) + 1) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length, bytesOf(sealed),
                          static_cast<int>(sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag.data()) != 1 ||
        // The tag decides: nothing of the plaintext is looked at unless it holds.
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length, &finalLength) !=
            1) {
        fail(Code::format);
    }
    BootstrapGrant grant;
    try {
        grant = grantOf(plaintext);
    } catch (const NativeDesktopRuntimeFailure&) {
        // Caught ahead of the general handler so that a failure which already has its code keeps
        // it.
        throw;
    } catch (const std::exception&) {
        // The scan's and the reader's own errors: a sealed document of ours never has them.
        fail(Code::format);
    }
    // The tag shows only that the key sealed this, not that the grant still holds: one that ends
    // at 5000 opens at 4999 and is refused at 5000.
    checkBootstrapGrant(grant, now);
    return grant;
}

} // namespace quenvar
