// The verified launch on a tmpfs tree: every directory and file check, the digest before the signature, the signed
// identity, a file changed while it is hashed, and the registry's one runtime.
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/e2e/runtime/RuntimeTreeWorld.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using Command = NativeDesktopRuntimeCommand;
// The tests run as root, so files given to this user belong to someone other than the owner the
// launcher accepts.
constexpr uid_t nobody = TempDirectory::nobodyUid;

// chmod sets the exact bits whatever the umask is, and follows a symbolic link to its target. A
// failure throws with errno, so a row whose change did not take effect cannot pass as a refusal.
void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        failTreeCall("chmod " + path.string());
    }
}

// lchown changes the entry itself rather than the target of a link. The same number serves as user
// and group, so the group leaves root together with the owner.
void setOwner(const std::filesystem::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, owner) != 0) {
        failTreeCall("lchown " + path.string());
    }
}

// Works in both directions: a shorter size cuts the file, a longer one adds a hole that reads as
// zeros, so the row of 268'435'457 bytes does not have to write them.
void resize(const std::filesystem::path& path, off_t size) {
    if (::truncate(path.c_str(), size) != 0) {
        failTreeCall("truncate " + path.string());
    }
}

// Moves `path` aside within its directory and leaves a symbolic link to it in its place.
void replaceWithLink(const std::filesystem::path& path) {
    // The link holds just the file name, so it resolves within the same directory: `x` becomes a
    // link to `x.real`. The file behind it keeps its inode, owner, mode and bytes, which leaves
    // the link as the one thing to refuse.
    const std::filesystem::path real = path.string() + ".real";
    std::filesystem::rename(path, real);
    std::filesystem::create_symlink(real.filename(), path);
}

