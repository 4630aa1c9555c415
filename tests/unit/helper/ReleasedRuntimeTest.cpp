#include "helper/ReleasedRuntime.h"

#include "QuenvarCore/platform/CodeIdentity.h"
#include "tests/support/BuiltRuntime.h"
#include "tests/support/TestSigningKey.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the build compiled into the helper is the runtime it linked, and the signature it wrote beside it verifies
// with the compiled key: the launcher accepts exactly the built files.
TEST(ReleasedRuntime, TheHelpersDigestAndKeyAreThoseOfTheBuiltAndSignedRuntime) {
    const std::string runtime = bytesOf(builtProtectedRuntime());
    ASSERT_FALSE(runtime.empty());
    const std::string digest = sha256Digest(runtime);
    EXPECT_EQ(releasedRuntimeDigest(), NativeDesktopRuntimeLauncher::hexDigest(digest));

    const NativeDesktopRuntimeLauncher::Configuration released = releasedRuntimeConfiguration();
    EXPECT_EQ(released.expectedDigest, releasedRuntimeDigest());
    const SignedIdentity identity{released.identifier, released.team, cdhashHexString(digest.substr(0, 20))};
    const std::string signature = bytesOf(builtProtectedRuntimeSignature());
    EXPECT_EQ(signature.size(), signedIdentitySignatureBytes);
    EXPECT_TRUE(released.verifier->verify(identity, signature));

    const SignedIdentity otherBytes{released.identifier, released.team, std::string(40, '0')};
    EXPECT_FALSE(released.verifier->verify(otherBytes, signature));
}

} // namespace
} // namespace quenvar::test
