/*
 * Answers whether a protected tunnel is really in place, still alive, or gone. Each answer
 * combines the service's recorded state with fresh look-ups of routes, interfaces, processes and
 * the runtime session. State is read in short `withState` calls and the slower questions are asked
 * between them, so a step that depends on a field reads it anew. When the routes are gone, the
 * wait also releases the DNS lease and clears the tunnel's record.
 */
#include "helper/TunnelInspector.h"

#include "QuenvarCore/base/Cancellation.h"
#include "helper/SystemDNSLease.h"

#include <string>

namespace quenvar {
namespace {

constexpr std::chrono::milliseconds routesGonePoll{10};

} // namespace

TunnelInspector::TunnelInspector(XrayService& service, Facilities facilities)
    : service_(service)
    , facilities_(std::move(facilities)) {
    // A caller may supply its own sleep; the default can be cut short through the stop token.
    if (!facilities_.sleep) {
        facilities_.sleep = [](std::chrono::milliseconds duration, std::stop_token stop) {
            return sleepFor(duration, std::move(stop));
        };
    }
}

std::optional<pid_t> TunnelInspector::recordedCaptureProcess(const std::shared_ptr<CoreProcess>& capture) {
    // Compares the pointers, so another process object recorded in the meantime does not count,
    // even if it is of the same kind.
    const bool recorded =
        service_.withState([&](const XrayServiceState& state) { return state.protectedCapture == capture; });
    if (!recorded) {
        return std::nullopt;
    }
    const std::optional<pid_t> pid = facilities_.processes.runningProcessID(capture);
    if (!pid || *pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::optional<NativeDesktopTunnelWitness>
TunnelInspector::utunInterfaceOwned(const std::shared_ptr<CoreProcess>& capture) {
    // An empty pointer would equal an empty record in the comparison made by
    // `recordedCaptureProcess`, so it is turned away first.
    if (!capture) {
        return std::nullopt;
    }
    const std::optional<pid_t> before = recordedCaptureProcess(capture);
    if (!before) {
        return std::nullopt;
    }
    const std::optional<std::set<std::string>> names = facilities_.ownership.tunnelNames(*before);
    // The process may have ended or been replaced during the scan, and its number reused: look again.
    const std::optional<pid_t> after = recordedCaptureProcess(capture);
    // Exactly one tunnel must belong to the process. With none, or with two such as tun0 and tun1,
    // no single interface can be named as the witness.
    if (!names || !after || *after != *before || names->size() != 1) {
        return std::nullopt;
    }
    const std::string& name = *names->begin();
    const unsigned index = facilities_.routes.interfaceIndex(name);
    if (!NativeDesktopTunnelWitness::isValid(name, index)) {
        return std::nullopt;
    }
    return NativeDesktopTunnelWitness(name, index);
}

// True only when the destination has a route through another interface that exists. A missing
// route does not count as having left the tunnel.
bool TunnelInspector::routeLeftInterface(std::string_view destination, std::string_view tunnelInterfaceName) {
    const std::optional<std::string> routed = facilities_.routes.routeInterface(destination);
    if (!routed || routed->empty() || *routed == tunnelInterfaceName) {
        return false;
    }
    return facilities_.routes.interfaceIndex(*routed) != 0;
}

bool TunnelInspector::waitForProtectedRoutesGone(std::stop_token stop) {
    // A copy taken under the lock; the loop below keeps comparing against this tunnel even if the
    // record changes.
    const std::optional<XrayServiceState::ProtectedTunnel> tunnel =
        service_.withState([](const XrayServiceState& state) { return state.protectedTunnel; });
    if (!tunnel) {
        return true;
    }
    const Clock::MonotonicTime deadline = facilities_.clock.monotonicNow() + protectedRoutesGoneWait;
    while (true) {
        // A record without a witness names no interface to wait for.
        bool gone = tunnel->witness == nullptr;
        if (!gone) {
            const NativeDesktopTunnelWitness& witness = *tunnel->witness;
            const unsigned currentIndex = facilities_.routes.interfaceIndex(witness.interfaceName);
            // Every probe destination must have left; the first that has not settles this round.
            bool routesLeft = true;
            for (const std::string_view destination : routeProbeDestinations) {
                if (!routeLeftInterface(destination, witness.interfaceName)) {
                    routesLeft = false;
                    break;
                }
            }
            // Comparing indexes detects an interface recreated under the same name: if the witness
            // recorded 7 and the name now has 9, the recorded one is gone.
            gone = routesLeft && currentIndex != witness.interfaceIndex;
        }
        if (gone) {
            // Read again because the wait may have been long. The release runs outside the lock,
            // and the pointer is kept so that `forgetProtectedTunnel` clears this lease and not a
            // newer one.
            const std::shared_ptr<SystemDNSLease> lease =
                service_.withState([](const XrayServiceState& state) { return state.dnsLease; });
            if (lease && facilities_.releaseLease) {
                facilities_.releaseLease(lease);
            }
            service_.withState([&](XrayServiceState& state) { forgetProtectedTunnel(state, lease); });
            return true;
        }
        // The deadline is tested after a look at the routes, so at least one look is made however
        // short the wait. A sleep that was stopped ends the wait with false, and the record stays
        // in place.
        if (!facilities_.sleep(routesGonePoll, stop) || facilities_.clock.monotonicNow() >= deadline) {
            return false;
        }
    }
}

bool TunnelInspector::leaseOwned(const std::shared_ptr<SystemDNSLease>& lease) {
    if (facilities_.leaseOwned) {
        return facilities_.leaseOwned(lease);
    }
    return lease->isOwned();
}

// False for an empty session, for one that is no longer the recorded one, and when no lease is
// held.
bool TunnelInspector::currentWithOwnedLease(const std::shared_ptr<NativeDesktopProtectedSession>& session) {
    const std::shared_ptr<SystemDNSLease> lease = service_.withState([&](const XrayServiceState& state) {
        const bool current = session && state.protectedSession && state.protectedSession->session == session;
        return current ? state.dnsLease : nullptr;
    });
    // Asked outside the lock, as the health command asks it: on this system the lease's ownership is a question to
    // the resolver. Every later step reads the fields again.
    return lease && leaseOwned(lease);
}

bool TunnelInspector::runtimeRunning(const std::shared_ptr<NativeDesktopProtectedSession>& session) {
    try {
        // An answer other than "1" means not running.
        return session->perform(NativeDesktopRuntimeCommand::running, {}) == "1";
    } catch (const std::exception&) {
        // The session decides itself whether the failure closes it.
        return false;
    }
}

bool TunnelInspector::verifyProtectedTunnel(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                            std::string_view name, std::uint32_t index) {
    // Checks both directions: the name must have the expected index, and the tunnel address must
    // belong to that name. The lease is asked first, so a stale session stops here before any
    // route look-up.
    if (!currentWithOwnedLease(session) || facilities_.routes.interfaceIndex(name) != index ||
        facilities_.routes.interfaceName(tunnelAddress) != name) {
        return false;
    }
    for (const std::string_view destination : routeProbeDestinations) {
        if (facilities_.routes.routeInterface(destination) != name) {
            return false;
        }
    }
    std::string witness;
    try {
        witness = session->perform(NativeDesktopRuntimeCommand::witness, {});
    } catch (const std::exception&) {
        return false;
    }
    // Asked after the witness was fetched, so a runtime that stopped right after answering is
    // still noticed.
    if (!runtimeRunning(session)) {
        return false;
    }
    const std::shared_ptr<CoreProcess> capture =
        service_.withState([](const XrayServiceState& state) { return state.protectedCapture; });
    try {
        // With a separate capture process, that process must own the tunnel and the runtime's
        // witness must describe a listener. Without one, the runtime itself must report the
        // expected tunnel.
        if (capture) {
            const std::optional<NativeDesktopTunnelWitness> owned = utunInterfaceOwned(capture);
            if (!owned || owned->interfaceName != name || owned->interfaceIndex != index) {
                return false;
            }
            // Only the parsing matters here: a text that is no listener witness throws and ends as
            // false below.
            NativeDesktopListenerWitness::parse(witness);
            return true;
        }
        const NativeDesktopTunnelWitness reported = NativeDesktopTunnelWitness::parse(witness);
        return reported.interfaceName == name && reported.interfaceIndex == index;
    } catch (const std::exception&) {
        return false;
    }
}

// A lighter test than `verifyProtectedTunnel`: it looks at the lease, the processes and the
// runtime, but not at interfaces or routes.
bool TunnelInspector::protectedSessionAlive(const std::shared_ptr<NativeDesktopProtectedSession>& session) {
    if (!currentWithOwnedLease(session)) {
        return false;
    }
    const std::shared_ptr<CoreProcess> capture =
        service_.withState([](const XrayServiceState& state) { return state.protectedCapture; });
    // No capture process is a valid arrangement; only a recorded one that has stopped fails the
    // test.
    if (capture && !facilities_.processes.runningProcessID(capture)) {
        return false;
    }
    return runtimeRunning(session);
}

void forgetProtectedTunnel(XrayServiceState& lockedState, const std::shared_ptr<SystemDNSLease>& releasedLease) {
    // A lease stored since the caller read its own stays in the state, because it has not been
    // released.
    if (lockedState.dnsLease == releasedLease) {
        lockedState.dnsLease.reset();
    }
    lockedState.protectedTunnel.reset();
    lockedState.coreHealthProxy.reset();
}

} // namespace quenvar
