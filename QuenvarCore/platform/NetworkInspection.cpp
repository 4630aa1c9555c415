/*
 * Tells tunnel interfaces from others by name and link kind, and probes a loopback port by really
 * connecting to it.
 */
#include "QuenvarCore/platform/NetworkInspection.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quenvar {

bool isTunnelInterface(std::string_view name, const std::set<std::string>& physicalPPPNames,
                       std::string_view linkKind) {
    if (name.starts_with("utun") || name.starts_with("tun") || name.starts_with("ipsec")) {
        return true;
    }
    // For these names the set alone decides and linkKind is not consulted: ppp0 is a tunnel with
    // an empty set and none once the set contains it.
    if (name.starts_with("ppp")) {
        return !physicalPPPNames.contains(std::string(name));
    }
    return linkKind == "wireguard" || linkKind == "tun" || name.starts_with("wg");
}

bool isLocalPortOpen(std::uint16_t port) noexcept {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Running out of descriptors gives the same answer as a closed port.
    if (!socket) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not retried on EINTR: the connection would carry on underneath, and loopback answers at once.
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace quenvar
