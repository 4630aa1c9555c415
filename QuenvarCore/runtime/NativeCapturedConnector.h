#pragma once

#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/platform/InterfaceClassifier.h"
#include "QuenvarCore/runtime/NativeCapturedResolutionPolicy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenvar {

// The physical interface a resolver was captured on: its name, index and type at capture time.
struct NativeCapturedInterface {
    std::string name;
    std::uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
};

// The path a ready connection took.
struct NativeCapturedPath {
    // The connection really leaves through the captured interface: the socket is still pinned to its index, the
    // interface is still active and of the captured type, and the local address is one of its own.
    bool satisfied = false;
    // The peer's family and address text; none when the peer is of neither family.
    std::optional<NativeCapturedAddressFamily> remoteFamily;
    std::string remoteAddress;
};

enum class NativeCapturedConnectionState {
    ready,     // connected; the path tells how
    failed,    // every address failed, or the ready connection broke
    cancelled, // ended by cancel; always the last event
};

struct NativeCapturedConnectionEvent {
    NativeCapturedConnectionState state = NativeCapturedConnectionState::failed;
    NativeCapturedPath path; // ready only
};

// One family's connection of a name task. Destroying it cancels it.
class NativeCapturedConnection {
public:
    virtual ~NativeCapturedConnection() = default;
    // Ends the connection; a cancelled event follows once. Idempotent.
    virtual void cancel() noexcept = 0;
};

// The connection layer of a captured resolver: TCP connections to a host's HTTPS port, pinned to the captured
// interface and restricted to one address family.
class NativeCapturedConnector {
public:
    using Events = std::function<void(const NativeCapturedConnectionEvent&)>;

    virtual ~NativeCapturedConnector() = default;

    // Starts one family's connection to (host, 443). Its events are posted onto the resolver's queue in order, never
    // delivered inside this call, and end with exactly one cancelled event once it is cancelled.
    virtual std::unique_ptr<NativeCapturedConnection> connect(const std::string& host,
                                                              NativeCapturedAddressFamily family, Events events) = 0;
};

// Makes the connector of one resolver, whose events go onto that resolver's queue.
using NativeCapturedConnectorFactory = std::function<std::shared_ptr<NativeCapturedConnector>(
    const NativeCapturedInterface& captured, const std::shared_ptr<SerialQueue>& queue)>;

} // namespace quenvar
