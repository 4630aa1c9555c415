/*
 * Exercises atomic private-file writing, temporary naming and private directory opening against
 * real files in throwaway directories. Each write test sets up a starting state, calls the writer,
 * then checks content, mode and the directory's full listing, so a leftover temporary file shows
 * up as an extra entry. Refusals go through one helper that compares both the failing step and the
 * errno. Where a failure needs the process's own limits changed, a scope object changes them and
 * puts them back.
 */
#include "QuenvarCore/platform/PrivateFile.h"

#include "QuenvarCore/base/UUID.h"
#include "tests/support/TempDirectory.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// The operation names the step that failed, so the same errno from two different steps cannot be
// mistaken for one another. An exception of another type is not caught here and fails the test by
// itself.
void expectPrivateFileError(const std::function<void()>& action, std::string_view operation, int errorNumber) {
    try {
        action();
        ADD_FAILURE() << "expected PrivateFileError " << operation << ", nothing was thrown";
    } catch (const PrivateFileError& error) {
        EXPECT_EQ(error.operation(), operation);
        EXPECT_EQ(error.errorNumber(), errorNumber) << error.what();
    }
}

TEST(PrivateFile, TemporaryNameIsPrefixAndFreshUpperCaseUUID) {
    const std::string first = privateTemporaryName();
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // check. It must be fatal: substr(13) below throws on a shorter string. The prefix has 13
    // characters, and ".journal-" further down has 9.
    ASSERT_EQ(first.rfind(".credentials-", 0), 0u) << first;
    EXPECT_TRUE(isCanonicalUUID(std::string_view(first).substr(13), UUIDLetters::upperCase)) << first;
    EXPECT_NE(first, privateTemporaryName());
    const std::string other = privateTemporaryName(".journal-");
    ASSERT_EQ(other.rfind(".journal-", 0), 0u) << other;
    EXPECT_TRUE(isCanonicalUUID(std::string_view(other).substr(9), UUIDLetters::upperCase)) << other;
}

TEST(PrivateFile, ModeIs0600WhateverTheUmaskAndTheDirectoryKeepsItsMode) {
    // A mode passed at creation is reduced by the umask: 0600 becomes 0400 under 0277 and 0000
    // under 0777. Getting 0600 in every round therefore needs the mode to be set explicitly, not
    // just requested when the file is created.
    for (mode_t umask : {0000, 0022, 0077, 0277, 0777}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << umask);
        TempDirectory dir;
        dir.makeDirectory("export", 0755);
        dir.setUmask(umask);
        writePrivateFileAtomically(dir.path("export/report.txt"), "report");
        EXPECT_EQ(dir.readMode("export/report.txt"), 0600u);
        EXPECT_EQ(dir.readMode("export"), 0755u);
        EXPECT_EQ(dir.readFile("export/report.txt"), "report");
        EXPECT_EQ(dir.list("export"), std::vector<std::string>{"report.txt"});
    }
}

TEST(PrivateFile, ReplacesByRenameSoOldLinksAndReadersKeepTheOldContent) {
    TempDirectory dir;
    dir.writeFile("target", "old content", 0644);
    // The second name shares the old file's inode. Writing in place would change what both names
    // show, while a rename only moves "target" to a new inode.
    dir.plantHardLink("target", "old-link");
    // Opened before the write, so this descriptor holds on to the old inode even after the name
    // points elsewhere.
    const int reader = ::open(dir.path("target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    writePrivateFileAtomically(dir.path("target"), "new");

    EXPECT_EQ(dir.readFile("target"), "new");
    EXPECT_EQ(dir.readMode("target"), 0600u);
    EXPECT_EQ(dir.readFile("old-link"), "old content");
    // The buffer is zeroed and larger than the 11 bytes expected, so it stays terminated for the
    // string comparison.
    char buffer[32] = {};
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 11);
    EXPECT_STREQ(buffer, "old content");
    ::close(reader);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"old-link", "target"}));
}

TEST(PrivateFile, SymbolicLinksAreRefusedNotFollowed) {
    TempDirectory dir;
    dir.writeFile("real/target", "untouched", 0644);
    dir.plantSymlink("real/target", "link");
    dir.plantSymlink("real", "linked-directory");

    // The link is the last path component here, and the error comes from the check of the target.
    // In the next case the link is the parent directory, so opening that directory already fails.
    expectPrivateFileError([&] { writePrivateFileAtomically(dir.path("link"), "new"); }, "target", ELOOP);
    // Linux reports a symbolic link opened with O_DIRECTORY|O_NOFOLLOW as ENOTDIR.
    expectPrivateFileError([&] { writePrivateFileAtomically(dir.path("linked-directory/target"), "new"); },
                           "open directory", ENOTDIR);

    EXPECT_EQ(dir.readFile("real/target"), "untouched");
    EXPECT_EQ(dir.readMode("real/target"), 0644u);
    // read_symlink returns the stored text without following it, which proves that the link itself
    // was not replaced by a new file.
    EXPECT_EQ(std::filesystem::read_symlink(dir.path("link")), "real/target");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"link", "linked-directory", "real"}));
    EXPECT_EQ(dir.list("real"), std::vector<std::string>{"target"});
}

