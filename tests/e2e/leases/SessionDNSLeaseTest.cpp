#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "QuenvarCore/platform/linux/LinuxSystemDNSStore.h"
#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "helper/StartupRestore.h"
#include "helper/SystemDNSLease.h"
#include "tests/support/PrivateNamespaces.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

constexpr const char* originalResolvConf = "# written by the network\nnameserver 192.0.2.53\nsearch example.test\n";

// nft ends with an error when the table does not exist, so the command's success is the answer.
bool tableExists() {
    FixedCommand command;
    command.executable = "/usr/sbin/nft";
    command.arguments = {"list", "table", "ip", "quenvar_session_dns"};
    command.environment = {"PATH=/usr/sbin:/usr/bin"};
    return runFixedCommand(command).succeeded();
}

// A file that cannot be opened gives an empty string, which matches none of the expected contents,
// so the equality checks fail on it.
std::string resolvConf() {
    FILE* file = std::fopen("/etc/resolv.conf", "rb");
    std::string bytes;
    if (file != nullptr) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.append(buffer, got);
        }
        std::fclose(file);
    }
    return bytes;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A datagram to 127.0.0.1:53 and a TCP connect to 127.0.0.1:53 both arrive at the session's port 10891.
void expectPort53Redirected(bool redirected) {
    // The function plays the session's server itself, so port 10891 must be free when it is
    // called, and it closes its sockets at the end so that the next call can bind again.
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in session = loopback(10891);
    // One test binds this port three times; address reuse lets a later bind succeed even if a
    // connection from an earlier call still lingers.
    int yes = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&session), sizeof session), 0);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&session), sizeof session), 0);
    // The kernel completes handshakes into the backlog, so the connect below can succeed without
    // an accept().
    ASSERT_EQ(::listen(tcp, 1), 0);
    // Without the redirect no datagram arrives; after 300 ms recv() then returns -1, which counts
    // as not redirected, instead of blocking for good.
    timeval wait{0, 300'000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dns = loopback(53);
    ::sendto(sender, "q", 1, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns);
    char byte = 0;
    EXPECT_EQ(::recv(udp, &byte, 1, 0) == 1, redirected) << "UDP";

    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing in the namespace listens on port 53 itself, so without the redirect the connect is
    // refused.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&dns), sizeof dns) == 0, redirected) << "TCP";
    for (int fd : {udp, tcp, sender, client}) {
        ::close(fd);
    }
}

struct SessionDNSLeaseE2E : ::testing::Test {
    test::TempDirectory directory;
    LinuxDNSPaths paths;

    void SetUp() override {
        directory.writeFile("etc/resolv.conf", originalResolvConf, 0644);
        directory.makeDirectory("state");
        paths = LinuxDNSPaths::standard(SystemPaths::underRoot(directory.path("root")));
        // The fixture never creates this file, so resolv.conf is not taken for the resolved stub,
        // which the first test asserts before it goes on.
        paths.resolvedStubs = {directory.path("run/systemd/resolve/stub-resolv.conf")};
        paths.leaseRecord = directory.path("state/session-dns.lease");
    }

    std::shared_ptr<SystemDNSStore> store() { return makeSystemDNSStore(paths); }
    // Network and mounts of their own in a child process, with the test's resolv.conf over the system's; the child
    // also keeps the process-wide nftables context to itself.
    test::NamespaceOptions namespaces() const {
        test::NamespaceOptions options;
        options.mounts = true;
        options.bindMounts = {{directory.path("etc/resolv.conf"), "/etc/resolv.conf"}};
        return options;
    }
};

