/*
 * Checks how Pair::forUser walks and creates the directory chain down to a user's revision floor,
 * and how the pair keeps the global floor and the user's floor in step. The tests work inside the
 * world on the shared path constants below, and put a known tree in place before the first forUser
 * call. They then damage one step or write floor documents by hand, and compare what the pair
 * reports with what is on disk.
 */
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"
#include "QuenvarCore/runtime/NativeSystemExtensionRevisionFloor.h"
#include "tests/e2e/floors/FloorWorld.h"

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using Pair = NativeSystemExtensionRevisionFloor;

// The directory name u1000 below is spelled out from this number, so the two have to change
// together.
constexpr std::uint32_t user = 1000;

// A root of the tests' own inside the world's /var/lib, with its own var/lib, so that every step of the walk can
// be broken, the system's own directories included.
const std::filesystem::path root = "/var/lib/floor-root";
const std::filesystem::path var = root / "var";
const std::filesystem::path lib = var / "lib";
// Taken from SystemPaths so that it follows the directory forUser itself works in; the creation
// test pins its name to QuenvarVPN directly under lib.
const std::filesystem::path state = SystemPaths::underRoot(root).helperStateDirectory;
const std::filesystem::path nativeFloor = state / "NativeFloor";
const std::filesystem::path ne = nativeFloor / "NE";
const std::filesystem::path userFloor = ne / "u1000";

// Stops at var/lib on purpose: the state directory and what lies below it are left for forUser to
// create. Calling it again also clears whatever an earlier row left behind.
void freshRoot() {
    std::filesystem::remove_all(root);
    makeDirectory(root, 0755);
    makeDirectory(var, 0755);
    makeDirectory(lib, 0755);
}

// Reads one floor alone, past the pair, to show which of the two files holds a value. With the
// root cut off, /var/lib/floor-root/var/lib/QuenvarVPN/NativeFloor becomes
// /var/lib/QuenvarVPN/NativeFloor.
std::int64_t floorAt(const std::filesystem::path& directory) {
    // The store reads the directory from the test root, as the pair's stores do.
    const std::string text = "/" + directory.lexically_relative(root).string();
    return NativeDesktopRevisionFloor(text, NativeDesktopRevisionFloor::platformSynchronize, root).current();
}

// The rename comes first because the link needs the old name: var becomes var.real and var then
// points to it. The target is relative, so the link leads to the same intact directory, and a
// refusal can only come from the link itself.
void replaceBySymlink(const std::filesystem::path& path) {
    std::filesystem::rename(path, path.string() + ".real");
    std::filesystem::create_symlink(path.filename().string() + ".real", path);
}

// remove() deletes the link and not the directory behind it, which frees the name for the rename
// back.
void restoreFromSymlink(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::rename(path.string() + ".real", path);
}

// One change to a tree that forUser has already built. A refused row needs a repair that undoes
// exactly its damage, because the test calls forUser again afterwards; an accepted row needs none,
// as the next row starts from a fresh root.
struct WalkCase {
    std::string name;
    std::function<void()> damage;
    bool accepted = false;
    std::function<void()> repair = {};
};

