/*
 * Checks how the listening ports of one process are found: first the reading of the kernel's
 * socket table as text, then the match between its entries and the sockets a process holds. The
 * second test opens real loopback sockets and asks about its own pid. The table gives port, state
 * and inode for sockets of many processes, so the port alone does not tell whose a socket is.
 */
#include "runtime/ProcessListeners.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

TEST(SocketTable, ReadsPortAndInodeOfTheEntriesInTheState) {
    // Ports are hexadecimal after the colon: 2A8A is 10890 and 2A8B is 10891. The third entry has
    // an IPv6 address of 32 digits. State 0A is listening, 01 is an established connection, and
    // the inode is the tenth field. Port 1FFFF is 131071, above 65535, so that entry is dropped
    // like the garbage and the heading.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2A8A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4271 1 0 100\n"
        "   1: 0100007F:2A8A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4272 1 0 100\n"
        "   2: 00000000000000000000000000000000:2A8B 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 99\n"
        "   3: garbage\n"
        "   4: 0100007F:1FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5000 1\n";
    EXPECT_EQ(socketTableEntries(table, 0x0A), (std::vector<SocketTableEntry>{{10890, 4271}, {10891, 99}}));
    EXPECT_EQ(socketTableEntries(table, 0x01), (std::vector<SocketTableEntry>{{10890, 4272}}));
    EXPECT_TRUE(socketTableEntries("", 0x0A).empty());
}

// The port in the address stays 0, so the kernel picks a free one, and getsockname reads it back.
// The caller must keep the returned descriptor, since closing it gives the port up.
UniqueFd boundSocket(int type, std::uint16_t& port) {
    UniqueFd socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return socket;
}

// Only sockets the process itself holds count: a TCP socket bound without listening does not.
TEST(ProcessListeners, AreTheListeningAndBoundSocketsOfTheProcessItself) {
    std::uint16_t listening = 0;
    std::uint16_t bound = 0;
    std::uint16_t datagram = 0;
    const UniqueFd listener = boundSocket(SOCK_STREAM, listening);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const UniqueFd unlistened = boundSocket(SOCK_STREAM, bound);
    const UniqueFd udp = boundSocket(SOCK_DGRAM, datagram);

    const std::optional<CoreListeners> own = processListeners(::getpid());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->tcp.contains(listening));
    EXPECT_FALSE(own->tcp.contains(bound));
    EXPECT_TRUE(own->udp.contains(datagram));
    EXPECT_FALSE(own->tcp.contains(datagram));

    // Reading another process's descriptors may be refused, in which case there is no answer to
    // check. If there is one, our port must be missing from it although the socket table lists it.
    const std::optional<CoreListeners> init = processListeners(1);
    if (init) {
        EXPECT_FALSE(init->tcp.contains(listening)) << "another process's sockets are not ours";
    }
    EXPECT_FALSE(processListeners(0));
}

} // namespace
} // namespace quenvar::test
