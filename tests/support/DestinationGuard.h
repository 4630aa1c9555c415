#pragma once

#include <sys/socket.h>

namespace quenvar::test {

// Whether an address belongs to the tests' own world: loopback, a local socket, or the documentation networks the
// namespace world uses (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32). An IPv4-mapped IPv6 address
// counts as its IPv4 address.
bool isTestWorldDestination(const sockaddr& address, socklen_t length) noexcept;

// Installs the HTTPS destination check of every test executable: a connection anywhere else fails the running test
// and is refused before a packet leaves.
void installDestinationGuard();

} // namespace quenvar::test
