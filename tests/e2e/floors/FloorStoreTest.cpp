/*
 * Exercises the on-disk store of a minimum revision: which trees and documents it accepts, what a
 * raise leaves on disk, and how it answers on a full file system, a failed synchronisation, a held
 * lock and a killed writer. The checks rest on two calls: current gives the stored revision, 0
 * where no file exists and -1 for a refused store, while raise also succeeds when the floor is
 * already high enough and nothing has to be written. The path constants below are shared by the
 * tests and point at the real locations, so every body runs through inWorld, which checks that
 * /var/lib is a tmpfs before anything is deleted. Each body rebuilds the state directory first,
 * and the tables do so again for each row, so no row depends on the one before.
 */
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"
#include "tests/e2e/floors/FloorWorld.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

// The paths are asked of the code under test, so the tests build their trees where the store
// looks. The order of these four matters: the file paths are formed from floorDirectory, which has
// to be initialised before them.
const std::filesystem::path stateDirectory = SystemPaths::standard().helperStateDirectory;
const std::filesystem::path floorDirectory = NativeDesktopRevisionFloor::globalDirectory();
const std::filesystem::path floorFile = floorDirectory / NativeDesktopRevisionFloor::floorFileName;
const std::filesystem::path lockFile = floorDirectory / NativeDesktopRevisionFloor::lockFileName;

// The helper's state directory and an empty floor directory, both 0700 and root's.
void freshTree() {
    // Clears what the previous row left, including second links and moved originals kept inside
    // the state directory. The parent is then made before the floor directory, because
    // makeDirectory creates a single level.
    std::filesystem::remove_all(stateDirectory);
    makeDirectory(stateDirectory);
    makeDirectory(floorDirectory);
}

// Relies on the defaults of writeFile, mode 0600 and owner 0, so that a row built with it differs
// from a good store in its bytes alone.
void writeFloor(std::string_view bytes) {
    writeFile(floorFile, bytes);
}

// Puts a symbolic link where `path` was, pointing at the moved original.
void replaceBySymlink(const std::filesystem::path& path) {
    // The original moves aside first to free its name. The link target is a bare file name,
    // resolved in the link's own directory, so the whole tree stays reachable and the link itself
    // is the one thing to object to.
    std::filesystem::rename(path, path.string() + ".real");
    std::filesystem::create_symlink(path.filename().string() + ".real", path);
}

// Removing takes away the link and not what it points at. It has to come first, since a directory
// cannot be renamed onto a symbolic link.
void restoreFromSymlink(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::rename(path.string() + ".real", path);
}

// A snapshot for proving that a call changed nothing. The inode is part of it because a raise
// replaces the file by rename: the same bytes in a new file would otherwise pass as untouched.
struct FloorFileState {
    bool exists = false;
    std::string bytes;
    ino_t inode = 0;

    static FloorFileState read() {
        FloorFileState state;
        struct stat status {};
        // lstat describes the entry itself, so a symbolic link in the file's place is recorded as
        // a link and not as its target. A missing entry leaves the defaults, with exists false.
        if (::lstat(floorFile.c_str(), &status) == 0) {
            state.exists = true;
            state.inode = status.st_ino;
            // Other kinds of entry are compared by inode alone. Opening a FIFO for reading would
            // block until a writer came, and readFile throws on a symbolic link.
            if (S_ISREG(status.st_mode)) {
                state.bytes = readFile(floorFile);
            }
        }
        return state;
    }
    friend bool operator==(const FloorFileState&, const FloorFileState&) = default;
};

// One row of StoreEdgeCases. prepare runs on the tree freshTree has just made and brings in the
// one condition under test.
struct StoreCase {
    const char* name;
    std::function<void()> prepare;
    // What current answers; -1 for a refused store, which must also refuse the raise.
    std::int64_t current;
    // The default 9 lies above the 0 or 2 that a repaired store reads, so the raise after a repair
    // really has to write.
    std::int64_t raiseTo = 9;
    // For a refused store: what puts it right, and what it reads then.
    std::function<void()> repair = {};
    // 0 fits the rows that have no floor file once repaired. Rows that end with a good document in
    // place give 2.
    std::int64_t repaired = 0;
};

