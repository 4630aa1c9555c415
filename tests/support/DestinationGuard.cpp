/*
 * Sorts socket addresses into those inside the tests' own networks and all others, and hooks that
 * decision into the HTTPS destination check. The installed callback asks isTestWorldDestination
 * first; a refused address is turned into text for the failure message. IPv4 addresses, plain or
 * mapped into IPv6, go through one range test.
 */
#include "tests/support/DestinationGuard.h"

#include "QuenvarCore/platform/HTTPSDestinationCheck.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

bool isWorldIPv4(std::uint32_t address) noexcept {
    const std::uint32_t network24 = address & 0xFFFFFF00u;
    return (address >> 24) == 127 || network24 == 0xC0000200u || network24 == 0xC6336400u || network24 == 0xCB007100u;
}

std::string describe(const sockaddr& address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    } else {
        // Also reached by an IPv4 or IPv6 address too short for its structure, which must not be
        // read.
        return "family " + std::to_string(address.sa_family);
    }
    return text;
}

} // namespace

bool isTestWorldDestination(const sockaddr& address, socklen_t length) noexcept {
    if (address.sa_family == AF_UNIX) {
        return true;
    }
    if (address.sa_family == AF_INET) {
        // The length is checked before the cast, so no bytes past the caller's buffer are read.
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
            return false;
        }
        return isWorldIPv4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    }
    if (address.sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        return false;
    }
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) {
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, ip.s6_addr + 12, sizeof mapped);
        return isWorldIPv4(ntohl(mapped));
    }
    // Only the first 32 bits count, which is the /32 prefix.
    return ip.s6_addr[0] == 0x20 && ip.s6_addr[1] == 0x01 && ip.s6_addr[2] == 0x0d && ip.s6_addr[3] == 0xb8;
}

void installDestinationGuard() {
    setHTTPSDestinationCheck([](const sockaddr& address, socklen_t length) {
        if (isTestWorldDestination(address, length)) {
            return true;
        }
        ADD_FAILURE() << "a connection to " << describe(address, length)
                      << " left the test world; the destination guard refused it";
        // The failure above only marks the test; this result is what refuses the connection.
        return false;
    });
}

} // namespace quenvar::test