// Caps the size of files this process may write, so that a write fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // Both settings belong to the whole process, so keep the scope as short as possible: other
    // threads and any other file being written are limited too.
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignored before the limit drops, since the default action of SIGXFSZ ends the process.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit changes. The hard limit keeps its value, so the destructor can raise
        // the soft one again without privileges.
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse order: the limit goes back first, so the signal is still ignored for as
    // long as the low limit holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int);
};

TEST(PrivateFile, AFailedWriteRemovesItsTemporaryAndKeepsTheOldFile) {
    // One row is a starting state, a write that must fail, the step and errno it must report, and
    // the exact directory entries left afterwards.
    struct FailureCase {
        const char* name;
        std::function<void(TempDirectory&)> plant;
        std::function<void(TempDirectory&)> write;
        const char* operation;
        int errorNumber;
        std::vector<std::string> entriesAfter;
    };
    const FailureCase cases[] = {
        {"write stops at the file size limit",
         [](TempDirectory& dir) { dir.writeFile("target", "old"); },
         [](TempDirectory& dir) {
             // Of the 8192 bytes only 4096 fit, so a write can come back short and the attempt to
             // continue gets EFBIG. The limit ends with this lambda, before the checks read the
             // files.
             FileSizeLimit limit(4096);
             writePrivateFileAtomically(dir.path("target"), std::string(8192, 'x'));
         },
         "write temporary file",
         EFBIG,
         {"target"}},
        {"rename over a directory",
         [](TempDirectory& dir) { dir.makeDirectory("target"); },
         [](TempDirectory& dir) { writePrivateFileAtomically(dir.path("target"), "new"); },
         "rename temporary file",
         EISDIR,
         {"target"}},
        {"missing directory",
         [](TempDirectory&) {},
         [](TempDirectory& dir) { writePrivateFileAtomically(dir.path("missing/target"), "new"); },
         "open directory",
         ENOENT,
         {}},
    };
    for (const FailureCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        row.plant(dir);
        expectPrivateFileError([&] { row.write(dir); }, row.operation, row.errorNumber);
        EXPECT_EQ(dir.list(), row.entriesAfter);
        // True only for the first row. In the second "target" is a directory, and in the third it
        // does not exist.
        if (std::filesystem::is_regular_file(dir.path("target"))) {
            EXPECT_EQ(dir.readFile("target"), "old");
        }
    }
}

TEST(PrivateFile, ConcurrentWritersOfOneTargetDoNotCollide) {
    TempDirectory dir;
    std::atomic<int> failures = 0;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // The writer number is captured by value because the loop variable changes while the
        // thread runs. The directory and the counter are captured by reference and outlive the
        // threads, which are joined below.
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 20; ++round) {
                try {
                    writePrivateFileAtomically(dir.path("target"), "writer " + std::to_string(writer));
                } catch (const PrivateFileError&) {
                    // Counted here and checked after the join. The counter is atomic because four
                    // threads may add to it.
                    ++failures;
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Whichever rename came last wins, so the test accepts the text of any writer.
    EXPECT_EQ(dir.readFile("target").rfind("writer ", 0), 0u);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"target"});
}

// Made 0700 whatever the umask, an existing one narrowed; a link, a file and another owner's directory refused
// without being touched.
TEST(OwnedPrivateDirectory, IsMadeOrNarrowedToTheOwnersAloneAndRefusesAnythingElse) {
    // The last argument is the mode for a parent that has to be made, as the 0755 check on "state"
    // shows. The directory itself gets 0700.
    const auto open = [](const TempDirectory& root) {
        return openOwnedPrivateDirectory(root.path("state/own"), ::geteuid(), 0755);
    };
    // Under 077 a parent requested with 0755 would come out as 0700, so this round shows that the
    // umask does not decide the parent's mode either.
    for (mode_t umask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(umask);
        TempDirectory root(umask);
        EXPECT_TRUE(open(root));
        EXPECT_EQ(root.readMode("state"), 0755u);
        EXPECT_EQ(root.readMode("state/own"), 0700u);
    }
    {
        TempDirectory root;
        root.makeDirectory("state/own", 0777);
        EXPECT_TRUE(open(root));
        EXPECT_EQ(root.readMode("state/own"), 0700u);
    }
    {
        TempDirectory root;
        root.makeDirectory("elsewhere", 0755);
        root.makeDirectory("state", 0755);
        root.plantSymlink(root.path("elsewhere"), "state/own");
        // A link at the final name gives ELOOP and a regular file, below, gives ENOTDIR, so
        // callers can tell the two apart.
        expectPrivateFileError([&] { open(root); }, "open directory", ELOOP);
        EXPECT_EQ(root.readMode("elsewhere"), 0755u);
    }
    {
        TempDirectory root;
        root.writeFile("state/own", "");
        expectPrivateFileError([&] { open(root); }, "open directory", ENOTDIR);
    }
    // Giving a directory to another user needs privileges; without them this case is skipped.
    if (TempDirectory::canChown()) {
        TempDirectory root;
        root.makeDirectory("state/own", 0777);
        root.chown("state/own", TempDirectory::nobodyUid, TempDirectory::nobodyGid);
        expectPrivateFileError([&] { open(root); }, "directory owner", EPERM);
        // The mode is still 0777, so the owner is checked before any narrowing. A privileged
        // process could otherwise have changed the mode of a directory it does not own.
        EXPECT_EQ(root.readMode("state/own"), 0777u);
    }
}

} // namespace
} // namespace quenvar
