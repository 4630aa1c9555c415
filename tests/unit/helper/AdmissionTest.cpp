#include "QuenvarCore/platform/SocketPeer.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "helper/ClientAdmission.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/PeerTestSupport.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::PeerProcess;
using test::TempDirectory;

class FixedConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> uid;
    std::optional<uid_t> consoleUserId() noexcept override { return uid; }
};

// A listening socket in a directory every user can reach, as the helper's socket is.
class Listener {
public:
    explicit Listener(TempDirectory& dir)
        : path_(dir.path("peer.sock")) {
        std::filesystem::permissions(dir.root(), std::filesystem::perms(0755));
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = test::unixAddress(path_);
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.get(), 8) != 0 || ::chmod(path_.c_str(), 0666) != 0) {
            throw std::system_error(errno, std::generic_category(), "listen " + path_.string());
        }
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    // The peer has connected before it exec'd, so its connection is already waiting.
    UniqueFd accept() { return UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    std::filesystem::path path_;
    UniqueFd socket_;
};

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

constexpr uid_t console = TempDirectory::nobodyUid;
constexpr uid_t otherUser = TempDirectory::nobodyUid - 1;

struct AdmissionCase {
    const char* name;
    std::optional<uid_t> consoleUid;
    uid_t peerUid;
    mode_t mode;
    uid_t owner;
    bool deleteAfterExec;
    // The text of client.cdhash made from the copy's CDHash and another executable's; nullptr: no file.
    std::string (*pinned)(const std::string& cdhash, const std::string& otherCDHash);
    bool admitted;
};

std::string asWritten(const std::string& cdhash, const std::string&) {
    return cdhash + "\n";
}

TEST(ClientAdmission, AdmitsRootAndThePinnedClientOfTheConsoleUserOnly) {
    QUENVAR_REQUIRE_ROOT("peers that run as another user and executables owned by root");
    const std::vector<AdmissionCase> cases = {
        {"the pinned client", console, console, 0755, 0, false, asWritten, true},
        {"the pinned text between white space", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return " \t" + cdhash + "\r\n\n"; }, true},
        {"the pinned text between Unicode space separators", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return "\u00a0" + cdhash + "\u2028\u3000"; }, true},
        {"another executable's CDHash", console, console, 0755, 0, false,
         [](const std::string&, const std::string& other) { return other + "\n"; }, false},
        {"upper-case client.cdhash", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return upperCase(cdhash) + "\n"; }, false},
        {"a 41st character", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return cdhash + "0\n"; }, false},
        {"client.cdhash not UTF-8", console, console, 0755, 0, false,
         [](const std::string& cdhash, const std::string&) { return cdhash + "\xff"; }, false},
        {"no client.cdhash", console, console, 0755, 0, false, nullptr, false},
        {"no console owner", std::nullopt, console, 0755, 0, false, asWritten, false},
        {"a user other than the console user", otherUser, console, 0755, 0, false, asWritten, false},
        {"group-writable executable", console, console, 0775, 0, false, asWritten, false},
        {"executable writable by others", console, console, 0757, 0, false, asWritten, false},
        {"executable owned by the console user", console, console, 0755, console, false, asWritten, false},
        {"deleted executable", console, console, 0755, 0, true, asWritten, false},
        // Root is admitted without any check: no console user, no client.cdhash, a group-writable program.
        {"a root peer", std::nullopt, 0, 0775, 0, false, nullptr, true},
    };
    for (const AdmissionCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        Listener listener(dir);
        const std::filesystem::path copy = test::copyExecutable(dir, "client", row.mode, row.owner);
        const std::filesystem::path other = test::copyExecutable(dir, "other", 0755, 0, "/bin/true");
        if (row.pinned != nullptr) {
            dir.writeFile("client.cdhash", row.pinned(test::expectedCDHash(copy), test::expectedCDHash(other)), 0644);
        }
        FixedConsoleUser consoleUser;
        consoleUser.uid = row.consoleUid;
        ExecutableCodeIdentity codeIdentity;
        ClientAdmission admission(dir.path("client.cdhash"), consoleUser, codeIdentity);

        PeerProcess peer(copy, row.peerUid, listener.path());
        if (row.deleteAfterExec) {
            std::filesystem::remove(copy);
        }
        const UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        EXPECT_EQ(admission.admits(connection.get()), row.admitted);
    }
}

TEST(SocketPeer, NamesTheProcessThatConnected) {
    QUENVAR_REQUIRE_ROOT("a peer that runs as another user");
    TempDirectory dir;
    Listener listener(dir);
    PeerProcess peer(test::peerProgram, TempDirectory::nobodyUid, listener.path());
    const UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());

    const std::optional<PeerCredentials> credentials = readPeerCredentials(connection.get());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->uid, TempDirectory::nobodyUid);
    EXPECT_EQ(credentials->gid, TempDirectory::nobodyGid);
    EXPECT_EQ(credentials->pid, peer.pid());

    const UniqueFd pidfd = openPeerPidfd(connection.get());
    ASSERT_TRUE(pidfd.valid());
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
    std::string line;
    std::optional<std::string> pidLine;
    while (std::getline(fdinfo, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            pidLine = line;
        }
    }
    EXPECT_EQ(pidLine, "Pid:\t" + std::to_string(peer.pid()));
    EXPECT_TRUE(isPidfdAlive(pidfd.get()));

    peer.killLeavingZombie();
    EXPECT_FALSE(isPidfdAlive(pidfd.get()));
}

} // namespace
} // namespace quenvar
