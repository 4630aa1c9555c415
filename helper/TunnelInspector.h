#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/RouteInspector.h"
#include "QuenvarCore/platform/TunnelOwnership.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "helper/XrayService.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

// The address every tunnel of the system carries.
inline constexpr std::string_view tunnelAddress = "169.254.77.2";
// Public destinations whose routes must lead into a working tunnel, looked up in this order: two public resolvers'
// IPv4 addresses and the first one's IPv6 address.
inline constexpr std::array<std::string_view, 3> routeProbeDestinations = {"1.1.1.1", "8.8.8.8",
                                                                           "2606:4700:4700::1111"};
// How long the routes of a closed protected tunnel may take to go.
inline constexpr std::chrono::milliseconds protectedRoutesGoneWait{1000};

// How the inspections learn about a core process without owning it.
class CoreProcessProbe {
public:
    virtual ~CoreProcessProbe() = default;
    // The core's process identifier while it runs; none before its launch and once it has ended.
    virtual std::optional<pid_t> runningProcessID(const std::shared_ptr<CoreProcess>& process) = 0;
};

// The helper's tunnel and route inspections. Every one answers false or none instead of failing. The service lock
// is held only to read or clear fields; look-ups run outside it, so each inspection re-reads what it depends on.
// Callers run on the operations queue.
class TunnelInspector {
public:
    // Sleeps for the duration unless stopped first; false when stopped.
    using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
    // Releases a DNS lease; never fails (a lease no longer owned is left alone).
    using ReleaseLease = std::function<void(const std::shared_ptr<SystemDNSLease>&)>;
    // Whether the system's DNS value is still the lease's own; never fails.
    using LeaseOwned = std::function<bool(const std::shared_ptr<SystemDNSLease>&)>;

    struct Facilities {
        RouteInspector& routes;
        TunnelOwnership& ownership;
        CoreProcessProbe& processes;
        ReleaseLease releaseLease;
        const Clock& clock = Clock::system();
        Sleep sleep;           // empty: a real sleep that a stop ends early
        LeaseOwned leaseOwned; // empty: SystemDNSLease::isOwned
    };

    TunnelInspector(XrayService& service, Facilities facilities);

    // The single tunnel device whose descriptors `capture` holds, with its index, provided `capture` runs and is
    // the recorded protected capture before and after the scan, and the device is a valid system tunnel.
    std::optional<NativeDesktopTunnelWitness> utunInterfaceOwned(const std::shared_ptr<CoreProcess>& capture);

    // True when the system's route to `destination` leaves through another interface that exists. No route, an
    // unreachable destination and the tunnel's own interface all count as still in the tunnel.
    bool routeLeftInterface(std::string_view destination, std::string_view tunnelInterfaceName);

    // True at once when no protected tunnel is recorded (nothing is touched). Otherwise waits up to 1 s until the
    // routes to every probe destination have left the tunnel and its interface is gone or has a new index; then
    // releases the DNS lease once, forgets the tunnel and answers true. False when that did not happen in time or
    // `stop` was requested.
    bool waitForProtectedRoutesGone(std::stop_token stop = {});

    // The tunnel of `session` is in place: the session is the recorded one with its DNS lease still owned, the
    // interface `name` has `index` and carries the tunnel address, every probe route leaves through it, the runtime
    // answers `witness` and `running` ("1"), and the tunnel is the capture's single device with the runtime's
    // listeners up, or, without a capture, the one the runtime's own witness names.
    bool verifyProtectedTunnel(const std::shared_ptr<NativeDesktopProtectedSession>& session, std::string_view name,
                               std::uint32_t index);

    // `session` is the recorded one with its DNS lease still owned and its capture, if any, running, and its runtime
    // answers `running` with exactly "1". A session that is not current is not asked.
    bool protectedSessionAlive(const std::shared_ptr<NativeDesktopProtectedSession>& session);

private:
    // The recorded session is `session` and its DNS lease is still owned.
    bool currentWithOwnedLease(const std::shared_ptr<NativeDesktopProtectedSession>& session);
    // The runtime's reply to `running` is exactly "1"; any failure is not.
    static bool runtimeRunning(const std::shared_ptr<NativeDesktopProtectedSession>& session);
    bool leaseOwned(const std::shared_ptr<SystemDNSLease>& lease);

    // The capture's process identifier when it runs and is still the recorded protected capture.
    std::optional<pid_t> recordedCaptureProcess(const std::shared_ptr<CoreProcess>& capture);

    XrayService& service_;
    Facilities facilities_;
};

// With the service lock held: clears the recorded protected tunnel and the core's health proxy, and the DNS lease
// when it is `releasedLease` (both empty counts as the same). A lease stored since then stays.
void forgetProtectedTunnel(XrayServiceState& lockedState, const std::shared_ptr<SystemDNSLease>& releasedLease);

} // namespace quenvar
