/*
 * Checks the bytes that are signed for an identity and the verifier that accepts a signature over
 * them. The first test fixes the layout and lists identities that get no message at all. The
 * second signs one identity, sees it accepted, then changes the identity, the signing key, the
 * signature or the verifier's key and expects a refusal each time.
 */
#include "QuenvarCore/platform/SignedIdentity.h"

#include "QuenvarCore/platform/linux/Ed25519SignedIdentityVerifier.h"
#include "tests/support/TestSigningKey.h"

#include <string>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

const SignedIdentity runtimeIdentity{"org.quenvar.vpn.protected-runtime", "Q9T4LV0XW2",
                                     "0123456789abcdef0123456789abcdef01234567"};

TEST(SignedIdentity, TheSignedBytesJoinDomainIdentifierTeamAndCDHashByNul) {
    // The length is given because a string built from a plain literal would stop at the first NUL:
    // 26 + 1 + 33 + 1 + 10 + 1 + 40 = 112. The CDHash stands in a literal of its own, since digits
    // right after \0 would be read as part of the octal escape.
    EXPECT_EQ(signedIdentityMessage(runtimeIdentity),
              std::string("quenvar-signed-identity-v1\0org.quenvar.vpn.protected-runtime\0Q9T4LV0XW2\0"
                          "0123456789abcdef0123456789abcdef01234567",
                          112));
    // In the first refused row, identifier "org", NUL, "Q9T4LV0XW2" with team "X" would give the
    // same bytes as identifier "org" with team "Q9T4LV0XW2", NUL, "X".
    struct Row {
        const char* name;
        SignedIdentity identity;
    };
    // Each would let two identities share their signed bytes, or is no CDHash.
    const Row refused[] = {
        {"NUL in the identifier", {std::string("org\0Q9T4LV0XW2", 14), "X", runtimeIdentity.cdhash}},
        {"NUL in the team", {"org", std::string("Q9\0T4", 5), runtimeIdentity.cdhash}},
        {"empty identifier", {"", "Q9T4LV0XW2", runtimeIdentity.cdhash}},
        {"empty team", {"org", "", runtimeIdentity.cdhash}},
        {"upper-case CDHash", {"org", "Q9T4LV0XW2", "0123456789ABCDEF0123456789abcdef01234567"}},
        {"39 digits", {"org", "Q9T4LV0XW2", runtimeIdentity.cdhash.substr(1)}},
        {"41 digits", {"org", "Q9T4LV0XW2", runtimeIdentity.cdhash + "0"}},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(signedIdentityMessage(row.identity));
    }
}

TEST(SignedIdentity, OnlyTheMakersSignatureOverTheSameIdentityVerifies) {
    const TestSigningKey maker;
    const TestSigningKey other;
    const Ed25519SignedIdentityVerifier verifier(maker.publicKey());
    const std::string signature = maker.signIdentity(runtimeIdentity);
    EXPECT_TRUE(verifier.verify(runtimeIdentity, signature));

    SignedIdentity otherHash = runtimeIdentity;
    // The last digit was 7, so this is still a well-formed CDHash and the refusal must come from
    // the signature.
    otherHash.cdhash.back() = '8';
    SignedIdentity otherIdentifier = runtimeIdentity;
    otherIdentifier.identifier = "org.quenvar.vpn.helper";
    SignedIdentity otherTeam = runtimeIdentity;
    otherTeam.team = "Q9T4LV0XW3";
    std::string flipped = signature;
    // XOR with 1 changes the byte whatever its value, which a fixed replacement could not promise.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    struct Row {
        const char* name;
        SignedIdentity identity;
        std::string signature;
    };
    const Row rows[] = {
        {"another CDHash", otherHash, signature},
        {"another identifier", otherIdentifier, signature},
        {"another team", otherTeam, signature},
        {"another key", runtimeIdentity, other.signIdentity(runtimeIdentity)},
        {"a changed bit", runtimeIdentity, flipped},
        {"63 bytes", runtimeIdentity, signature.substr(1)},
        {"65 bytes", runtimeIdentity, signature + "x"},
        {"empty", runtimeIdentity, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(verifier.verify(row.identity, row.signature));
    }
    // A key one byte short, or empty, must make verify answer false; an exception from the
    // constructor would fail the test.
    EXPECT_FALSE(Ed25519SignedIdentityVerifier(maker.publicKey().substr(1)).verify(runtimeIdentity, signature));
    EXPECT_FALSE(Ed25519SignedIdentityVerifier("").verify(runtimeIdentity, signature));
}

} // namespace
} // namespace quenvar::test
