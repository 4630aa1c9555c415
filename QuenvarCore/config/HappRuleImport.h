#pragma once

#include "QuenvarCore/config/AppRoutingMode.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quenvar {

// The per-application rules of the outside client Happ, read from its preferences file.
struct HappRuleImport {
    // Exact absolute executable paths in file order, without duplicates, at most 128.
    std::vector<std::string> paths;
    AppRoutingMode mode = AppRoutingMode::all;

    // Reads <home>/Library/Preferences/com.happ.plist of the current user. Nothing is written. Throws a
    // ClientError message with the localized text of the failing rule's key, or the SystemError of a failed read.
    static HappRuleImport load();
    static HappRuleImport load(const std::filesystem::path& home);

    static std::filesystem::path preferencesFile(const std::filesystem::path& home);

    bool operator==(const HappRuleImport&) const = default;
};

} // namespace quenvar
