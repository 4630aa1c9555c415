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
    // False while the service's settings cannot be reached at all (a desktop user without a session bus now): a
    // restore keeps its snapshot entry for a later attempt instead of dropping it.
    bool reachable = true;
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
    // The services an apply covers.
    virtual std::vector<NetworkProxyService> services() = 0;
    // The service a snapshot entry names as it is now, whether or not `services` lists it; absent when there is no
    // such service any more.
    virtual std::optional<NetworkProxyService> service(const std::string& identifier) = 0;
    // The current configuration of a service's proxy protocol; absent when it has none or it is unreadable.
    virtual std::optional<PropertyList::Dictionary> proxyConfiguration(const std::string& service) = 0;
    virtual bool setProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration) = 0;
    // The write of a restore, with the service's snapshot entry beside the configuration to write. A platform whose
    // keys are coupled (GNOME's one mode for every protocol) needs the saved values to map the restore onto its own
    // settings; by default it is an ordinary write.
    virtual bool restoreProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration,
                                           const PropertyList::Dictionary& saved) {
        (void)saved;
        return setProxyConfiguration(service, configuration);
    }
    // Makes what was written the system's setting; false when it did not take hold.
    virtual bool commitAndApply() = 0;
    // The platform status of the last failed call; 0 when none failed.
    virtual int lastStatus() const noexcept = 0;
};

} // namespace quenvar