TEST_F(SessionDNSLeaseE2E, LeaseIsOwnedRefusedWhenTakenAndReleased) {
    QUENVAR_REQUIRE_ROOT("private mount and network namespaces, nftables");
    test::runInChildNamespaces(namespaces(), [&] {
        ASSERT_FALSE(isResolvedStub(paths));
        // Taken as a baseline, so that the later positive result can only come from the lease.
        expectPort53Redirected(false);

        auto lease = std::make_unique<SystemDNSLease>(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0");
        EXPECT_TRUE(lease->isOwned());
        EXPECT_EQ(resolvConf(), "# quenvar-session-dns 0C7E3F4A-1111-4222-8333-944455556666\nnameserver 127.0.0.1\n");
        EXPECT_TRUE(tableExists());
        struct stat record {};
        ASSERT_EQ(::stat(paths.leaseRecord.c_str(), &record), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 &
        // 07777 is 0600, readable and writable by the owner alone.
        EXPECT_EQ(record.st_mode & 07777, 0600u);
        expectPort53Redirected(true);

        try {
            // Uses another session id for the same system state. The constructor has to throw
            // without undoing what the first lease set up, which the isOwned() check after the
            // block confirms.
            SystemDNSLease second(store(), "0C7E3F4A-2222-4222-8333-944455556666", "tun0");
            ADD_FAILURE() << "a second lease was taken";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.domain(), "QuenvarDNS");
            EXPECT_EQ(error.description(), dnsLeaseErrorDescription);
        }
        EXPECT_TRUE(lease->isOwned()) << "the refused lease took the first one's value away";

        lease->release();
        EXPECT_FALSE(lease->isOwned());
        EXPECT_EQ(resolvConf(), originalResolvConf);
        EXPECT_FALSE(tableExists());
        EXPECT_NE(::stat(paths.leaseRecord.c_str(), &record), 0);
        expectPort53Redirected(false);
        // A second release must change nothing, so the restored file has to stay as it is.
        lease->release();
        EXPECT_EQ(resolvConf(), originalResolvConf);
    });
}

TEST_F(SessionDNSLeaseE2E, AResolvConfSomebodyRewroteStays) {
    QUENVAR_REQUIRE_ROOT("private mount and network namespaces, nftables");
    test::runInChildNamespaces(namespaces(), [&] {
        SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0");
        // Truncates and writes in place, because a file that is a mount point cannot be replaced
        // by a rename.
        FILE* file = std::fopen("/etc/resolv.conf", "w");
        ASSERT_NE(file, nullptr);
        std::fputs("nameserver 192.0.2.99\n", file);
        std::fclose(file);
        // Ownership follows what the file says now, not the fact that this object once took the
        // lease.
        EXPECT_FALSE(lease.isOwned());

        lease.release();
        EXPECT_EQ(resolvConf(), "nameserver 192.0.2.99\n");
        EXPECT_FALSE(tableExists()) << "the redirect is ours whatever happened to the file";
        struct stat record {};
        EXPECT_NE(::stat(paths.leaseRecord.c_str(), &record), 0);
    });
}

// A helper killed with SIGKILL leaves its lease; the next start-up puts the previous resolv.conf back and drops the
// redirect.
TEST_F(SessionDNSLeaseE2E, StartUpRestoresAfterTheHolderWasKilled) {
    QUENVAR_REQUIRE_ROOT("private mount and network namespaces, nftables");
    test::runInChildNamespaces(namespaces(), [&] {
        // The pipe tells the parent when the lease has been taken, so that the kill cannot come
        // too early.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The holder shares this child's namespaces, so the file and the table it changed remain
        // to be examined after its death.
        pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            ::close(ready[0]);
            try {
                // Static, so that the lease outlives the try block; an automatic object would be
                // destroyed on leaving it, before the parent kills the process.
                static SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0");
                (void)!::write(ready[1], "y", 1);
            } catch (...) {
                (void)!::write(ready[1], "n", 1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 0;
        // The parent has closed its own write end, so a holder that died without answering gives
        // end of file here instead of a hang.
        ASSERT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // Checked only after the holder was killed and reaped, so that a refused lease leaves no
        // process waiting behind.
        ASSERT_EQ(answer, 'y') << "the holder could not take the lease";
        EXPECT_NE(resolvConf(), originalResolvConf);
        EXPECT_TRUE(tableExists());

        // The proxy side gets no settings and a snapshot path that the test never writes, which
        // leaves the DNS recovery as the part under test.
        SystemProxy proxy([]() -> std::unique_ptr<NetworkProxySettings> { return nullptr; },
                          directory.path("state/proxy-snapshot.plist"));
        std::ostringstream standardError;
        restoreSavedSystemSettings(
            proxy, [&] { return recoverResolvConfLease(paths); }, standardError);
        EXPECT_EQ(standardError.str(), "");
        EXPECT_EQ(resolvConf(), originalResolvConf);
        EXPECT_FALSE(tableExists());
        struct stat record {};
        EXPECT_NE(::stat(paths.leaseRecord.c_str(), &record), 0);

        // A lease can be taken again afterwards.
        SystemDNSLease again(store(), "0C7E3F4A-3333-4222-8333-944455556666", "tun0");
        EXPECT_TRUE(again.isOwned());
    });
}

} // namespace
} // namespace quenvar
