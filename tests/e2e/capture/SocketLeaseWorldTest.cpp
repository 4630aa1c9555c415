/*
 * Checks on real sockets that a lease pins a socket to one physical interface, and that a refused
 * socket keeps the binding it had. A test takes a lease for qvphy1 under a generation text, passes
 * sockets to bind() with a generation, and reads the result back from the socket with boundIndex,
 * where 0 means not pinned. Both peers serve the same addresses, so the peer that gets the traffic
 * shows which link carried it. The fork test calls bindSocketToInterface directly, without a
 * lease, as an unprivileged user.
 */
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "tests/e2e/capture/CaptureWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::boundIndex;
using test::EnteredNetwork;
using test::SocketAddress;
using test::TwoPeers;

constexpr std::uint16_t datagramPort = 5353;

struct FamilyRow {
    const char* name;
    int family;
    const char* service;
};
// One service address for each family. The traffic test runs all its steps once for each row, as
// pinning has to hold for IPv4 and IPv6 alike.
const FamilyRow families[] = {{"IPv4", AF_INET, "198.51.100.10"}, {"IPv6", AF_INET6, "2001:db8::10"}};

UniqueFd makeSocket(int family, int type) {
    UniqueFd socket(::socket(family, type | SOCK_CLOEXEC, 0));
    // Not a fatal assertion, because those need a void function. After a failure the caller gets
    // an invalid descriptor and its next system call fails too.
    EXPECT_TRUE(socket) << std::strerror(errno);
    return socket;
}

class SocketLeaseWorldTest : public ::testing::Test {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private network namespaces, veth links and sysfs mounts"); }
};

TEST_F(SocketLeaseWorldTest, ALeasedSocketReachesOnlyItsInterfacesPeer) {
    test::runIsolated([](EnteredNetwork& network) {
        const TwoPeers peers(network);
        const std::string generation = randomUUIDText();
        const auto lease = NativeSocketLease::lease("qvphy1", generation);
        ASSERT_NE(lease, nullptr);
        EXPECT_EQ(lease->index(), peers.index(1));
        for (const FamilyRow& row : families) {
            SCOPED_TRACE(row.name);
            // The main table sends the service address to qvphy0's peer.
            EXPECT_EQ(LinuxRouteInspector().routeInterface(row.service), "qvphy0");

            // Both sinks listen on the same address and port, so only the outgoing link decides
            // which one gets the datagram. The expected sink has up to 2 s, and the other must
            // then stay silent for 200 ms.
            test::DatagramSink first(peers, 0, row.service, datagramPort);
            test::DatagramSink second(peers, 1, row.service, datagramPort);
            const UniqueFd datagram = makeSocket(row.family, SOCK_DGRAM);
            ASSERT_TRUE(lease->bind(datagram.get(), generation));
            EXPECT_EQ(boundIndex(datagram.get()), static_cast<int>(peers.index(1)));
            const SocketAddress target(row.service, datagramPort);
            ASSERT_EQ(::sendto(datagram.get(), "x", 1, 0, target.get(), target.length), 1) << std::strerror(errno);
            EXPECT_TRUE(second.received(2s));
            EXPECT_FALSE(first.received(200ms));

            test::Listener main(peers, 0, row.service);
            test::Listener pinned(peers, 1, row.service);
            const UniqueFd stream = makeSocket(row.family, SOCK_STREAM);
            // Pinned before connect(), because connecting chooses the route. A socket that is
            // already connected is refused, as the next test shows.
            ASSERT_TRUE(lease->bind(stream.get(), generation));
            const SocketAddress https(row.service, 443);
            ASSERT_EQ(::connect(stream.get(), https.get(), https.length), 0) << std::strerror(errno);
            EXPECT_TRUE(test::eventually([&] { return pinned.accepted() == 1; }, 2s));
            // Read only after the pinned listener has counted its connection, so the connection
            // has already landed and this 0 is not merely early.
            EXPECT_EQ(main.accepted(), 0);

            // An unpinned socket takes the main table's way.
            const UniqueFd plain = makeSocket(row.family, SOCK_STREAM);
            ASSERT_EQ(::connect(plain.get(), https.get(), https.length), 0) << std::strerror(errno);
            EXPECT_TRUE(test::eventually([&] { return main.accepted() == 1; }, 2s));
            // The plain connection took main from 0 to 1 while this count stayed at 1, so the
            // lease steers single sockets and leaves the routing table as it was.
            EXPECT_EQ(pinned.accepted(), 1);
        }
    });
}

