// The UI tests run in one QApplication on the offscreen platform with the software renderer and the Basic style, in
// a home of their own (HOME and every XDG directory temporary), with the C locale's system texts.
#include "tests/ui/UiTestEnvironment.h"

#include <QApplication>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

std::filesystem::path makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-ui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

std::filesystem::path& home() {
    static std::filesystem::path path;
    return path;
}

void setUpEnvironment() {
    home() = makeHome();
    const auto set = [](const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    };
    set("HOME", home());
    set("XDG_CONFIG_HOME", home() / "config");
    set("XDG_DATA_HOME", home() / "data");
    set("XDG_CACHE_HOME", home() / "cache");
    set("XDG_RUNTIME_DIR", home() / "runtime");
    std::filesystem::permissions(home() / "runtime", std::filesystem::perms::owner_all);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    ::setenv("LC_ALL", "C", 1);
}

} // namespace

const std::filesystem::path& uiTestHome() {
    return home();
}

} // namespace quenvar::test

int main(int argc, char** argv) {
    quenvar::test::setUpEnvironment();
    int status = 0;
    {
        QApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(quenvar::test::uiTestHome(), ignored);
    return status;
}
