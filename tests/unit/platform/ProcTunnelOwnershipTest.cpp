/*
 * Checks how tunnel devices held by a process are found from its procfs descriptors. The first
 * test covers the text parser alone; the others build a small fake process directory, or use the
 * real one, and ask for the set of device names. Throughout, an empty set means that the process
 * was examined and holds no tunnel, while an empty optional means that no answer could be given.
 */
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"

#include "tests/support/TempDirectory.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Names = std::set<std::string>;

TEST(ProcTunnelOwnershipTest, AttachedDeviceComesFromTheIffLine) {
    struct Row {
        const char* name;
        const char* fdinfo;
        std::optional<std::string> device;
    };
    // Linux device names have at most 15 bytes plus a terminator, so the 15 letters up to "o" pass
    // and the 16 up to "p" do not. Blanks around the name are trimmed, but a blank or a slash
    // inside it makes the name invalid. The key must start the line, hence "xiff:" is ignored.
    const Row rows[] = {
        {"kernel form", "pos:\t0\nflags:\t02\nmnt_id:\t25\nino:\t1045\niff:\tutun3\n", "utun3"},
        {"no newline at the end", "pos:\t0\niff:\ttun0", "tun0"},
        {"spaces around", "iff:   wg0  \n", "wg0"},
        {"first iff line wins", "iff:\tutun3\niff:\tutun4\n", "utun3"},
        {"not attached", "pos:\t0\nflags:\t02\n", std::nullopt},
        {"empty name", "iff:\t\n", std::nullopt},
        {"longer than a device name", "iff:\tabcdefghijklmnop\n", std::nullopt},
        {"fifteen bytes", "iff:\tabcdefghijklmno\n", "abcdefghijklmno"},
        {"slash", "iff:\t../eth0\n", std::nullopt},
        {"inner space", "iff:\tutun 3\n", std::nullopt},
        {"prefix of another key", "xiff:\tutun3\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ProcTunnelOwnership::attachedDevice(row.fdinfo), row.device);
    }
}

// A procfs look-alike: PID/fd holds symbolic links, PID/fdinfo the texts.
class FakeProc {
public:
    // Need not belong to a running process, since lookups go to the temporary root. Some tests
    // spell it out as "4242" in paths, so change both together.
    static constexpr pid_t pid = 4242;

    FakeProc() {
        directory_.makeDirectory(base() + "/fd");
        directory_.makeDirectory(base() + "/fdinfo");
    }

    // Creates the two entries procfs has for one descriptor. The target is only link text and need
    // not exist, which allows "socket:[1234]". The default fdinfo has no iff line and so stands
    // for an unattached descriptor.
    void descriptor(int fd, const std::string& target, const std::string& fdinfo = "pos:\t0\n") {
        directory_.plantSymlink(target, base() + "/fd/" + std::to_string(fd));
        directory_.writeFile(base() + "/fdinfo/" + std::to_string(fd), fdinfo);
    }
    void tunnel(int fd, const std::string& device) {
        descriptor(fd, "/dev/net/tun", "pos:\t0\niff:\t" + device + "\n");
    }

    // Builds a fresh reader for each call, so the answer reflects descriptors added since the last
    // one.
    std::optional<Names> names() { return ProcTunnelOwnership(directory_.root()).tunnelNames(pid); }
    test::TempDirectory& directory() { return directory_; }

private:
    static std::string base() { return std::to_string(pid); }
    test::TempDirectory directory_;
};

// Descriptor 8 carries a valid iff line, so only the link target can rule it out. The entry
// "notes" is not a number and must be passed over without spoiling the answer.
TEST(ProcTunnelOwnershipTest, NamesEveryAttachedTunnelDeviceOnce) {
    FakeProc proc;
    proc.descriptor(0, "/dev/null");
    proc.descriptor(1, "socket:[1234]");
    proc.tunnel(5, "utun3");
    proc.tunnel(6, "utun3");                                 // a second queue of the same device
    proc.descriptor(7, "/dev/net/tun");                      // opened, never attached
    proc.descriptor(8, "/tmp/dev/net/tun", "iff:\tutun9\n"); // not the tunnel device
    proc.directory().writeFile("4242/fd/notes", "not a descriptor");
    EXPECT_EQ(proc.names(), Names{"utun3"});

    proc.tunnel(9, "wg0");
    EXPECT_EQ(proc.names(), (Names{"utun3", "wg0"}));
}

TEST(ProcTunnelOwnershipTest, NoTunnelIsAnEmptySetButAnUnlistableProcessIsNone) {
    FakeProc proc;
    proc.descriptor(0, "/dev/null");
    EXPECT_EQ(proc.names(), Names{});
    // There is no directory for this PID. Zero and negative PIDs, below, name no single process
    // and give none as well.
    EXPECT_EQ(ProcTunnelOwnership(proc.directory().root()).tunnelNames(FakeProc::pid + 1), std::nullopt);
    EXPECT_EQ(ProcTunnelOwnership(proc.directory().root()).tunnelNames(0), std::nullopt);
    EXPECT_EQ(ProcTunnelOwnership(proc.directory().root()).tunnelNames(-1), std::nullopt);
}

TEST(ProcTunnelOwnershipTest, TooManyDescriptorsAreNotLookedAt) {
    FakeProc proc;
    // Fills all but one of the permitted places. These links have no fdinfo file, and the answer
    // is still a set.
    for (std::size_t fd = 0; fd < ProcTunnelOwnership::maximumDescriptors - 1; ++fd) {
        proc.directory().plantSymlink("/dev/null", "4242/fd/" + std::to_string(fd));
    }
    // The last permitted place: with exactly maximumDescriptors entries the tunnel is still found.
    proc.tunnel(static_cast<int>(ProcTunnelOwnership::maximumDescriptors - 1), "utun3");
    EXPECT_EQ(proc.names(), Names{"utun3"});

    // One entry more, and the result is none, not a partial set that might miss a tunnel.
    proc.directory().plantSymlink("/dev/null", "4242/fd/" + std::to_string(ProcTunnelOwnership::maximumDescriptors));
    EXPECT_EQ(proc.names(), std::nullopt);
}

TEST(ProcTunnelOwnershipTest, ReadsTheRealProcOfThisProcess) {
    // This process holds no tunnel: an empty set, not none.
    EXPECT_EQ(ProcTunnelOwnership().tunnelNames(::getpid()), Names{});
}

} // namespace
} // namespace quenvar
