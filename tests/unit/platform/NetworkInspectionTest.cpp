/*
 * Checks two small questions about the host's network: whether an interface counts as a tunnel,
 * judged from its name, its link kind and a set of exempt PPP names, and whether something listens
 * on a local TCP port.
 */
#include "QuenvarCore/platform/NetworkInspection.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "tests/support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(IsTunnelInterfaceTest, NamesKindsAndPhysicalPPPLinks) {
    struct Row {
        const char* name;
        std::set<std::string> physicalPPP;
        const char* kind;
        bool tunnel;
    };
    // The set exempts by exact name: with ppp0 in it, ppp0 is no tunnel but ppp1 still is. Some
    // names are enough without a kind, such as ipsec0 and wg0, while a kind of tun or wireguard is
    // enough under any name. Case matters, so UTUN0 is not recognised.
    const Row rows[] = {
        {"utun3", {}, "tun", true},
        {"tun0", {}, "tun", true},
        {"ipsec0", {}, "", true},
        {"ppp0", {}, "ppp", true},
        {"ppp0", {"ppp0"}, "ppp", false},
        {"ppp1", {"ppp0"}, "ppp", true},
        {"wg0", {}, "", true},
        {"wgvpn", {}, "wireguard", true},
        {"corp", {}, "wireguard", true}, // a WireGuard link under any name
        {"eth0", {}, "veth", false},
        {"en0", {}, "", false},
        {"lo", {}, "", false},
        {"tailscale0", {}, "tun", true}, // a tun device under any name
        {"tap0", {}, "tun", true},       // tap devices are of kind "tun" too
        {"vpn0", {}, "", false},         // a name alone makes no tunnel
        {"UTUN0", {}, "", false},
        {"", {}, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " kind=" + row.kind);
        EXPECT_EQ(isTunnelInterface(row.name, row.physicalPPP, row.kind), row.tunnel);
    }
}

TEST(IsLocalPortOpenTest, OpenOnlyWhileSomethingListens) {
    std::uint16_t port = 0;
    {
        test::LoopbackServer server([](int, std::stop_token) {});
        port = server.port();
        EXPECT_TRUE(isLocalPortOpen(port));
    }
    EXPECT_FALSE(isLocalPortOpen(port));
    // Port 0 is never a listening port; to bind() it means "choose one".
    EXPECT_FALSE(isLocalPortOpen(0));
}

TEST(IsLocalPortOpenTest, AListenerOnAnotherAddressDoesNotCount) {
    // 127.0.0.2 is loopback too, but the check asks 127.0.0.1 only.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.2");
    // The port field is still zero from the initialisation, so the kernel picks a free port and
    // the test cannot collide with a running service.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof address;
    // Writes the chosen port back into the address, in network byte order, hence the ntohs below.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_FALSE(isLocalPortOpen(ntohs(address.sin_port)));
}

} // namespace
} // namespace quenvar
