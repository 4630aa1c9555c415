#pragma once

#include "QuenvarCore/platform/SystemDNSStore.h"

#include <functional>
#include <string>

namespace quenvar {

// The session DNS through systemd-resolved (org.freedesktop.resolve1 on the system bus): the tunnel's link gets
// the DNS server 127.0.0.1 port 10891, the routing domain "~." and the default route; releasing reverts the link.
// The value is the lease's own while the link's DNS servers and domains are exactly those. Each call opens its own
// bus connection, so the store keeps no connection between a lease and its release.
class ResolvedDNSStore final : public SystemDNSStore {
public:
    // Gives the interface index of a name; 0 when there is none.
    using InterfaceIndex = std::function<int(const std::string& interfaceName)>;

    explicit ResolvedDNSStore(std::string busAddress, InterfaceIndex interfaceIndex = {});

    // The link already has DNS servers.
    bool hasValue(const SessionDNSKey& key) override;
    bool addTemporaryValue(const SessionDNSKey& key) override;
    bool holdsSessionValue(const SessionDNSKey& key) override;
    void removeValue(const SessionDNSKey& key) override;
    // The link's value is the session's only state.
    void endSession(const SessionDNSKey&) override {}
    int lastStatus() const noexcept override { return lastStatus_; }

private:
    struct Bus;
    int linkIndex(const SessionDNSKey& key);

    std::string busAddress_;
    InterfaceIndex interfaceIndex_;
    int lastStatus_ = 0;
};

} // namespace quenvar