// The rows draw two lines. The state directory may be readable or searchable by others (0755,
// 0711) but not writable by its group, while NativeFloor, NE and u1000 are refused at modes other
// than 0700, even the tighter 0500. The directories above must not be writable by group or others,
// and a sticky bit does not excuse it.
std::vector<WalkCase> walkCases() {
    const auto setModeTo = [](const std::filesystem::path& path, mode_t mode) -> std::function<void()> {
        // Captured by value: the path and mode are used long after this call has returned.
        return [=] {
            setMode(path, mode);
        };
    };
    std::vector<WalkCase> cases = {
        {"QuenvarVPN 0755", [] { setMode(state, 0755); }, true},
        {"QuenvarVPN 0711", [] { setMode(state, 0711); }, true},
        {"root writable by group", setModeTo(root, 0775), false, setModeTo(root, 0755)},
        {"root sticky and writable by all", setModeTo(root, 01777), false, setModeTo(root, 0755)},
        {"var writable by others", setModeTo(var, 0757), false, setModeTo(var, 0755)},
        {"lib sticky and writable by all", setModeTo(lib, 01777), false, setModeTo(lib, 0755)},
        {"QuenvarVPN writable by group", setModeTo(state, 0770), false, setModeTo(state, 0700)},
        {"NativeFloor 0750", setModeTo(nativeFloor, 0750), false, setModeTo(nativeFloor, 0700)},
        {"NativeFloor 0755", setModeTo(nativeFloor, 0755), false, setModeTo(nativeFloor, 0700)},
        {"NativeFloor setgid", setModeTo(nativeFloor, 02700), false, setModeTo(nativeFloor, 0700)},
        {"NE 0750", setModeTo(ne, 0750), false, setModeTo(ne, 0700)},
        {"u1000 0750", setModeTo(userFloor, 0750), false, setModeTo(userFloor, 0700)},
        {"u1000 0500", setModeTo(userFloor, 0500), false, setModeTo(userFloor, 0700)},
        {"var missing", [] { std::filesystem::rename(var, root / "away"); }, false,
         [] {
             std::filesystem::rename(root / "away", var);
         }},
        {"lib missing", [] { std::filesystem::rename(lib, var / "away"); }, false,
         [] {
             std::filesystem::rename(var / "away", lib);
         }},
        {"global floor damaged", [] { writeFile(nativeFloor / "minimum-revision.json", "{}"); }, false,
         [] {
             std::filesystem::remove(nativeFloor / "minimum-revision.json");
         }},
        {"user floor damaged", [] { writeFile(userFloor / "minimum-revision.json", floorDocument("1.0")); }, false,
         [] {
             std::filesystem::remove(userFloor / "minimum-revision.json");
         }},
    };
    // Adds seven ownership rows and six symbolic link rows, as the root itself gets no link row.
    // Each lambda keeps its own copy of step, which the loop variable would not outlive.
    for (const std::filesystem::path& step : {root, var, lib, state, nativeFloor, ne, userFloor}) {
        const std::string label = step == root ? "root" : step.filename().string();
        cases.push_back({label + " owned by 65534", [step] { setOwner(step, nobody); }, false,
                         [step] {
                             setOwner(step, 0);
                         }});
        if (step != root) {
            cases.push_back({label + " a symbolic link", [step] { replaceBySymlink(step); }, false,
                             [step] {
                                 restoreFromSymlink(step);
                             }});
        }
    }
    return cases;
}

TEST_F(FloorWorldTest, ForUserRefusesEveryUnsafeStepOfTheWalk) {
    inWorld([] {
        for (const WalkCase& row : walkCases()) {
            SCOPED_TRACE(row.name);
            freshRoot();
            // Builds the whole chain first, so that the damage has existing directories to act on.
            ASSERT_NE(Pair::forUser(user, root), nullptr);
            row.damage();
            if (row.accepted) {
                const std::shared_ptr<Pair> pair = Pair::forUser(user, root);
                EXPECT_EQ(pair->current(), 0);
                continue;
            }
            // The refusal followed by a success after the repair shows that the damage alone was
            // the cause. For the two damaged floor files the repair is a deletion, so a missing
            // document is accepted and counts as 0.
            EXPECT_THROW(Pair::forUser(user, root), Pair::Failure);
            row.repair();
            EXPECT_EQ(Pair::forUser(user, root)->current(), 0);
        }
    });
}

TEST_F(FloorWorldTest, ForUserCreatesOwnerOnlyRootDirectories) {
    inWorld([] {
        freshRoot();
        // A permissive umask takes nothing from the walk's 0700.
        const mode_t previous = ::umask(0);
        const std::shared_ptr<Pair> pair = Pair::forUser(user, root);
        ::umask(previous);
        // The mask 07777 takes in the setuid, setgid and sticky bits, so a directory with any of
        // them set fails as well.
        for (const std::filesystem::path& created : {state, nativeFloor, ne, userFloor}) {
            SCOPED_TRACE(created.string());
            const struct stat status = entryStatus(created);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, 0u);
        }
        EXPECT_EQ(namesIn(lib), std::vector<std::string>{"QuenvarVPN"});
        EXPECT_EQ(namesIn(ne), std::vector<std::string>{"u1000"});
        EXPECT_EQ(pair->current(), 0);
        ASSERT_TRUE(pair->raise(5));
        EXPECT_EQ(readFile(nativeFloor / "minimum-revision.json"), floorDocument("5"));
        EXPECT_EQ(readFile(userFloor / "minimum-revision.json"), floorDocument("5"));
        // Another user gets a floor of its own beside it, starting from the global one.
        EXPECT_EQ(Pair::forUser(1001, root)->current(), 5);
        // Nothing has raised this second pair, so forUser itself wrote the 5 into the new user's
        // floor.
        EXPECT_EQ(floorAt(ne / "u1001"), 5);
    });
}