std::vector<StoreCase> storeCases() {
    const auto document = [](std::string bytes) {
        // The bytes are captured by copy because the returned function runs long after this
        // parameter is gone.
        return [bytes] {
            writeFloor(bytes);
        };
    };
    // Overwrites the damaged document in place with a good one holding 2, which no damaged row
    // holds, so a later read of 2 must come from the repair.
    const auto fixDocument = [] {
        writeFloor(floorDocument("2"));
    };
    std::string padded = floorDocument("5");
    // The document for 5 is 55 bytes long, so 201 spaces bring it to 256, the largest size
    // accepted here. One space more, 257 bytes, must be refused although the JSON is just as
    // valid.
    padded.resize(256, ' ');
    std::string oversized = floorDocument("5");
    oversized.resize(257, ' ');

    return {
        {"missing file reads 0", [] {}, 0, 5},
        {"7 raised to 3 writes nothing", document(floorDocument("7")), 7, 3},
        {"7 raised to 7 writes nothing", document(floorDocument("7")), 7, 7},
        {"keys in the other order", document(R"({"revision":4,"format":"quenvar-native-revision-floor"})"), 4, 6},
        {"256 bytes with white space", document(padded), 5, 6},
        {"revision 0", document(floorDocument("0")), 0, 1},
        {"largest 64-bit revision", document(floorDocument("9223372036854775807")), 9223372036854775807, 3},
        {"leftover temporary file ignored",
         [] { writeFile(floorDirectory / ".minimum-revision-7F6C0C5E-8E0B-4D8E-9C55-2E7A0AA1B2C3", "{"); }, 0, 5},
        {"sticky world-writable parent", [] { setMode(stateDirectory, 01777); }, 0, 5},

        {"floor directory 0755", [] { setMode(floorDirectory, 0755); }, -1, 9,
         [] {
             // This row has no floor file, so the store reads 0 as soon as the mode is right. The
             // same holds for the other directory rows.
             setMode(floorDirectory, 0700);
         }},
        {"floor directory 0750", [] { setMode(floorDirectory, 0750); }, -1, 9,
         [] {
             setMode(floorDirectory, 0700);
         }},
        {"floor directory owned by 65534", [] { setOwner(floorDirectory, nobody); }, -1, 9,
         [] {
             setOwner(floorDirectory, 0);
         }},
        {"floor directory through a symbolic link", [] { replaceBySymlink(floorDirectory); }, -1, 9,
         [] {
             restoreFromSymlink(floorDirectory);
         }},
        {"parent writable by group", [] { setMode(stateDirectory, 0770); }, -1, 9,
         [] {
             setMode(stateDirectory, 0700);
         }},
        {"parent owned by 65534", [] { setOwner(stateDirectory, nobody); }, -1, 9,
         [] {
             setOwner(stateDirectory, 0);
         }},
        {"parent through a symbolic link", [] { replaceBySymlink(stateDirectory); }, -1, 9,
         [] {
             // Putting the directory back also matters to later rows: the moved original lies
             // beside the state directory, where the remove_all in freshTree would not reach it.
             restoreFromSymlink(stateDirectory);
         }},

        {"floor file 0644", [] { writeFile(floorFile, floorDocument("2"), 0644); }, -1, 9,
         [] { setMode(floorFile, 0600); }, 2},
        {"floor file 0400", [] { writeFile(floorFile, floorDocument("2"), 0400); }, -1, 9,
         [] { setMode(floorFile, 0600); }, 2},
        {"floor file owned by 65534", [] { writeFile(floorFile, floorDocument("2"), 0600, nobody); }, -1, 9,
         [] { setOwner(floorFile, 0); }, 2},
        {"floor file with a second link",
         [] {
             writeFloor(floorDocument("2"));
             // The second name lies outside the floor directory, so the link count of 2 is the
             // sole sign of it. Removing that name brings the count back to 1 without touching the
             // floor file.
             std::filesystem::create_hard_link(floorFile, stateDirectory / "second-link");
         },
         -1, 9, [] { std::filesystem::remove(stateDirectory / "second-link"); }, 2},
        {"floor file a symbolic link",
         [] {
             // The target is a good document with the right mode and owner, so the refusal can
             // come from the link alone. The repair renames the target over the link, which
             // replaces the link itself.
             writeFile(floorDirectory / "elsewhere.json", floorDocument("2"));
             std::filesystem::create_symlink("elsewhere.json", floorFile);
         },
         -1, 9, [] { std::filesystem::rename(floorDirectory / "elsewhere.json", floorFile); }, 2},
        {"floor file a FIFO", [] { ASSERT_EQ(::mkfifo(floorFile.c_str(), 0600), 0); }, -1, 9,
         [] {
             // The FIFO has to go before the write: writeFile opens without O_NONBLOCK and would
             // wait for a reader for ever.
             std::filesystem::remove(floorFile);
             writeFloor(floorDocument("2"));
         },
         2},
        {"floor file a directory", [] { makeDirectory(floorFile); }, -1, 9,
         [] {
             // Leaves no floor file at all, so the repaired store reads 0 and not 2.
             std::filesystem::remove(floorFile);
         }},

        {"lock file 0644", [] { writeFile(lockFile, "", 0644); }, -1, 9,
         [] {
             // The lock rows have no floor file either, yet current must answer -1 and not 0: a
             // lock file in the wrong state is enough to refuse even a read.
             setMode(lockFile, 0600);
         }},
        {"lock file owned by 65534", [] { writeFile(lockFile, "", 0600, nobody); }, -1, 9,
         [] {
             setOwner(lockFile, 0);
         }},
        {"lock file with a second link",
         [] {
             writeFile(lockFile, "");
             std::filesystem::create_hard_link(lockFile, stateDirectory / "second-lock");
         },
         -1, 9,
         [] {
             std::filesystem::remove(stateDirectory / "second-lock");
         }},
        {"lock file a symbolic link",
         [] {
             writeFile(floorDirectory / "elsewhere.lock", "");
             std::filesystem::create_symlink("elsewhere.lock", lockFile);
         },
         -1, 9,
         [] {
             // The rename replaces the link by the regular file it pointed at, which already has
             // mode 0600 and owner 0.
             std::filesystem::rename(floorDirectory / "elsewhere.lock", lockFile);
         }},
        {"lock file a directory", [] { makeDirectory(lockFile); }, -1, 9,
         [] {
             std::filesystem::remove(lockFile);
         }},

        {"third key", document(R"({"format":"quenvar-native-revision-floor","revision":5,"extra":1})"), -1, 9,
         fixDocument, 2},
        {"duplicated key", document(R"({"format":"quenvar-native-revision-floor","revision":5,"revision":5})"), -1, 9,
         fixDocument, 2},
        {"key duplicated in another case",
         document(R"({"format":"quenvar-native-revision-floor","revision":5,"Revision":5})"), -1, 9, fixDocument, 2},
        {"missing revision", document(R"({"format":"quenvar-native-revision-floor"})"), -1, 9, fixDocument, 2},
        {"revision true", document(floorDocument("true")), -1, 9, fixDocument, 2},
        {"revision null", document(floorDocument("null")), -1, 9, fixDocument, 2},
        {"revision 1.5", document(floorDocument("1.5")), -1, 9, fixDocument, 2},
        {"revision 5.0", document(floorDocument("5.0")), -1, 9, fixDocument, 2},
        {"revision 5e0", document(floorDocument("5e0")), -1, 9, fixDocument, 2},
        {"revision -1", document(floorDocument("-1")), -1, 9, fixDocument, 2},
        {"revision -0", document(floorDocument("-0")), -1, 9, fixDocument, 2},
        {"revision past 64 bits", document(floorDocument("9223372036854775808")), -1, 9, fixDocument, 2},
        {"revision as a string", document(floorDocument(R"("5")")), -1, 9, fixDocument, 2},
        {"another format", document(R"({"format":"quenvar-native-revision-ceiling","revision":5})"), -1, 9, fixDocument,
         2},
        {"non-ASCII byte",
         document(R"({"format":"quenvar-native-revision-floor","revision":5})"
                  "\xC2\xA0"),
         -1, 9, fixDocument, 2},
        {"not an object", document("[5]"), -1, 9, fixDocument, 2},
        {"a second value after the document", document(floorDocument("5") + "{}"), -1, 9, fixDocument, 2},
        {"0 bytes", document(""), -1, 9, fixDocument, 2},
        {"257 bytes", document(oversized), -1, 9, fixDocument, 2},
    };
}

