#pragma once

#include "QuenvarCore/platform/SignedIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The runtime runs as root in the helper's process tree, so it is started only once the file on disk is shown to be
// the released one, which nobody but root can have placed or changed: every directory on its way and the file itself
// root-owned and not writable by group or others, the file a single-linked regular file, its SHA-256 the released
// digest (read once, the file unchanged while it was read), and the maker's signature over its identity beside it.
// Every verification failure is NativeDesktopRuntimeFailure unavailable, without detail; nothing is repaired.
class NativeDesktopRuntimeLauncher {
public:
    NativeDesktopRuntimeLauncher() = delete;

    // The fixed values of a verification. The product's come from the build; tests inject their own.
    struct Configuration {
        // "/" in the product; tests build the helper-tools tree under a root of their own.
        std::filesystem::path root = "/";
        // The SHA-256 of the released runtime as 64 lower-case hexadecimal digits, compared as text.
        std::string expectedDigest;
        std::string identifier = "org.quenvar.vpn.protected-runtime";
        std::string team = "Q9T4LV0XW2";
        // Holds the maker's public key.
        std::shared_ptr<const SignedIdentityVerifier> verifier;
        // Called after every read while the file is hashed, with the bytes read so far. Tests change the file here.
        std::function<void(std::uint64_t hashed)> afterHashRead;

        // The runtime below the root: the helper-tools directory's "QuenvarProtectedRuntime".
        std::filesystem::path executable() const;
        // The signature beside it: "QuenvarProtectedRuntime.sig".
        std::filesystem::path signature() const;
        // The directories checked, in order: each one on the way to the helper-tools directory below the root
        // ("/usr", "/usr/local", "/usr/local/libexec", "/usr/local/libexec/org.quenvar.vpn").
        std::vector<std::filesystem::path> checkedDirectories() const;

        // The product's verification at "/": the released runtime's digest (64 lower-case hexadecimal digits) and
        // the maker's raw Ed25519 public key, both of which the build compiles into the helper. An empty digest or a
        // key of another length verifies nothing.
        static Configuration product(std::string expectedDigest, std::string makerPublicKey);
    };

    static constexpr std::string_view executableName = "QuenvarProtectedRuntime";
    static constexpr std::string_view signatureName = "QuenvarProtectedRuntime.sig";
    static constexpr std::uint64_t largestExecutable = 268'435'456;
    static constexpr std::size_t hashReadBytes = 1'048'576;
    static constexpr int captureDeadlineMilliseconds = 5000;
    static constexpr int controlDeadlineMilliseconds = 8000;
    static constexpr std::size_t largestBootstrapReply = 4096;

    // Verifies the runtime, makes sure no healthy runtime child is retained (a closing one is retired first) and
    // launches it without arguments. A verification failure, or a healthy child still retained, is unavailable; the
    // launch's own failure (busy, unavailable) passes through.
    static std::shared_ptr<NativeDesktopRuntimeChild> launchVerified(const Configuration& configuration);

    // A whole bootstrap conversation: a verified runtime, the identity as its capture (5 s), {"op":"bootstrap"} as
    // its control (8 s), then its retirement (250 ms, 750 ms); the control reply of 1..4096 bytes. The runtime is
    // retired before any failure is reported: a failed exchange with its own error, anything else unavailable.
    static std::string bootstrap(const NativeDesktopPhysicalIdentity& identity, const Configuration& configuration);

    // Each byte of the digest as two lower-case hexadecimal digits.
    static std::string hexDigest(std::string_view digest);
};

} // namespace quenvar
