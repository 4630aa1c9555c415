/*
 * Gives tests the build's configured runtime path, and that path with ".sig" appended.
 */
#include "tests/support/BuiltRuntime.h"

namespace quenvar::test {

std::filesystem::path builtProtectedRuntime() {
    return QUENVAR_PROTECTED_RUNTIME;
}

std::filesystem::path builtProtectedRuntimeSignature() {
    return std::string(QUENVAR_PROTECTED_RUNTIME) + ".sig";
}

} // namespace quenvar::test