// Runs each row through read, raise and read again, then through its repair if it has one. A row
// that fails an expectation does not stop the rows after it.
TEST_F(FloorWorldTest, StoreEdgeCases) {
    inWorld([] {
        for (const StoreCase& row : storeCases()) {
            SCOPED_TRACE(row.name);
            freshTree();
            row.prepare();
            NativeDesktopRevisionFloor store(floorDirectory.string());

            EXPECT_EQ(store.current(), row.current);
            const FloorFileState before = FloorFileState::read();
            // Compared with a listing taken before the raise and not with an empty one, because a
            // row may plant a leftover that the store is expected to leave alone.
            const std::vector<std::string> temporaryBefore = temporaryFilesIn(floorDirectory);
            // With 7 stored, a raise to 3 or 7 succeeds but writes nothing, while 0 raised to 5
            // writes. A refused store, at -1, must not be written even though 9 is greater than
            // -1.
            const bool writes = row.current >= 0 && row.raiseTo > row.current;
            EXPECT_EQ(store.raise(row.raiseTo), row.current >= 0);
            EXPECT_EQ(temporaryFilesIn(floorDirectory), temporaryBefore);
            if (writes) {
                // Compares exact bytes, so a document that was read with its keys in the other
                // order or with padding must come out in the one standard form.
                EXPECT_EQ(readFile(floorFile), floorDocument(std::to_string(row.raiseTo)));
                EXPECT_EQ(store.current(), row.raiseTo);
                continue;
            }
            // Nothing written: neither a lower floor nor a repair of a damaged one.
            EXPECT_EQ(FloorFileState::read(), before);
            EXPECT_EQ(store.current(), row.current);
            // Rows with an accepted store leave repair empty, and an empty std::function tests as
            // false.
            if (row.repair) {
                row.repair();
                // The same store object is asked again, so a refusal must not be remembered: after
                // the repair it has to look at the disk afresh. A damaged document row goes from
                // -1 to 2 and then to 9.
                EXPECT_EQ(store.current(), row.repaired);
                EXPECT_TRUE(store.raise(row.raiseTo));
                EXPECT_EQ(store.current(), row.raiseTo);
            }
        }
    });
}

