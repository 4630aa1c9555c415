#pragma once

#include <filesystem>

namespace quenvar::test {

// The temporary home of the UI tests' process (HOME and XDG_* point under it), made by main before Qt starts.
const std::filesystem::path& uiTestHome();

} // namespace quenvar::test
