#pragma once

#include "QuenvarCore/format/PropertyList.h"

#include <optional>
#include <string>
#include <vector>

namespace quenvar {

// One network service of the proxy preferences.
struct NetworkProxyService {
    std::string identifier; // empty when the service has none
    bool enabled = false;
    bool hasProxyProtocol = false;
};

// The system's per-service proxy preferences, as the system SOCKS proxy reads and writes them. A service's proxy
// configuration is a dictionary with the keys "HTTPEnable", "HTTPSEnable", "SOCKSEnable", "ProxyAutoConfigEnable",
// "ProxyAutoDiscoveryEnable" (integers 0 or 1), "SOCKSProxy" (text), "SOCKSPort" and "SOCKSUser", plus whatever
// else the platform keeps there. The session is locked from the first read to the last write of one operation.
// Implementations never throw; a false answer is a refusal and `lastStatus` tells why.
class NetworkProxySettings {
public:
    virtual ~NetworkProxySettings() = default;

    virtual bool lock() = 0;
    virtual void unlock() = 0;
    virtual std::vector<NetworkProxyService> services() = 0;
    // The current configuration of a service's proxy protocol; absent when it has none or it is unreadable.
    virtual std::optional<PropertyList::Dictionary> proxyConfiguration(const std::string& service) = 0;
    virtual bool setProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration) = 0;
    // Makes what was written the system's setting; false when it did not take hold.
    virtual bool commitAndApply() = 0;
    // The platform status of the last failed call; 0 when none failed.
    virtual int lastStatus() const noexcept = 0;
};

} // namespace quenvar
