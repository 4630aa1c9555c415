#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// Moves the calling thread into a fresh network namespace and back when it goes. Processes started from this
// thread meanwhile (the `ip` runs, tunnel owners) live in it too. Every `ip` run first checks that the thread is
// still inside, so nothing a test does can reach the host's own links and routes.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Runs /usr/sbin/ip with the arguments (no shell); throws std::runtime_error naming the command unless it
    // exits 0.
    void ip(const std::vector<std::string>& arguments);

private:
    UniqueFd original_;
    ino_t inside_ = 0;
};

// A child process that holds tunnel devices open, as a core holding its tunnel does: it opens /dev/net/tun once per
// entry and attaches the descriptor to that device, then waits. The devices vanish with it.
class TunnelOwner {
public:
    // With `multiQueue` every descriptor is one queue of a multi-queue device, so a name may repeat.
    explicit TunnelOwner(const std::vector<std::string>& devices, bool multiQueue = false);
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
