#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quenvar {

// Looks an interface key up in the current language table. Until the application installs its tables, and for
// any key a table lacks, the key itself comes back.
std::string localized(std::string_view key);

using LocalizedLookup = std::function<std::string(std::string_view key)>;

// Replaces the process-wide lookup; an empty function restores the default (the key itself). Thread-safe: a
// lookup running on another thread finishes with the lookup it started with.
void setLocalizedLookup(LocalizedLookup lookup);

} // namespace quenvar
