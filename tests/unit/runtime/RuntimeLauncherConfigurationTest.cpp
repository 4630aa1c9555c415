#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

TEST(RuntimeLauncherConfiguration, TheProductVerifiesNothingUntilTheBuildSuppliesItsValues) {
    const NativeDesktopRuntimeLauncher::Configuration product = NativeDesktopRuntimeLauncher::Configuration::product();
    EXPECT_EQ(product.executable(), "/usr/local/libexec/org.quenvar.vpn/QuenvarProtectedRuntime");
    EXPECT_EQ(product.signature(), "/usr/local/libexec/org.quenvar.vpn/QuenvarProtectedRuntime.sig");
    EXPECT_EQ(product.checkedDirectories(),
              (std::vector<std::filesystem::path>{"/usr", "/usr/local", "/usr/local/libexec",
                                                  "/usr/local/libexec/org.quenvar.vpn"}));
    EXPECT_EQ(product.identifier, "org.quenvar.vpn.protected-runtime");
    EXPECT_EQ(product.team, "Q9T4LV0XW2");
    EXPECT_EQ(outcomeOf([&] { NativeDesktopRuntimeLauncher::launchVerified(product); }), "unavailable");
}

} // namespace
} // namespace quenvar::test