// The directory is judged by its text before anything else counts: relative paths, trailing or
// doubled slashes, dot steps, an embedded NUL, the bare root and the empty string are all refused.
TEST_F(FloorWorldTest, DirectoryTextMustNameEveryStepPlainly) {
    inWorld([] {
        freshTree();
        // A good floor of 3 waits at the real place, so a store that tidied up one of the texts
        // below would answer 3 instead of -1.
        writeFloor(floorDocument("3"));
        EXPECT_EQ(NativeDesktopRevisionFloor(floorDirectory.string()).current(), 3);
        // The text with the NUL needs its explicit length of 34: 31 characters of path, the NUL
        // and "/x". Without the length the string would end at the NUL and be the good path.
        for (const std::string& directory :
             std::vector<std::string>{"var/lib/QuenvarVPN/NativeFloor", "/var/lib/QuenvarVPN/NativeFloor/",
                                      "/var/lib//QuenvarVPN/NativeFloor", "/var/lib/QuenvarVPN/./NativeFloor",
                                      "/var/lib/QuenvarVPN/NativeFloor/../NativeFloor",
                                      std::string("/var/lib/QuenvarVPN/NativeFloor\0/x", 34), "/", ""}) {
            SCOPED_TRACE(directory);
            NativeDesktopRevisionFloor store(directory);
            EXPECT_EQ(store.current(), -1);
            EXPECT_FALSE(store.raise(4));
        }
        EXPECT_EQ(readFile(floorFile), floorDocument("3"));
    });
}

