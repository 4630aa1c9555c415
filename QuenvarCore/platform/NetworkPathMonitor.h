#pragma once

#include "QuenvarCore/platform/InterfaceClassifier.h"
#include "QuenvarCore/platform/NetworkLinks.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenvar {

// One interface of a network path.
struct NetworkPathInterface {
    std::string name;
    unsigned index = 0;
    InterfaceType type = InterfaceType::other;

    friend bool operator==(const NetworkPathInterface&, const NetworkPathInterface&) = default;
};

// The way the system reaches the network at one moment.
struct NetworkPath {
    enum class Status { satisfied, unsatisfied };

    Status status = Status::unsatisfied;
    // The usable links: the one the path goes through first, then the others in index order.
    std::vector<NetworkPathInterface> availableInterfaces;
    // The types of the links the path goes through (on Linux the default route's link alone); none while
    // unsatisfied.
    std::set<InterfaceType> usedTypes;

    bool usesInterfaceType(InterfaceType type) const noexcept { return usedTypes.contains(type); }

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The path made of the links that are up and the link of the default route (none when there is none): satisfied
// while the default route goes through a link that is up and whose type is not prohibited. Links of a prohibited
// type are left out of the available interfaces.
NetworkPath networkPathOf(const std::vector<NetworkLink>& links, const std::optional<std::string>& defaultInterface,
                          InterfaceClassifier& classifier, const std::set<InterfaceType>& prohibited);

// Watches the system's network path and tells a handler of each change, one call at a time, on the monitor's own
// serial queue (one thread). The first update comes once the current path has been read; later ones only when the
// path differs from the one last delivered.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    // Starts watching; at most once.
    virtual void start(Handler handler) = 0;
    // Stops the updates: no handler call starts after the ones already queued. Safe from any thread, repeatedly.
    virtual void cancel() noexcept = 0;
    // Runs `block` on the monitor's queue after everything queued before it, also after cancel.
    virtual void post(std::function<void()> block) = 0;
};

} // namespace quenvar