TEST_F(SocketLeaseWorldTest, SocketsThatCannotBePinnedAreLeftUntouched) {
    test::runIsolated([](EnteredNetwork& network) {
        const TwoPeers peers(network);
        const std::string generation = randomUUIDText();
        const auto lease = NativeSocketLease::lease("qvphy1", generation);
        ASSERT_NE(lease, nullptr);
        test::Listener main(peers, 0, "198.51.100.10");

        // Connected without a pin, so it goes by the main table to peer 0, where the listener
        // above lets the handshake finish.
        const UniqueFd connected = makeSocket(AF_INET, SOCK_STREAM);
        const SocketAddress https("198.51.100.10", 443);
        ASSERT_EQ(::connect(connected.get(), https.get(), https.length), 0) << std::strerror(errno);

        const UniqueFd bound = makeSocket(AF_INET6, SOCK_DGRAM);
        // The address is the wildcard, but the explicit port is enough to make the socket count as
        // bound.
        const SocketAddress port("::", 40123);
        ASSERT_EQ(::bind(bound.get(), port.get(), port.length), 0) << std::strerror(errno);

        const UniqueFd listening = makeSocket(AF_INET, SOCK_STREAM);
        // There is no bind() before it: the kernel picks a free port when an unbound TCP socket
        // starts to listen.
        ASSERT_EQ(::listen(listening.get(), 1), 0);

        // Made directly, since makeSocket passes protocol 0 and an IPv4 raw socket needs a
        // protocol named.
        const UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        ASSERT_TRUE(raw);
        const UniqueFd local(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(local);

        struct Row {
            const char* name;
            int socket;
        };
        const Row rows[] = {
            {"connected TCP", connected.get()}, {"bound to a port", bound.get()},
            {"listening", listening.get()},     {"raw", raw.get()},
            {"AF_UNIX", local.get()},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_FALSE(lease->bind(row.socket, generation));
            EXPECT_EQ(boundIndex(row.socket), 0) << "untouched";
        }
        EXPECT_FALSE(lease->bind(-1, generation));
        // A check of the sign would be enough to refuse -1 above. This number is positive, so the
        // refusal has to come from the descriptor not being open.
        EXPECT_FALSE(bindSocketToInterface(1'000'000, peers.index(1))) << "not an open descriptor";

        // Pinned elsewhere: refused and left there.
        const UniqueFd elsewhere = makeSocket(AF_INET, SOCK_STREAM);
        // Pinned to qvphy0 by the free function, because this test's lease could only pin to
        // qvphy1.
        ASSERT_TRUE(bindSocketToInterface(elsewhere.get(), peers.index(0)));
        EXPECT_FALSE(lease->bind(elsewhere.get(), generation));
        EXPECT_EQ(boundIndex(elsewhere.get()), static_cast<int>(peers.index(0)));

        // Pinned here already: accepted again.
        const UniqueFd again = makeSocket(AF_INET6, SOCK_STREAM);
        ASSERT_TRUE(lease->bind(again.get(), generation));
        EXPECT_TRUE(lease->bind(again.get(), generation));
        EXPECT_EQ(boundIndex(again.get()), static_cast<int>(peers.index(1)));
    });
}

// Linux lets a process without CAP_NET_RAW bind a socket to a device once and refuses it a second time (EPERM), so
// the same index asked for again must not be set again.
TEST_F(SocketLeaseWorldTest, TheSameIndexIsAcceptedAgainByAnUnprivilegedProcess) {
    test::runIsolated([](EnteredNetwork& network) {
        const TwoPeers peers(network);
        // Read before the fork, so that the child needs nothing from `peers`.
        const std::uint32_t index = peers.index(1);
        // Only system calls in the child: the parent has other threads.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups go first and the user id last, because without root the process could no
            // longer change the others. Setting the real, effective and saved ids leaves no way
            // back to root, and giving up root this way also drops CAP_NET_RAW, which the test
            // needs gone.
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(test::TempDirectory::nobodyGid, test::TempDirectory::nobodyGid,
                            test::TempDirectory::nobodyGid) != 0 ||
                ::setresuid(test::TempDirectory::nobodyUid, test::TempDirectory::nobodyUid,
                            test::TempDirectory::nobodyUid) != 0) {
                ::_exit(100);
            }
            const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int code = 0;
            // Each failure sets a bit of its own, so one exit status can report several. A status
            // of 6, for example, says that the first pin worked, the second was refused and the
            // kernel did not answer EPERM.
            if (!bindSocketToInterface(socket, index)) {
                code |= 1;
            }
            if (!bindSocketToInterface(socket, index)) {
                code |= 2;
            }
            const int wanted = static_cast<int>(index);
            // Goes past bindSocketToInterface and sets the same index directly. Only a failure
            // with EPERM passes: success, or any other errno, sets the bit.
            if (::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &wanted, sizeof wanted) == 0 || errno != EPERM) {
                code |= 4; // the platform rule this guards against no longer holds
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit status means something only if the child exited by itself and was not killed by
        // a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the first pin was refused";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the same index was refused the second time";
        EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a second SO_BINDTOIFINDEX was not refused";
        EXPECT_NE(WEXITSTATUS(status), 100) << "could not become nobody";
    });
}