TEST_F(FloorWorldTest, RaiseWritesTheExactDocumentAsAPrivateFile) {
    inWorld([] {
        freshTree();
        // Goes through the shared instance, so this test also pins the directory it is set up
        // with.
        const std::shared_ptr<NativeDesktopRevisionFloor> store = NativeDesktopRevisionFloor::global();
        EXPECT_EQ(store->directory(), "/var/lib/QuenvarVPN/NativeFloor");
        ASSERT_TRUE(store->raise(5));

        // Spelled out in full and not built with floorDocument, so that the helper the other tests
        // compare with is itself held to the format.
        EXPECT_EQ(readFile(floorFile), R"({"format":"quenvar-native-revision-floor","revision":5})");
        for (const std::filesystem::path& file : {floorFile, lockFile}) {
            SCOPED_TRACE(file.string());
            const struct stat status = entryStatus(file);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            // The mask keeps the set-ID and sticky bits as well, so an extra one of those would
            // fail too.
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_nlink, 1u);
        }
        EXPECT_EQ(readFile(lockFile), "");
        // The full listing shows that the raise left no temporary file or other entry behind.
        EXPECT_EQ(namesIn(floorDirectory),
                  (std::vector<std::string>{".minimum-revision.lock", "minimum-revision.json"}));
        EXPECT_EQ(modeOf(floorDirectory), 0700u);

        // A higher revision arrives by rename: a new file, never the old one rewritten in place.
        const ino_t first = entryStatus(floorFile).st_ino;
        ASSERT_TRUE(store->raise(12));
        EXPECT_EQ(readFile(floorFile), floorDocument("12"));
        // The old file still holds its inode while the new one is being written, so a raise by
        // rename cannot end up with the same number.
        EXPECT_NE(entryStatus(floorFile).st_ino, first);
        EXPECT_EQ(entryStatus(floorFile).st_nlink, 1u);
        EXPECT_EQ(store->current(), 12);
        // A raise to a lower revision normally succeeds without writing, but a negative one is
        // refused as an argument, even though the floor of 12 is above it.
        EXPECT_FALSE(store->raise(-1));
        EXPECT_EQ(store->current(), 12);
    });
}

