#pragma once

#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace quenvar {

// Which tunnel devices a process holds open.
class TunnelOwnership {
public:
    virtual ~TunnelOwnership() = default;
    // The names of the tunnel devices attached to the process's open descriptors (a device held twice is named
    // once); none when the descriptors cannot be listed or there are too many to look at.
    virtual std::optional<std::set<std::string>> tunnelNames(pid_t pid) = 0;
};

} // namespace quenvar
