// The bundle's signed manifest: the form the build writes and the check the application makes before it installs.
#include "QuenvarCore/platform/linux/BundleManifest.h"

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/SHA256.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TempDirectory.h"

#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;
using test::TestSigningKey;

// The literal is split because a hex escape takes every hex digit that follows: in one piece, the
// E of ELF would be read as part of \x7f.
constexpr std::string_view program = "\x7f"
                                     "ELF the application";

// Holds a bundle that passes the check, together with the key that signed it. Tests alter the
// files or sign again, then ask problem() for the verdict.
class BundleManifestTest : public ::testing::Test {
protected:
    BundleManifestTest() { makeSignedBundle(); }

    // A small bundle of the real layout, signed as the build signs it.
    void makeSignedBundle() {
        // Clears what an earlier row left behind, such as an extra file or a FIFO, which would
        // otherwise fail the next check.
        std::filesystem::remove_all(bundle());
        directory_.writeFile("bundle/QuenvarVPN", program, 0755);
        directory_.writeFile("bundle/Info.plist", "<plist/>", 0644);
        directory_.writeFile("bundle/resources/install-helper.sh", "echo install", 0644);
        directory_.writeFile("bundle/helper/QuenvarVPNHelper", "helper", 0755);
        // Signing comes last because the manifest holds the digests of the files written above.
        test::signBundle(bundle(), key_);
    }

    std::filesystem::path bundle() const { return directory_.path("bundle"); }

    // nullopt means the bundle passed. The verifier always holds the public key of key_, so a
    // bundle signed by another key fails. `executable` stands for the bytes of the running program
    // and defaults to those in the bundle.
    std::optional<std::string> problem(std::string_view executable = program) const {
        return bundleManifestProblem(bundle(), Ed25519SignedIdentityVerifier(key_.publicKey()), bundleIdentifier,
                                     bundleTeam, executable);
    }

    TempDirectory directory_;
    TestSigningKey key_;
};

TEST_F(BundleManifestTest, ListsEveryRegularFileSortedInSha256sumFormAfterIdentifierAndTeam) {
    const std::string manifest = makeBundleManifest(bundle(), bundleIdentifier, bundleTeam);
    // The order is by byte value, so the capitals of Info.plist and QuenvarVPN come before helper
    // and resources. The bundle is already signed at this point, yet nothing under signature/ is
    // listed: a manifest cannot contain its own digest.
    EXPECT_EQ(manifest, "identifier org.quenvar.vpn.macos\nteam Q9T4LV0XW2\n" + sha256Hex("<plist/>") +
                            "  Info.plist\n" + sha256Hex(program) + "  QuenvarVPN\n" + sha256Hex("helper") +
                            "  helper/QuenvarVPNHelper\n" + sha256Hex("echo install") +
                            "  resources/install-helper.sh\n");
    EXPECT_EQ(problem(), std::nullopt);
}

TEST_F(BundleManifestTest, EveryChangeAfterSigningAndAnotherProgramFailTheCheck) {
    struct Case {
        const char* name;
        std::function<void(TempDirectory&)> change;
        // Rows that only change files keep the matching program, so the file change alone must
        // cause the failure.
        std::string executable = std::string(program);
    };
    const std::vector<Case> cases = {
        {"one byte changed",
         [](TempDirectory& d) {
             // Same length as "echo install", 12 bytes, so comparing sizes would not notice it;
             // the digest does.
             d.writeFile("bundle/resources/install-helper.sh", "echo instalm");
         }},
        {"an extra file",
         [](TempDirectory& d) {
             d.writeFile("bundle/helper/xray", "core");
         }},
        {"a missing file",
         [](TempDirectory& d) {
             std::filesystem::remove(d.path("bundle/Info.plist"));
         }},
        {"a link in place of a file",
         [](TempDirectory& d) {
             std::filesystem::remove(d.path("bundle/Info.plist"));
             // The name listed in the manifest still exists, but as a link.
             d.plantSymlink("/etc/hostname", "bundle/Info.plist");
         }},
        {"a FIFO",
         [](TempDirectory& d) {
             ::mkfifo(d.path("bundle/helper/pipe").c_str(), 0600);
         }},
        {"no manifest",
         [](TempDirectory& d) {
             std::filesystem::remove(d.path("bundle/signature/manifest"));
         }},
        {"no signature",
         [](TempDirectory& d) {
             std::filesystem::remove(d.path("bundle/signature/manifest.sig"));
         }},
        {"a signature by another key",
         [](TempDirectory& d) {
             const TestSigningKey other;
             // The whole bundle is signed anew, so manifest and signature agree with each other
             // and only the key is wrong.
             test::signBundle(d.path("bundle"), other);
         }},
        {"a running program that is not the bundle's", [](TempDirectory&) {},
         "\x7f"
         "ELF another program"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        makeSignedBundle();
        // The untouched bundle must pass first; otherwise the failure expected below could have
        // another cause than the row's change.
        ASSERT_EQ(problem(), std::nullopt);
        row.change(directory_);
        EXPECT_NE(problem(row.executable), std::nullopt);
    }
}

TEST_F(BundleManifestTest, AnotherIdentifierOrTeamInASignedManifestFails) {
    for (const auto& [identifier, team] :
         {std::pair{"org.quenvar.other", "Q9T4LV0XW2"}, std::pair{"org.quenvar.vpn.macos", "AAAAAAAAAA"}}) {
        // The digests are right and the signature below is made with the right key, so only the
        // identity lines can fail. The first pair changes the identifier alone, the second the
        // team alone.
        const std::string manifest = makeBundleManifest(bundle(), identifier, team);
        directory_.writeFile("bundle/signature/manifest", manifest);
        directory_.writeFile("bundle/signature/manifest.sig", key_.sign(manifest));
        EXPECT_NE(problem(), std::nullopt) << identifier << " " << team;
    }
}

TEST(BundleManifestPathTest, OnlyPlainRelativePathsOfTheAllowedBytes) {
    for (const char* path : {"QuenvarVPN", "resources/languages/ru.json", "a+b_c-d.e/F9"}) {
        EXPECT_TRUE(isBundleManifestPath(path)) << path;
    }
    // Covers empty, absolute and dotted paths, empty components as in "a//b" and "a/", and bytes
    // outside the allowed set: space, backslash, newline and non-ASCII.
    for (const char* path : {"", "/etc/passwd", "a/../b", "..", "./a", "a//b", "a/", "a b", "a\\b", "a\nb", "é"}) {
        EXPECT_FALSE(isBundleManifestPath(path)) << path;
    }
}

TEST(BundleManifestMakeTest, RefusesWhatTheBootstrapWouldRefuse) {
    for (const char* odd : {"link", "space name", "fifo"}) {
        // Each bundle is new and holds one good file and one odd entry, so the error can only come
        // from that entry.
        TempDirectory directory;
        directory.writeFile("bundle/QuenvarVPN", "x", 0755);
        const std::string kind = odd;
        if (kind == "link") {
            // The link points at a regular file inside the bundle, so it is refused for being a
            // link, whatever it leads to.
            directory.plantSymlink("QuenvarVPN", "bundle/alias");
        } else if (kind == "fifo") {
            ::mkfifo(directory.path("bundle/pipe").c_str(), 0600);
        } else {
            directory.writeFile("bundle/space name", "x");
        }
        EXPECT_THROW(makeBundleManifest(directory.path("bundle"), bundleIdentifier, bundleTeam), Error) << odd;
    }
}

} // namespace
} // namespace quenvar
