/*
 * Checks that the CDHash reported for a peer is the hash of the executable its pinned process
 * runs, and that a doubtful peer gets no hash. Each process test copies a system program, starts
 * it as a real process, opens a pidfd for it and passes pid and pidfd together to validCDHash. The
 * expected value comes from hashing the copy directly, and a refusal is std::nullopt. Both need
 * root, because the copies belong to chosen owners.
 */
#include "QuenvarCore/platform/CodeIdentity.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "tests/support/ClientCaller.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/PeerTestSupport.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::PeerProcess;
using test::TempDirectory;

TEST(CodeIdentity, HexStringIsTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(cdhashHexString(""), "");
    // The length 5 is needed: the first byte is NUL, so without it the string would end before its
    // first byte. 0x00 and 0x0f also show that a leading zero digit is kept.
    EXPECT_EQ(cdhashHexString(std::string("\x00\x0f\xa0\xff\x5c", 5)), "000fa0ff5c");
}

struct ExecutableCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool deleteAfterExec;
    bool valid;
};

// The peer is a real process running a copy of a system program; its CDHash is what the test hashes itself.
TEST(ExecutableCodeIdentity, HashesOnlyAValidExecutableOfALiveProcess) {
    QUENVAR_REQUIRE_ROOT("copies of an executable owned by root and by another user");
    const std::vector<ExecutableCase> cases = {
        {"root-owned, 0755", 0755, 0, false, true},
        {"root-owned, 0500", 0500, 0, false, true},
        {"group-writable", 0775, 0, false, false},
        {"writable by others", 0757, 0, false, false},
        {"owned by another user", 0755, TempDirectory::nobodyUid, false, false},
        {"deleted after exec", 0755, 0, true, false},
    };
    ExecutableCodeIdentity identity;
    for (const ExecutableCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        const std::filesystem::path copy = test::copyExecutable(dir, "client", row.mode, row.owner);
        // Taken before the peer starts, since the deleted row has no file left to hash afterwards.
        const std::string expected = test::fileCDHash(copy);
        PeerProcess peer(copy, std::nullopt);
        if (row.deleteAfterExec) {
            std::filesystem::remove(copy);
        }
        const UniqueFd pidfd(openPidfd(peer.pid()));
        ASSERT_TRUE(pidfd.valid());
        const std::optional<std::string> cdhash = identity.validCDHash(peer.pid(), pidfd.get());
        if (row.valid) {
            EXPECT_EQ(cdhash, expected);
        } else {
            EXPECT_EQ(cdhash, std::nullopt);
        }
    }
}

// A pid read from the socket may by now name another process: the pidfd of the peer that connected decides.
TEST(ExecutableCodeIdentity, RefusesWhenThePinnedProcessHasExited) {
    QUENVAR_REQUIRE_ROOT("a copy of an executable owned by root");
    TempDirectory dir;
    const std::filesystem::path copy = test::copyExecutable(dir, "client", 0755, 0);
    PeerProcess gone(copy, std::nullopt);
    PeerProcess live(copy, std::nullopt);
    const UniqueFd gonePidfd(openPidfd(gone.pid()));
    const UniqueFd livePidfd(openPidfd(live.pid()));
    ASSERT_TRUE(gonePidfd.valid());
    ASSERT_TRUE(livePidfd.valid());
    gone.killLeavingZombie();

    ExecutableCodeIdentity identity;
    EXPECT_EQ(identity.validCDHash(live.pid(), livePidfd.get()), test::fileCDHash(copy));
    // The live pid was accepted just above with its own pidfd, so only the exited process behind
    // this one can cause the refusal.
    EXPECT_EQ(identity.validCDHash(live.pid(), gonePidfd.get()), std::nullopt);
    EXPECT_EQ(identity.validCDHash(gone.pid(), gonePidfd.get()), std::nullopt);
    // A live pid from a good executable is not enough without a descriptor that pins it.
    EXPECT_EQ(identity.validCDHash(live.pid(), -1), std::nullopt);
}

} // namespace
} // namespace quenvar
