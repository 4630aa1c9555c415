/*
 * Checks the launcher configuration the product uses: install paths, identifier and team are
 * fixed, while digest and public key come from the caller. The verifier has to accept an identity
 * signed with the matching key and refuse the same identity signed with another. A configuration
 * built without digest or key must not launch.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "tests/support/TestSigningKey.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

TEST(RuntimeLauncherConfiguration, TheProductLooksAtTheFixedPlacesWithTheValuesTheBuildSupplies) {
    const TestSigningKey key;
    const std::string digest(64, 'a');
    const NativeDesktopRuntimeLauncher::Configuration product =
        NativeDesktopRuntimeLauncher::Configuration::product(digest, key.publicKey());
    EXPECT_EQ(product.root, "/");
    EXPECT_EQ(product.executable(), "/usr/local/libexec/org.quenvar.vpn/QuenvarProtectedRuntime");
    EXPECT_EQ(product.signature(), "/usr/local/libexec/org.quenvar.vpn/QuenvarProtectedRuntime.sig");
    EXPECT_EQ(product.checkedDirectories(),
              (std::vector<std::filesystem::path>{"/usr", "/usr/local", "/usr/local/libexec",
                                                  "/usr/local/libexec/org.quenvar.vpn"}));
    EXPECT_EQ(product.identifier, "org.quenvar.vpn.protected-runtime");
    EXPECT_EQ(product.team, "Q9T4LV0XW2");
    EXPECT_EQ(product.expectedDigest, digest);

    // Identifier and team come from the configuration itself, so the two checks below differ in
    // the signing key alone.
    const SignedIdentity identity{product.identifier, product.team, std::string(40, 'b')};
    ASSERT_NE(product.verifier, nullptr);
    EXPECT_TRUE(product.verifier->verify(identity, key.signIdentity(identity))) << "the build's key verifies";
    const TestSigningKey other;
    EXPECT_FALSE(product.verifier->verify(identity, other.signIdentity(identity)));

    // Even without a key there is a verifier to call; it answers false instead of throwing, and
    // launchVerified reports unavailable.
    const auto unsupplied = NativeDesktopRuntimeLauncher::Configuration::product("", "");
    EXPECT_FALSE(unsupplied.verifier->verify(identity, key.signIdentity(identity))) << "no key verifies nothing";
    EXPECT_EQ(outcomeOf([&] { NativeDesktopRuntimeLauncher::launchVerified(unsupplied); }), "unavailable");
}

} // namespace
} // namespace quenvar::test