TEST_F(FloorWorldTest, AFullFileSystemFailsTheRaiseWithoutATemporaryFile) {
    inWorld([] {
        std::filesystem::remove_all(stateDirectory);
        // The mount hides this directory under its own root, which is why the mount options have
        // to ask for mode 0700 again.
        makeDirectory(stateDirectory);
        // A tmpfs of four pages, private to this world like everything under /var/lib here.
        ASSERT_EQ(::mount("tmpfs", stateDirectory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700"), 0)
            << std::strerror(errno);
        makeDirectory(floorDirectory);
        NativeDesktopRevisionFloor store(floorDirectory.string());
        // Done while there is still room, so that the failing raise later has an older floor to
        // preserve and a lock file already in place.
        ASSERT_TRUE(store.raise(3));

        const std::filesystem::path filler = stateDirectory / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'x');
        // Fills the file system until a write fails. errno is checked straight afterwards, because
        // the close that follows may change it.
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);

        // With no room for the new copy the raise has to fail before the rename, so the floor
        // stays at 3 and the partly made temporary file is cleaned up.
        EXPECT_FALSE(store.raise(5));
        EXPECT_TRUE(temporaryFilesIn(floorDirectory).empty());
        EXPECT_EQ(readFile(floorFile), floorDocument("3"));
        EXPECT_EQ(store.current(), 3);

        std::filesystem::remove(filler);
        // The same store recovers once there is room again: the failure leaves neither a lock nor
        // a state that blocks the next raise.
        EXPECT_TRUE(store.raise(5));
        EXPECT_EQ(store.current(), 5);
        // Unmounting fails with EBUSY while a file there is open, so this also catches a
        // descriptor the store forgot to close.
        ASSERT_EQ(::umount(stateDirectory.c_str()), 0);
    });
}

// What the injected synchronisation was handed, told by the descriptor's path.
enum class Synchronised { directory, floorFile, temporaryFile, other };

// Must run while the descriptor is open. The link in /proc gives the file's present path, so a new
// copy is still seen under its temporary name as long as the rename has not happened.
Synchronised classify(int descriptor) {
    // With an error code the lookup does not throw. A failure gives an empty path, which falls
    // through to other and is caught by the test's count.
    std::error_code error;
    const std::string path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error).string();
    if (path == floorDirectory.string()) {
        return Synchronised::directory;
    }
    if (path == floorFile.string()) {
        return Synchronised::floorFile;
    }
    // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
    // The rest of the temporary name is not predictable here.
    if (path.rfind((floorDirectory / NativeDesktopRevisionFloor::temporaryPrefix).string(), 0) == 0) {
        return Synchronised::temporaryFile;
    }
    return Synchronised::other;
}

TEST_F(FloorWorldTest, AFailedSynchronisationFailsTheRaise) {
    struct SyncCase {
        const char* name;
        // The kind that is made to fail. The value other stands for no failure, since the test
        // also requires that no such descriptor is handed over.
        Synchronised failing;
        std::int64_t raiseTo;
        bool raised;
        // The floor's document afterwards: a failing directory sync comes after the rename.
        std::string_view revisionAfter;
    };
    // Every row starts from a floor of 7. The rows that raise to 3 or 7 write nothing but must
    // still fail when a synchronisation does: success promises that the floor already there has
    // reached the disk.
    const SyncCase cases[] = {
        {"temporary file, raise above", Synchronised::temporaryFile, 9, false, "7"},
        {"floor file read with verify", Synchronised::floorFile, 9, false, "7"},
        {"floor file read with verify, raise below", Synchronised::floorFile, 3, false, "7"},
        {"directory, raise above", Synchronised::directory, 9, false, "9"},
        {"directory, raise below", Synchronised::directory, 3, false, "7"},
        {"directory, raise equal", Synchronised::directory, 7, false, "7"},
        {"nothing, raise below", Synchronised::other, 3, true, "7"},
        {"nothing, raise above", Synchronised::other, 9, true, "9"},
    };
    inWorld([&] {
        for (const SyncCase& row : cases) {
            SCOPED_TRACE(row.name);
            freshTree();
            writeFloor(floorDocument("7"));
            std::vector<Synchronised> handed;
            NativeDesktopRevisionFloor store(floorDirectory.string(), [&](int descriptor) {
                const Synchronised kind = classify(descriptor);
                handed.push_back(kind);
                // The failing kind is answered with false and not synchronised at all, while the
                // others go to the real call.
                return kind != row.failing && NativeDesktopRevisionFloor::platformSynchronize(descriptor);
            });
            EXPECT_EQ(store.raise(row.raiseTo), row.raised);
            EXPECT_EQ(std::count(handed.begin(), handed.end(), Synchronised::other), 0);
            EXPECT_TRUE(temporaryFilesIn(floorDirectory).empty());
            // With the directory failing on a raise to 9, the raise reports false and the file
            // already reads 9. A caller must therefore not take false to mean that the floor is
            // unchanged.
            EXPECT_EQ(readFile(floorFile), floorDocument(row.revisionAfter));
            // Reading takes no synchronisation.
            handed.clear();
            EXPECT_EQ(store.current(), std::stoll(std::string(row.revisionAfter)));
            EXPECT_TRUE(handed.empty());
        }
    });
}

