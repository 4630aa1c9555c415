/*
 * Checks which user SeatConsoleUser reports for different contents of the seat0 record. For each
 * row a forked child builds its own /run, plants the record, asks for the user and sends the
 * answer as text through a pipe. The parent reads that text and compares it, or skips the test
 * when the namespace could not be set up.
 */
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"

#include "tests/support/RequireRoot.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// What the console user is when logind's seat0 record reads `record` (none: no record at all). Runs in a child with
// a private mount namespace and a tmpfs over /run, so the host's own record is neither read nor touched.
std::string consoleUserWithSeatRecord(const std::optional<std::string>& record) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        std::string text;
        // The order matters: propagation is made private before the tmpfs goes over /run, or a
        // host with shared mounts would see that mount too. The chain stops at the first failure,
        // so errno belongs to the call that failed.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/systemd", 0755) != 0 ||
            ::mkdir("/run/systemd/seats", 0755) != 0) {
            text = "namespace set-up failed: errno " + std::to_string(errno);
        } else {
            if (record) {
                // The temporary stream is destroyed at the end of this statement, so the record is
                // flushed and closed before it is looked up.
                std::ofstream("/run/systemd/seats/seat0") << *record;
            }
            const std::optional<uid_t> uid = SeatConsoleUser().consoleUserId();
            text = uid ? std::to_string(*uid) : "none";
        }
        [[maybe_unused]] const ssize_t ignored = ::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[256];
    ssize_t count = 0;
    // End of file comes only when no write end is left open, so the parent closes its own copy
    // first; otherwise this read would block after the child had gone.
    while ((count = ::read(answer[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST(SeatConsoleUser, IsTheOwnerOfTheActiveSessionOnSeat0) {
    QUENVAR_REQUIRE_ROOT("a private mount namespace with its own /run");
    struct Row {
        const char* name;
        std::optional<std::string> record;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"an active session", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c1 c2\n", "1000"},
        {"no active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", "none"},
        {"no seat0", std::nullopt, "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string found = consoleUserWithSeatRecord(row.record);
        // Only a failed set-up skips, and it ends the whole test. The text "pipe failed" falls
        // through and fails the comparison.
        if (found.rfind("namespace set-up failed", 0) == 0) {
            GTEST_SKIP() << "needs mount namespaces (" << found << ")";
        }
        EXPECT_EQ(found, row.expected);
    }
}

} // namespace
} // namespace quenvar