TEST_F(SocketLeaseWorldTest, ADownInterfaceAStaleGenerationAndACancelledLeaseRefuse) {
    test::runIsolated([](EnteredNetwork& network) {
        const TwoPeers peers(network);
        const std::string generation = randomUUIDText();
        const std::string newer = randomUUIDText();
        const auto lease = NativeSocketLease::lease("qvphy1", generation);
        ASSERT_NE(lease, nullptr);

        // The generation is a UUID: another letter case is the same one; any other text is none.
        std::string lowerCase = generation;
        for (char& c : lowerCase) {
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const UniqueFd sameUUID = makeSocket(AF_INET, SOCK_DGRAM);
        EXPECT_TRUE(lease->bind(sameUUID.get(), lowerCase));

        // One socket serves both refusals: if either had pinned it, the index read afterwards
        // would not be 0.
        const UniqueFd stale = makeSocket(AF_INET, SOCK_DGRAM);
        EXPECT_FALSE(lease->bind(stale.get(), newer));
        // The right UUID in braces is refused as well, so the comparison forgives letter case but
        // not extra characters.
        EXPECT_FALSE(lease->bind(stale.get(), "{" + generation + "}"));
        EXPECT_EQ(boundIndex(stale.get()), 0);

        EXPECT_EQ(NativeSocketLease::lease("qvphy1", "not-a-uuid"), nullptr);
        // Loopback exists, unlike qvpeer1 below, and is still refused a lease.
        EXPECT_EQ(NativeSocketLease::lease("lo", generation), nullptr);
        EXPECT_EQ(NativeSocketLease::lease("qvpeer1", generation), nullptr) << "no such interface here";

        // The lease was taken while the link was up, so the refusal shows that bind() looks at the
        // link's state at the time of the call.
        network.ip({"link", "set", "qvphy1", "down"});
        const UniqueFd whileDown = makeSocket(AF_INET, SOCK_DGRAM);
        EXPECT_FALSE(lease->bind(whileDown.get(), generation));
        EXPECT_EQ(boundIndex(whileDown.get()), 0);
        EXPECT_EQ(NativeSocketLease::lease("qvphy1", generation), nullptr);
        EXPECT_FALSE(isActivePhysicalInterface("qvphy1", peers.index(1)));
        EXPECT_TRUE(isActivePhysicalInterface("qvphy0", peers.index(0)));
        // qvphy0 is up and the index belongs to a real interface, but the two do not match. Name
        // and index have to agree.
        EXPECT_FALSE(isActivePhysicalInterface("qvphy0", peers.index(1))) << "another interface's index";
        // With the link up again the same lease works once more, as the next bind shows. The
        // refusal after cancel() can then come only from the cancel.
        network.ip({"link", "set", "qvphy1", "up"});

        const UniqueFd beforeCancel = makeSocket(AF_INET, SOCK_DGRAM);
        EXPECT_TRUE(lease->bind(beforeCancel.get(), generation));
        EXPECT_FALSE(lease->isCancelled());
        lease->cancel();
        EXPECT_TRUE(lease->isCancelled());
        const UniqueFd afterCancel = makeSocket(AF_INET, SOCK_DGRAM);
        EXPECT_FALSE(lease->bind(afterCancel.get(), generation));
        EXPECT_EQ(boundIndex(afterCancel.get()), 0);
        EXPECT_EQ(boundIndex(beforeCancel.get()), static_cast<int>(peers.index(1))) << "pinned sockets stay pinned";
    });
}

} // namespace
} // namespace quenvar
