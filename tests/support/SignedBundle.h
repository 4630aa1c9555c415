#pragma once

#include "tests/support/TestSigningKey.h"

#include <filesystem>

namespace quenvar::test {

// Writes signature/manifest and signature/manifest.sig for the bundle as it is now, signed with the key: what the
// build does with the maker's key.
void signBundle(const std::filesystem::path& bundle, const TestSigningKey& key);

} // namespace quenvar::test
