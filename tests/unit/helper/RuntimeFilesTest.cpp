/*
 * Exercises RuntimeFiles against a temporary root instead of the real system paths. Opening it
 * must leave a state directory of mode 0700 owned by the given user, or refuse; the two
 * configuration files are then written inside with mode 0600. The refusal tests also look at what
 * a link points to, or at the directory itself, to show that a refused call changed nothing there.
 */
#include "helper/RuntimeFiles.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "tests/support/TempDirectory.h"

#include <functional>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// Relative, because the TempDirectory helpers take names under their root; root.path() gives the
// full path where one is needed.
constexpr std::string_view stateDirectory = "var/lib/QuenvarVPN";

// The expected owner is the user running the test, so directories the test makes itself pass the
// owner check without root.
RuntimeFiles openUnder(const TempDirectory& root) {
    return RuntimeFiles::open(SystemPaths::underRoot(root.root()), ::geteuid());
}

// Both the step and the errno must match, so a call that fails with the right error at the wrong
// step is still caught.
void expectRefused(const std::function<void()>& call, std::string_view operation, int errorNumber) {
    try {
        call();
        ADD_FAILURE() << "accepted";
    } catch (const PrivateFileError& error) {
        EXPECT_EQ(error.operation(), operation);
        EXPECT_EQ(error.errorNumber(), errorNumber);
    }
}

TEST(RuntimeFiles, CreatesAPrivateDirectoryAndPrivateFilesWhateverTheUmask) {
    // Umask 0 would expose a file created with a wide mode, which 077 would hide by clearing the
    // extra bits.
    for (mode_t umask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(umask);
        TempDirectory root(umask);
        const RuntimeFiles files = openUnder(root);
        EXPECT_EQ(root.readMode(stateDirectory), 0700u);
        EXPECT_EQ(root.readOwner(stateDirectory), ::geteuid());

        files.writeRuntimeConfiguration(R"({"inbounds":[]})");
        files.writeSingBoxConfiguration(R"({"log":{}})");
        EXPECT_EQ(files.runtimeConfigurationPath(), root.path("var/lib/QuenvarVPN/runtime.json"));
        EXPECT_EQ(files.singBoxConfigurationPath(), root.path("var/lib/QuenvarVPN/sing-box.json"));
        EXPECT_EQ(root.readFile("var/lib/QuenvarVPN/runtime.json"), R"({"inbounds":[]})");
        EXPECT_EQ(root.readFile("var/lib/QuenvarVPN/sing-box.json"), R"({"log":{}})");
        EXPECT_EQ(root.readMode("var/lib/QuenvarVPN/runtime.json"), 0600u);
        EXPECT_EQ(root.readMode("var/lib/QuenvarVPN/sing-box.json"), 0600u);
        // The exact listing also shows that writing left no temporary file behind.
        EXPECT_EQ(root.list(stateDirectory), (std::vector<std::string>{"runtime.json", "sing-box.json"}));
    }
}

TEST(RuntimeFiles, NarrowsAnExistingDirectoryBeforeWritingIntoIt) {
    // The last mode is too narrow rather than too wide: 0500 denies the owner writing, so opening
    // must add that bit as well as remove others.
    for (mode_t mode : {mode_t(0755), mode_t(0777), mode_t(01777), mode_t(02770), mode_t(0500)}) {
        SCOPED_TRACE(mode);
        TempDirectory root;
        root.makeDirectory(stateDirectory);
        // Written before the chmod, since 0500 would stop an ordinary user from creating it. Its
        // 0644 must not carry over to the new contents.
        root.writeFile("var/lib/QuenvarVPN/runtime.json", "old", 0644);
        root.chmod(stateDirectory, mode);
        const RuntimeFiles files = openUnder(root);
        EXPECT_EQ(root.readMode(stateDirectory), 0700u);

        files.writeRuntimeConfiguration("new");
        EXPECT_EQ(root.readFile("var/lib/QuenvarVPN/runtime.json"), "new");
        EXPECT_EQ(root.readMode("var/lib/QuenvarVPN/runtime.json"), 0600u);
    }
}

TEST(RuntimeFiles, RefusesADirectoryThatIsNotPlainlyTheHelpers) {
    {
        SCOPED_TRACE("a link to another directory");
        TempDirectory root;
        root.makeDirectory("elsewhere", 0755);
        root.plantSymlink(root.path("elsewhere"), stateDirectory);
        expectRefused([&] { openUnder(root); }, "open state directory", ELOOP);
        // Had the link been followed, narrowing would have turned this into 0700.
        EXPECT_EQ(root.readMode("elsewhere"), 0755u);
    }
    {
        SCOPED_TRACE("a dangling link");
        TempDirectory root;
        root.plantSymlink(root.path("missing"), stateDirectory);
        expectRefused([&] { openUnder(root); }, "open state directory", ELOOP);
        // Creating the directory through the link would have made its target appear.
        EXPECT_FALSE(root.exists("missing"));
    }
    {
        SCOPED_TRACE("a regular file");
        TempDirectory root;
        root.writeFile(stateDirectory, "");
        expectRefused([&] { openUnder(root); }, "open state directory", ENOTDIR);
    }
}

TEST(RuntimeFiles, RefusesADirectoryOfAnotherOwnerWithoutTouchingIt) {
    if (!TempDirectory::canChown()) {
        GTEST_SKIP() << "giving the directory to another user needs root";
    }
    TempDirectory root;
    root.makeDirectory(stateDirectory, 0777);
    root.chown(stateDirectory, TempDirectory::nobodyUid, TempDirectory::nobodyGid);
    // Root could narrow this directory despite the foreign owner, so the owner has to be checked
    // before the mode is changed; the 0777 below proves that order.
    expectRefused([&] { openUnder(root); }, "state directory owner", EPERM);
    EXPECT_EQ(root.readMode(stateDirectory), 0777u);
}

TEST(RuntimeFiles, NeverWritesThroughALinkAtTheFileName) {
    TempDirectory root;
    const RuntimeFiles files = openUnder(root);
    root.writeFile("outside.json", "untouched", 0644);
    // Planted after opening, so the directory itself is valid and the refusal comes from the
    // write.
    root.plantSymlink(root.path("outside.json"), "var/lib/QuenvarVPN/sing-box.json");
    expectRefused([&] { files.writeSingBoxConfiguration("secret"); }, "target", ELOOP);
    EXPECT_EQ(root.readFile("outside.json"), "untouched");
    // The link is still in place, and the refused write left no partial file beside it.
    EXPECT_EQ(root.list(stateDirectory), std::vector<std::string>{"sing-box.json"});
}

} // namespace
} // namespace quenvar
