/*
 * Checks makeDirectories against a real file system: the tests build a temporary tree, make the
 * call and read the modes back from disk. The mode of the last component is passed first and the
 * mode of newly made parents second. Together the tests hold three rules: modes do not depend on
 * the umask, what already exists keeps its mode, and a failure arrives as a DirectoryError with
 * the path and errno. Each loop round has a tree of its own, so nothing carries over between rows.
 */
#include "QuenvarCore/platform/Directories.h"

#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

TEST(MakeDirectories, EveryCreatedDirectoryGetsExactlyItsModeWhateverTheUmask) {
    // A plain mkdir clears the umask bits from the mode it is given: under 0277 a parent asked for
    // as 0755 would come out as 0500, and an ordinary user could then make nothing inside it.
    // Under 0777 it would come out as 0.
    for (mode_t umask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277), mode_t(0777)}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << umask);
        TempDirectory dir(umask);
        makeDirectories(dir.path("a/b/c"), 0700, 0755);
        EXPECT_EQ(dir.readMode("a"), 0755u);
        EXPECT_EQ(dir.readMode("a/b"), 0755u);
        EXPECT_EQ(dir.readMode("a/b/c"), 0700u);

        // Once more: nothing to make, nothing changed.
        dir.chmod("a/b/c", 0750);
        makeDirectories(dir.path("a/b/c"), 0700, 0755);
        EXPECT_EQ(dir.readMode("a/b/c"), 0750u);

        // Only the missing part is made; the existing parents keep their modes.
        makeDirectories(dir.path("a/b/c/d/e/"), 0711, 0751);
        // The trailing slash adds no component: e is still the last one and gets 0711, while d
        // counts as a parent and gets 0751.
        EXPECT_EQ(dir.readMode("a/b/c"), 0750u);
        EXPECT_EQ(dir.readMode("a/b/c/d"), 0751u);
        EXPECT_EQ(dir.readMode("a/b/c/d/e"), 0711u);
    }
}

TEST(MakeDirectories, ACreatedDirectoryDropsTheSetGroupIDBitOfItsParent) {
    TempDirectory dir;
    dir.makeDirectory("shared", 0700);
    // On Linux a directory made below a set-group-ID one inherits the bit, so unless it is cleared
    // the new parent would read 02710 instead of 0710.
    dir.chmod("shared", 02770);
    makeDirectories(dir.path("shared/private/inner"), 0700, 0710);
    EXPECT_EQ(dir.readMode("shared"), 02770u);
    EXPECT_EQ(dir.readMode("shared/private"), 0710u);
    EXPECT_EQ(dir.readMode("shared/private/inner"), 0700u);
}

TEST(MakeDirectories, LeavesWhatExistsToTheCallerAndNamesTheDirectoryThatFailed) {
    struct Row {
        const char* name;
        std::function<void(TempDirectory&)> plant;
        std::string directory;
        std::optional<std::pair<std::string, int>> failure; // the path that failed and its errno
        std::function<void(TempDirectory&)> verify = {};
    };
    // The expected path is the one that could not be made, not the obstacle in its way: with x a
    // regular file, the call for x/y/z reports x/y/z rather than x. The 300-letter name exceeds
    // the 255 bytes that common Linux file systems allow, and q below it is never reached.
    const std::vector<Row> rows = {
        {"a regular file as the last component is left", [](TempDirectory& dir) { dir.writeFile("x", "", 0644); }, "x",
         std::nullopt,
         [](TempDirectory& dir) {
             EXPECT_EQ(dir.readMode("x"), 0644u);
         }},
        {"a link as the last component is left, its target untouched",
         [](TempDirectory& dir) {
             dir.makeDirectory("elsewhere", 0755);
             dir.plantSymlink(dir.path("elsewhere"), "x");
         },
         "x", std::nullopt,
         [](TempDirectory& dir) {
             EXPECT_EQ(dir.readMode("elsewhere"), 0755u);
         }},
        {"a dangling link as the last component is left",
         [](TempDirectory& dir) { dir.plantSymlink(dir.path("missing"), "x"); }, "x", std::nullopt,
         [](TempDirectory& dir) {
             EXPECT_FALSE(dir.exists("missing"));
         }},
        {"a link among the parents is followed",
         [](TempDirectory& dir) {
             dir.makeDirectory("elsewhere", 0755);
             dir.plantSymlink(dir.path("elsewhere"), "x");
         },
         "x/y/z", std::nullopt,
         [](TempDirectory& dir) {
             EXPECT_EQ(dir.readMode("elsewhere"), 0755u);
             EXPECT_EQ(dir.readMode("elsewhere/y"), 0750u);
             EXPECT_EQ(dir.readMode("elsewhere/y/z"), 0700u);
         }},
        {"a dangling link among the parents", [](TempDirectory& dir) { dir.plantSymlink(dir.path("missing"), "x"); },
         "x/y", std::pair<std::string, int>{"x/y", ENOENT},
         [](TempDirectory& dir) {
             EXPECT_FALSE(dir.exists("missing"));
         }},
        {"a regular file among the parents", [](TempDirectory& dir) { dir.writeFile("x", ""); }, "x/y/z",
         std::pair<std::string, int>{"x/y/z", ENOTDIR}},
        {"a regular file as the nearest parent", [](TempDirectory& dir) { dir.writeFile("x/y", ""); }, "x/y/z",
         std::pair<std::string, int>{"x/y/z", ENOTDIR}},
        // The parents made before the failure stay, as with mkdir -p.
        {"a name too long for the file system", [](TempDirectory&) {}, "p/" + std::string(300, 'n') + "/q",
         std::pair<std::string, int>{"p/" + std::string(300, 'n'), ENAMETOOLONG},
         [](TempDirectory& dir) {
             EXPECT_EQ(dir.readMode("p"), 0750u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        row.plant(dir);
        try {
            makeDirectories(dir.path(row.directory), 0700, 0750);
            EXPECT_FALSE(row.failure) << "made";
        } catch (const DirectoryError& error) {
            // An ASSERT, because it leaves the test before the empty optional would be read below.
            ASSERT_TRUE(row.failure) << error.what();
            EXPECT_EQ(error.path(), dir.path(row.failure->first));
            EXPECT_EQ(error.errorNumber(), row.failure->second) << error.what();
        }
        if (row.verify) {
            row.verify(dir);
        }
    }
}

TEST(MakeDirectories, AnEmptyPathOrTheCurrentDirectoryMakesNothing) {
    TempDirectory dir;
    EXPECT_NO_THROW(makeDirectories("", 0700, 0700));
    EXPECT_NO_THROW(makeDirectories(".", 0700, 0700));
    EXPECT_NO_THROW(makeDirectories("/", 0700, 0700));
    EXPECT_TRUE(dir.list().empty());
}

} // namespace
} // namespace quenvar
