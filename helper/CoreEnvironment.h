#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// A core's environment as "NAME=value" entries.
using CoreEnvironment = std::vector<std::string>;

// The helper's own environment, read once from the process (the helper passes it to the cores it starts).
CoreEnvironment helperProcessEnvironment();

// `environment` with `name` set to `value`: an earlier entry of that name is replaced where it stood (duplicates
// dropped), otherwise the entry is appended.
CoreEnvironment environmentWith(CoreEnvironment environment, std::string_view name, std::string_view value);

} // namespace quenvar
