#pragma once

#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"

#include <string>

namespace quenvar {

// What the build compiled in about the protected runtime it linked beside the helper (the source is generated after
// the runtime links: the runtime is installed unstripped, so these bytes are the installed ones).

// The runtime's SHA-256 as 64 lower-case hexadecimal digits.
std::string releasedRuntimeDigest();
// The maker's raw Ed25519 public key (32 bytes), which verifies QuenvarProtectedRuntime.sig.
std::string makerPublicKey();

// The launcher's verification of the installed runtime with these values.
inline NativeDesktopRuntimeLauncher::Configuration releasedRuntimeConfiguration() {
    return NativeDesktopRuntimeLauncher::Configuration::product(releasedRuntimeDigest(), makerPublicKey());
}

} // namespace quenvar
