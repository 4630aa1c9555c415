/*
 * Reduces a list of links and the default route's interface to one path value, classifying each
 * link that is up on the way.
 */
#include "QuenvarCore/platform/NetworkPathMonitor.h"

#include <algorithm>

namespace quenvar {

NetworkPath networkPathOf(const std::vector<NetworkLink>& links, const std::optional<std::string>& defaultInterface,
                          InterfaceClassifier& classifier, const std::set<InterfaceType>& prohibited) {
    NetworkPath path;
    std::vector<NetworkPathInterface> usable;
    for (const NetworkLink& link : links) {
        if (!link.up) {
            continue;
        }
        const InterfaceType type = classifier.type(link.name);
        if (prohibited.contains(type)) {
            continue;
        }
        usable.push_back({link.name, link.index, type});
    }
    std::sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    // A default interface that was skipped above as down or prohibited is not found, so the path
    // stays unsatisfied yet still lists the other links.
    const auto used = defaultInterface
                          ? std::find_if(usable.begin(), usable.end(),
                                         [&](const auto& entry) { return entry.name == *defaultInterface; })
                          : usable.end();
    if (used != usable.end()) {
        path.status = NetworkPath::Status::satisfied;
        path.usedTypes = {used->type};
        // Brings the used link forward without disturbing the rest: indices 1, 2, 3 with 3 in use
        // become 3, 1, 2. The type is read first because used may refer to another link
        // afterwards.
        std::rotate(usable.begin(), used, used + 1);
    }
    path.availableInterfaces = std::move(usable);
    return path;
}

} // namespace quenvar