TEST_F(FloorWorldTest, ForUserUnderTheRealRootUsesTheHelperStateDirectory) {
    inWorld([] {
        const std::filesystem::path helperState = SystemPaths::standard().helperStateDirectory;
        // The directory is made again at 0755, an accepted mode, and the last check shows that
        // forUser leaves an existing directory's mode as it found it.
        std::filesystem::remove_all(helperState);
        makeDirectory(helperState, 0755);
        const std::shared_ptr<Pair> pair = Pair::forUser(user);
        ASSERT_TRUE(pair->raise(3));
        // The global floor opened on its own sees 3, so the pair and global() share one document
        // under the real root.
        EXPECT_EQ(NativeDesktopRevisionFloor::global()->current(), 3);
        EXPECT_EQ(readFile(helperState / "NativeFloor/NE/u1000/minimum-revision.json"), floorDocument("3"));
        EXPECT_EQ(modeOf(helperState), 0755u);
    });
}

TEST_F(FloorWorldTest, ForUserRefusesUserZeroAndAnUnprivilegedProcess) {
    inWorld([] {
        freshRoot();
        EXPECT_THROW(Pair::forUser(0, root), Pair::Failure);
        // An empty lib shows that the refusal came before the first directory was made.
        EXPECT_TRUE(namesIn(lib).empty());

        // The privilege is dropped in a child, so this process keeps its root rights for the
        // checks that follow.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stays 3 unless seteuid succeeds, so a failed drop of privilege cannot pass for a
            // refusal.
            int code = 3;
            if (::seteuid(nobody) == 0) {
                try {
                    Pair::forUser(user, root);
                    code = 1;
                } catch (const Pair::Failure&) {
                    code = 0;
                } catch (...) {
                    code = 2;
                }
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another exception, 3: seteuid failed";
        EXPECT_TRUE(namesIn(lib).empty());
    });
}

// Each row ends up at 9 before any raise: with 4 and 9 on disk, forUser lifts the lower document
// to the larger value, and a missing user floor takes the global one.
TEST_F(FloorWorldTest, APairTakesTheLargerFloorAndRefusesALowerOne) {
    struct PairCase {
        const char* name;
        const char* global;
        const char* scoped;
    };
    const PairCase cases[] = {
        {"global 4, user 9", "4", "9"},
        {"global 9, user 4", "9", "4"},
        {"user floor missing", "9", nullptr},
    };
    inWorld([&] {
        for (const PairCase& row : cases) {
            SCOPED_TRACE(row.name);
            freshRoot();
            // This first call only makes the directories that the documents below are written
            // into.
            ASSERT_NE(Pair::forUser(user, root), nullptr);
            writeFile(nativeFloor / "minimum-revision.json", floorDocument(row.global));
            if (row.scoped != nullptr) {
                writeFile(userFloor / "minimum-revision.json", floorDocument(row.scoped));
            }

            const std::shared_ptr<Pair> pair = Pair::forUser(user, root);
            // Both files are read before the pair is asked, so the 9 is already on disk and not
            // just the larger of two values in memory.
            EXPECT_EQ(floorAt(nativeFloor), 9);
            EXPECT_EQ(floorAt(userFloor), 9);
            EXPECT_EQ(pair->current(), 9);

            // Against a floor of 9, the lower 3 and the negative -1 are refused, an equal 9
            // succeeds without a change, and 11 moves both documents.
            EXPECT_FALSE(pair->raise(3));
            EXPECT_FALSE(pair->raise(-1));
            EXPECT_TRUE(pair->raise(9));
            EXPECT_EQ(pair->current(), 9);
            EXPECT_TRUE(pair->raise(11));
            EXPECT_EQ(readFile(nativeFloor / "minimum-revision.json"), floorDocument("11"));
            EXPECT_EQ(readFile(userFloor / "minimum-revision.json"), floorDocument("11"));

            // Damage to either floor fails the pair's reads and raises, without repairing it.
            writeFile(userFloor / "minimum-revision.json", floorDocument("true"));
            // A damaged floor reads as -1, which keeps it apart from the 0 of a floor that was
            // never raised.
            EXPECT_EQ(pair->current(), -1);
            EXPECT_FALSE(pair->raise(12));
            // The global floor is intact and 12 is above its 11, yet it stays put: a raise that
            // cannot cover both floors moves neither.
            EXPECT_EQ(floorAt(nativeFloor), 11);
            EXPECT_EQ(readFile(userFloor / "minimum-revision.json"), floorDocument("true"));
        }
    });
}

} // namespace
} // namespace quenvar::test
