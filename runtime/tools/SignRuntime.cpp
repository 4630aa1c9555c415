// The build's signing step for the protected runtime, run right after it links:
//
//   quenvar_sign_runtime sign KEY.pem RUNTIME SIGNATURE
//       The maker's Ed25519 signature over the runtime's signed identity (the launcher's identifier and team, the
//       CDHash of the file's SHA-256), 64 bytes, written to SIGNATURE.
//   quenvar_sign_runtime source PUBLIC-KEY-HEX RUNTIME SOURCE.cpp
//       The C++ source the helper compiles in: the runtime's SHA-256 as the launcher compares it and the maker's raw
//       public key.
//
// Each output is written to a temporary file and renamed, so a failed step leaves no half file behind.
#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/SignedIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

using quenvar::NativeDesktopRuntimeLauncher;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary file lies beside the target, so the rename stays within one file system and
// replaces an earlier output in one step. The inner block closes the stream before that rename.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path temporary = path.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        // The flush brings out a write error that buffering would have hidden, such as a full
        // disk, while the target is still untouched.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::filesystem::rename(temporary, path);
}

// Gives the 32 raw bytes, not hexadecimal text. Callers encode them or cut them as their output
// needs.
std::string sha256(const std::string& bytes) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

// Signs the message itself, not a digest of it. The file, key and context are held by smart
// pointers, so every throw below releases what was opened.
std::string signature(const std::filesystem::path& keyFile, const std::string& message) {
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(keyFile.c_str(), "rb"), &std::fclose);
    if (!file) {
        throw std::runtime_error("cannot read the signing key " + keyFile.string());
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // A key of another type would load just as well, so the type is checked before it is used.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error("the signing key is not an Ed25519 private key");
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signed64(quenvar::signedIdentitySignatureBytes, '\0');
    std::size_t length = signed64.size();
    // Ed25519 hashes internally, hence the null digest, and it has no incremental form, hence the
    // single EVP_DigestSign call. `length` goes in as the buffer's capacity and comes back as the
    // bytes written, which must fill the buffer exactly.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signed64.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signed64.size()) {
        throw std::runtime_error("signing failed");
    }
    return signed64;
}

void sign(const std::filesystem::path& keyFile, const std::filesystem::path& runtime,
          const std::filesystem::path& output) {
    // A default configuration supplies the identifier and team, so the signature covers the same
    // values that the launcher's defaults carry.
    const NativeDesktopRuntimeLauncher::Configuration launcher;
    const std::string digest = sha256(readFile(runtime));
    // The CDHash is the first 20 of the digest's 32 bytes, written as hexadecimal text.
    const quenvar::SignedIdentity identity{launcher.identifier, launcher.team,
                                           quenvar::cdhashHexString(std::string_view(digest).substr(0, 20))};
    const std::optional<std::string> message = quenvar::signedIdentityMessage(identity);
    // An identity that cannot be put into the signed form ends the step before the key is read or
    // an output is written.
    if (!message) {
        throw std::runtime_error("the runtime's identity has no signed form");
    }
    writeFile(output, signature(keyFile, *message));
}

void source(const std::string& publicKeyHex, const std::filesystem::path& runtime,
            const std::filesystem::path& output) {
    // 64 digits are 32 bytes. Checking both the length and the digits keeps quotes and other
    // characters out of the generated string literal.
    if (publicKeyHex.size() != 64 || !std::all_of(publicKeyHex.begin(), publicKeyHex.end(), quenvar::isAsciiHexDigit)) {
        throw std::runtime_error("the public key is not 64 hexadecimal digits");
    }
    std::string key;
    for (std::size_t index = 0; index < publicKeyHex.size(); index += 2) {
        // Two digits become one escape, so "0Aff" turns into \x0a\xff. A hexadecimal escape runs
        // on while digits follow, and here the next backslash or the closing quote ends it.
        key += "\\x" + quenvar::asciiLowercased(publicKeyHex.substr(index, 2));
    }
    const std::string digest = NativeDesktopRuntimeLauncher::hexDigest(sha256(readFile(runtime)));
    // The generated key string is built with an explicit length of 32, because a key may contain
    // zero bytes and a plain literal would end at the first one.
    writeFile(output,
              "// Made by the build from the QuenvarProtectedRuntime it linked and the maker's key; not edited.\n"
              "#include \"helper/ReleasedRuntime.h\"\n\n"
              "namespace quenvar {\n\n"
              "std::string releasedRuntimeDigest() {\n"
              "    return \"" +
                  digest +
                  "\";\n"
                  "}\n\n"
                  "std::string makerPublicKey() {\n"
                  "    return std::string(\"" +
                  key +
                  "\", 32);\n"
                  "}\n\n"
                  "} // namespace quenvar\n");
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Without arguments the command is empty and falls through to the usage text.
        const std::string command = argc > 1 ? argv[1] : "";
        if (argc == 5 && command == "sign") {
            sign(argv[2], argv[3], argv[4]);
        } else if (argc == 5 && command == "source") {
            source(argv[2], argv[3], argv[4]);
        } else {
            std::cerr << "usage: quenvar_sign_runtime sign KEY.pem RUNTIME SIGNATURE\n"
                         "       quenvar_sign_runtime source PUBLIC-KEY-HEX RUNTIME SOURCE.cpp\n";
            // Wrong usage exits with 2 and a failed step with 1, so the build can tell them apart.
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "quenvar_sign_runtime: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
