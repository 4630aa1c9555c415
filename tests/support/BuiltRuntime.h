#pragma once

#include <filesystem>

namespace quenvar::test {

// The protected runtime this build made and signed, as the installation takes them: the executable and
// QuenvarProtectedRuntime.sig beside it.
std::filesystem::path builtProtectedRuntime();
std::filesystem::path builtProtectedRuntimeSignature();

} // namespace quenvar::test