// Each row gets a freshly built tree, applies one change and tries one launch. The outcome, the
// number of signature checks and the registry must then agree with the row, which shows both that
// a launch was refused and on which side of the signature check it stopped.
TEST_F(RuntimeTreeTest, EveryCheckOfTheTreeAndTheFilesHolds) {
    using Configuration = Launcher::Configuration;
    struct Row {
        const char* name;
        // Gets the fixture to alter the tree and the row's own copy of the configuration to alter
        // what the launcher expects. It runs after both are complete, so it starts from a state
        // that would launch.
        std::function<void(RuntimeTreeTest&, Configuration&)> change;
        bool launches;
        // Zero on a refused row means that an earlier check stopped the launch; one means that the
        // verifier was reached and the launch still failed.
        int signatureChecks; // how often the signature was looked at
    };
    // Builds the change that gives one of the checked directories to nobody. The level counts from
    // the top of the tree, 0 for /usr down to 3 for the helper-tools directory, and `at` throws if
    // there is no such level.
    const auto directory = [](std::size_t level) {
        return [level](RuntimeTreeTest& t, Configuration&) {
            setOwner(t.configuration().checkedDirectories().at(level), nobody);
        };
    };
    const Row rows[] = {
        {"the signed stand-in", [](RuntimeTreeTest&, Configuration&) {}, true, 1},
        {"mode 0500", [](RuntimeTreeTest& t, Configuration&) { setMode(t.runtime(), 0500); }, true, 1},
        {"an executable that is a symbolic link",
         [](RuntimeTreeTest& t, Configuration&) { replaceWithLink(t.runtime()); }, false, 0},
        {"mode 0775", [](RuntimeTreeTest& t, Configuration&) { setMode(t.runtime(), 0775); }, false, 0},
        {"mode 0757", [](RuntimeTreeTest& t, Configuration&) { setMode(t.runtime(), 0757); }, false, 0},
        {"mode 0600", [](RuntimeTreeTest& t, Configuration&) { setMode(t.runtime(), 0600); }, false, 0},
        {"owned by nobody", [](RuntimeTreeTest& t, Configuration&) { setOwner(t.runtime(), nobody); }, false, 0},
        {"a second hard link",
         [](RuntimeTreeTest& t, Configuration&) {
             // The copy lies in the same tmpfs, as a hard link cannot cross file systems. The
             // runtime keeps its bytes, owner and mode; its link count alone goes from 1 to 2.
             std::filesystem::create_hard_link(t.runtime(), t.root_ / "usr" / "copy");
         },
         false, 0},
        {"/usr owned by nobody", directory(0), false, 0},
        {"/usr/local owned by nobody", directory(1), false, 0},
        {"/usr/local/libexec owned by nobody", directory(2), false, 0},
        {"the helper-tools directory owned by nobody", directory(3), false, 0},
        {"a group-writable /usr/local",
         [](RuntimeTreeTest& t, Configuration&) { setMode(t.configuration().checkedDirectories().at(1), 0775); }, false,
         0},
        {"a sticky, world-writable /usr/local/libexec",
         [](RuntimeTreeTest& t, Configuration&) { setMode(t.configuration().checkedDirectories().at(2), 01777); },
         false, 0},
        {"/usr/local/libexec a symbolic link to a good directory",
         [](RuntimeTreeTest& t, Configuration&) { replaceWithLink(t.configuration().checkedDirectories().at(2)); },
         false, 0},
        {"an empty file", [](RuntimeTreeTest& t, Configuration&) { resize(t.runtime(), 0); }, false, 0},
        {"256 MiB and one byte", [](RuntimeTreeTest& t, Configuration&) { resize(t.runtime(), 268'435'457); }, false,
         0},
        {"bytes other than the released build",
         [](RuntimeTreeTest&, Configuration& c) { c.expectedDigest = Launcher::hexDigest(sha256Digest("other")); },
         false, 0},
        {"the digest in upper case",
         [](RuntimeTreeTest&, Configuration& c) {
             // The value of the digest stays the same and only its spelling changes, so this row
             // holds the launcher to an exact comparison of the text. The cast is needed because
             // toupper is undefined for negative char values.
             for (char& ch : c.expectedDigest) {
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
         },
         false, 0},
        {"no digest configured", [](RuntimeTreeTest&, Configuration& c) { c.expectedDigest.clear(); }, false, 0},
        {"a signature over another CDHash",
         [](RuntimeTreeTest& t, Configuration&) {
             // The signature is genuine and made with the right key, but over 40 hex digits that
             // are not the runtime's own. The file's digest still matches, so the launch gets as
             // far as the verifier.
             writeTreeFile(t.signature(), t.key_.signIdentity(t.identity(std::string(40, '0'))), 0644);
         },
         false, 1},
        {"a signature for another identifier",
         [](RuntimeTreeTest& t, Configuration&) {
             // Starts from the identity that would pass and alters one field, so the CDHash and
             // the team cannot be the reason for the refusal.
             SignedIdentity other = t.identity(t.cdhash());
             other.identifier = "org.quenvar.vpn.helper";
             writeTreeFile(t.signature(), t.key_.signIdentity(other), 0644);
         },
         false, 1},
        {"a signature for another team",
         [](RuntimeTreeTest& t, Configuration&) {
             SignedIdentity other = t.identity(t.cdhash());
             other.team = "Q9T4LV0XW3";
             writeTreeFile(t.signature(), t.key_.signIdentity(other), 0644);
         },
         false, 1},
        {"a signature by another key",
         [](RuntimeTreeTest& t, Configuration&) {
             // The identity is the correct one and the temporary key is not the one whose public
             // half the verifier holds.
             writeTreeFile(t.signature(), TestSigningKey().signIdentity(t.identity(t.cdhash())), 0644);
         },
         false, 1},
        {"no signature", [](RuntimeTreeTest& t, Configuration&) { std::filesystem::remove(t.signature()); }, false, 0},
        {"a signature of 65 bytes",
         [](RuntimeTreeTest& t, Configuration&) {
             // An Ed25519 signature has 64 bytes. The first 64 here are still the valid ones, so a
             // launcher that read just those would accept; the count of 0 shows that the length is
             // judged before the verifier is asked.
             writeTreeFile(t.signature(), readTreeFile(t.signature()) + "x", 0644);
         },
         false, 0},
        {"a signature that is a symbolic link",
         [](RuntimeTreeTest& t, Configuration&) { replaceWithLink(t.signature()); }, false, 0},
        {"a group-writable signature", [](RuntimeTreeTest& t, Configuration&) { setMode(t.signature(), 0664); }, false,
         0},
        {"a signature owned by nobody", [](RuntimeTreeTest& t, Configuration&) { setOwner(t.signature(), nobody); },
         false, 0},
        {"a signature with a second link",
         [](RuntimeTreeTest& t, Configuration&) {
             std::filesystem::create_hard_link(t.signature(), t.root_ / "usr" / "signature");
         },
         false, 0},
        {"a signature that is a directory",
         [](RuntimeTreeTest& t, Configuration&) {
             // The file has to go first, because a directory cannot be created over it.
             std::filesystem::remove(t.signature());
             std::filesystem::create_directory(t.signature());
         },
         false, 0},
        {"a file that grows while it is hashed",
         [](RuntimeTreeTest& t, Configuration& c) {
             // The hook runs inside the launch, while the file is being hashed. Its test for
             // exactly one read's worth makes the append happen once, with the hashing under way;
             // a runtime shorter than that would not trigger it, and the row would fail by
             // launching.
             c.afterHashRead = [path = t.runtime()](std::uint64_t hashed) {
                 if (hashed == Launcher::hashReadBytes) {
                     std::ofstream(path, std::ios::binary | std::ios::app) << "more";
                 }
             };
         },
         false, 0},
        // Bytes already hashed are written again, with the same values: the digest still matches, only the file's
        // change times tell.
        {"a file rewritten while it is hashed",
         [](RuntimeTreeTest& t, Configuration& c) {
             c.afterHashRead = [path = t.runtime()](std::uint64_t hashed) {
                 if (hashed == Launcher::hashReadBytes) {
                     const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                     char first = 0;
                     if (fd < 0 || ::pread(fd, &first, 1, 0) != 1 || ::pwrite(fd, &first, 1, 0) != 1) {
                         failTreeCall("rewrite " + path.string());
                     }
                     ::close(fd);
                 }
             };
         },
         false, 0},
    };
    inWorld([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Comes first in the row: it wipes what the previous row broke and sets the signature
            // count back to 0. The scenario has to follow it, or it would be wiped too.
            buildTree();
            writeStandInScenario(runtime(), {{"operations", {{"running", {{"payload", "1"}}}}}});
            // Taken after buildTree, which computes the digest that the configuration carries. It
            // is a copy, so a row's changes to it end with the row.
            Configuration c = configuration();
            row.change(*this, c);
            std::shared_ptr<NativeDesktopRuntimeChild> child;
            EXPECT_EQ(outcomeOf([&] { child = Launcher::launchVerified(c); }), row.launches ? "passes" : "unavailable");
            EXPECT_EQ(verifier_->calls.load(), row.signatureChecks);
            // A refused launch must leave nothing behind in the registry, and a successful one
            // must leave its child there.
            EXPECT_EQ(Registry::hasRetained(), row.launches);
            if (child) {
                // Asks the running process itself, so the row proves more than the return of an
                // object: the "1" is the payload scripted above.
                EXPECT_EQ(child->exchange(Command::running, "", 2000), "1") << "the stand-in answers";
                // The child must be gone before the next row, since a healthy retained child makes
                // the next launch fail with "unavailable", the same outcome as a broken tree.
                EXPECT_TRUE(child->retire(250, 750));
            }
        }
    });
}

// The registry holds one runtime at a time. A second launch is refused while the first child is
// healthy, but once that child is cancelled the launch retires it and takes its place.
TEST_F(RuntimeTreeTest, AHealthyRetainedChildRefusesTheLaunchAndAClosingOneIsRetiredFirst) {
    inWorld([&] {
        buildTree();
        const auto first = Launcher::launchVerified(configuration());
        EXPECT_EQ(outcomeOf([&] { Launcher::launchVerified(configuration()); }), "unavailable");
        EXPECT_FALSE(first->isClosing()) << "the refused launch left the healthy child alone";

        // Cancelling does not by itself free the place in the registry for this test; the next
        // launch is what has to deal with the closing child.
        first->cancel();
        const auto second = Launcher::launchVerified(configuration());
        // Nothing in the test retired the first child, so its being joined shows that the launch
        // did so before it returned.
        EXPECT_TRUE(first->isJoined());
        EXPECT_NE(first, second);
        // The second child is left retained on purpose of the check; TearDown retires it and fails
        // the test if that does not work.
        EXPECT_TRUE(Registry::hasRetained());
    });
}

} // namespace
} // namespace quenvar::test