// util-linux flock holding the store's own lock file until its standard input closes (or 5 s pass).
class ForeignLockHolder {
public:
    // Returns once the lock is held by the other process, so a caller can test against it at once,
    // and throws if that does not happen.
    explicit ForeignLockHolder(const std::filesystem::path& lock) {
        int input[2];
        int output[2];
        // Close-on-exec leaves the child with just the two ends duplicated below. If it inherited
        // the write end of its own input, cat would never see the end of file and release would
        // wait for the timeout.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            failCall("pipe2");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // Has to outlive the spawn, since argv holds a pointer into it.
        std::string path = lock.string();
        const char* argv[] = {"flock", "--exclusive", path.c_str(), "/bin/sh", "-c",
                              // At most 5 s, so that an operation that waits for the lock fails the test instead of
                              // hanging it.
                              "echo held; exec /usr/bin/timeout 5 /bin/cat", nullptr};
        // The environment is empty, so the command names timeout and cat by full path and does not
        // depend on the test's PATH.
        char* envp[] = {nullptr};
        // posix_spawn returns the error number and need not set errno, so it is copied there below
        // for failCall, which reads errno.
        const int error = ::posix_spawn(&pid_, "/usr/bin/flock", &actions, nullptr, const_cast<char**>(argv), envp);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // Kept open on purpose: closing this end is what tells the child to finish.
        input_ = input[1];
        if (error != 0) {
            errno = error;
            failCall("spawn flock");
        }
        // "held" comes once flock has the lock.
        char line[8] = {};
        pollfd ready{output[0], POLLIN, 0};
        // The five bytes are "held" and the newline. The poll puts a bound of 10 s on the wait, so
        // a flock that cannot get the lock does not hang the test.
        const bool said = ::poll(&ready, 1, 10'000) == 1 && ::read(output[0], line, sizeof line) == 5;
        ::close(output[0]);
        if (!said || std::string_view(line, 5) != "held\n") {
            throw std::runtime_error("flock did not take the lock");
        }
    }
    ~ForeignLockHolder() { release(); }

    // Closing the input ends cat, and the wait returns when flock has exited, so the lock is free
    // on return. Setting pid_ to -1 makes the destructor's second call do nothing.
    void release() {
        if (pid_ > 0) {
            ::close(input_);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// The store must not wait for the lock: a read answers -1 and a raise false, straight away.
TEST_F(FloorWorldTest, ALockHeldByAnotherProcessFailsAtOnce) {
    if (::access("/usr/bin/flock", X_OK) != 0) {
        GTEST_SKIP() << "needs util-linux flock";
    }
    inWorld([] {
        freshTree();
        NativeDesktopRevisionFloor store(floorDirectory.string());
        // The store makes its lock file first: flock would make a missing one 0644, which the store refuses.
        ASSERT_TRUE(store.raise(4));
        ForeignLockHolder holder(lockFile);

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(store.current(), -1);
        EXPECT_FALSE(store.raise(8));
        // A raise below the floor of 4 would succeed without writing if the store could read. With
        // the lock held it cannot know that, so this one fails too.
        EXPECT_FALSE(store.raise(2));
        // A store that waited would be held up until the child's 5 s ran out, far beyond this
        // limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(readFile(floorFile), floorDocument("4"));

        holder.release();
        EXPECT_EQ(store.current(), 4);
        EXPECT_TRUE(store.raise(8));
        EXPECT_EQ(store.current(), 8);
        EXPECT_EQ(modeOf(lockFile), 0600u);
    });
}

TEST_F(FloorWorldTest, AReaderBesideAKilledWriterSeesOnlyWrittenRevisions) {
    // Only multiples of 7 are written, so a damaged read is likely to show: 14 cut short to 1
    // would not divide.
    constexpr std::int64_t step = 7;
    inWorld([] {
        freshTree();
        NativeDesktopRevisionFloor store(floorDirectory.string());
        // Puts a floor and a lock file in place before the fork, so the reader starts from 7 and
        // not from a missing file.
        ASSERT_TRUE(store.raise(step));
        int reports[2];
        ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Raises by multiples of 7, reporting each one that succeeded, until it is killed.
            ::close(reports[0]);
            // The first value is 14, as the parent has already written 7.
            std::int64_t next = 2 * step;
            while (true) {
                // A raise that fails, as it does when another process has the lock, is tried again
                // with the same value, so no multiple is skipped.
                if (store.raise(next)) {
                    // A pipe write of eight bytes is atomic, so even a kill cannot leave the
                    // reader half a number.
                    if (::write(reports[1], &next, sizeof next) != sizeof next) {
                        ::_exit(1);
                    }
                    next += step;
                }
            }
        }
        ::close(reports[1]);

        std::vector<std::int64_t> reads;
        std::int64_t lastReported = step;
        std::size_t reported = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto drainReports = [&](int timeout) {
            pollfd ready{reports[0], POLLIN, 0};
            std::int64_t value = 0;
            // With a timeout of 0 this takes what is waiting and returns. When the writer is gone
            // and the pipe is empty, read gives 0 and the loop ends.
            while (::poll(&ready, 1, timeout) == 1 && ::read(reports[0], &value, sizeof value) == sizeof value) {
                lastReported = value;
                ++reported;
            }
        };
        // Goes on until both counts reach 200, so that reads and writes really overlap. The
        // deadline keeps a stuck writer from hanging the test.
        while ((reported < 200 || reads.size() < 200) && std::chrono::steady_clock::now() < deadline) {
            // A read may find the lock taken and answer -1. That is no revision and is left out of
            // the checks.
            if (const std::int64_t revision = store.current(); revision >= 0) {
                reads.push_back(revision);
            }
            // Draining on every turn also keeps the pipe from filling up, which would block the
            // writer in its report.
            drainReports(0);
        }
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // Reports sent before the kill stay in the pipe, so lastReported is final after this and
        // the bounds below can rely on it.
        drainReports(0);
        ::close(reports[0]);

        ASSERT_GE(reported, 200u) << "the writer made too little progress";
        ASSERT_GE(reads.size(), 200u);
        for (std::size_t index = 0; index < reads.size(); ++index) {
            ASSERT_EQ(reads[index] % step, 0) << "read " << index << ": " << reads[index];
            // The writer can be at most one rename ahead of its reports: with 1400 reported last,
            // 1407 may be read but not 1414.
            ASSERT_LE(reads[index], lastReported + step) << "read " << index;
            if (index > 0) {
                // The floor may stand still between two reads but must not go down.
                ASSERT_GE(reads[index], reads[index - 1]) << "read " << index;
            }
        }
        // The dead writer's lock went with it: the floor is the last reported revision, or the one whose rename
        // happened before it could report.
        const std::int64_t after = store.current();
        EXPECT_TRUE(after == lastReported || after == lastReported + step) << after << " after " << lastReported;
        // The raise has to write, whichever of the two values was left, so it shows that the
        // killed writer blocks nothing.
        EXPECT_TRUE(store.raise(after + 1));
        EXPECT_EQ(store.current(), after + 1);
    });
}

} // namespace
} // namespace quenvar::test
