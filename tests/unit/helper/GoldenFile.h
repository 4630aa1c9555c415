#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Reviewed documents under golden/ beside this file. Set QUENVAR_UPDATE_GOLDEN=1 to write what the code produces
// now, then review the change like any other.
namespace quenvar::test {

inline std::filesystem::path goldenPath(std::string_view name) {
    return std::filesystem::path(QUENVAR_TEST_SOURCE_DIR) / "unit" / "helper" / "golden" / name;
}

// Compares parsed JSON, so that formatting and key order do not matter; a failure shows the JSON patch that turns
// the golden document into the actual one.
inline void expectMatchesGolden(std::string_view actualBytes, std::string_view name) {
    SCOPED_TRACE(std::string(name));
    const nlohmann::json actual = nlohmann::json::parse(actualBytes);
    const std::filesystem::path path = goldenPath(name);
    if (const char* update = std::getenv("QUENVAR_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        std::ofstream(path) << actual.dump(2) << '\n';
        return;
    }
    std::ifstream file(path);
    ASSERT_TRUE(file) << "missing golden file " << path << " (QUENVAR_UPDATE_GOLDEN=1 writes it)";
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json expected = nlohmann::json::parse(text.str());
    EXPECT_TRUE(expected == actual) << "differs from " << path << "; patch from golden to actual:\n"
                                    << nlohmann::json::diff(expected, actual).dump(2);
}

} // namespace quenvar::test
