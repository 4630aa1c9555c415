#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// A child process that holds tunnel devices open, as a core holding its tunnel does: it opens /dev/net/tun once per
// entry and attaches the descriptor to that device, then waits. The devices vanish with it. Started from a thread
// inside a private network namespace, its devices are made there.
class TunnelOwner {
public:
    enum class Kind { tun, tap };

    // With `multiQueue` every descriptor is one queue of a multi-queue device, so a name may repeat.
    explicit TunnelOwner(const std::vector<std::string>& devices, bool multiQueue = false, Kind kind = Kind::tun);
    ~TunnelOwner();
    TunnelOwner(const TunnelOwner&) = delete;
    TunnelOwner& operator=(const TunnelOwner&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Kills and reaps the owner; its devices are gone once this returns.
    void end();

private:
    pid_t pid_ = -1;
    UniqueFd hold_; // the owner exits when this closes
};

} // namespace quenvar::test
