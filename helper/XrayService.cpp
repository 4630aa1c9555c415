/*
 * Decides under one lock whether a start may still go on and what a teardown may drop. A start
 * carries the generation read when it began, and each stop raises the counter, so comparing the
 * two tells whether a stop came in between. Slow DNS work runs between two locked checks, because
 * the state may change while the lock is free. A teardown ends in clearRunningState, whose record
 * of the ended session the two protected checks then read.
 */
#include "helper/XrayService.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "helper/HelperFailure.h"
#include "helper/ProtectedWatchdogTimer.h"
#include "helper/SessionMessages.h"
#include "helper/SystemDNSLease.h"

namespace quenvar {

std::uint64_t XrayService::cancellationGeneration() {
    return withState([](const XrayServiceState& state) { return state.cancellationGeneration; });
}

std::uint64_t XrayService::raiseCancellationGeneration() {
    return withState([](XrayServiceState& state) { return ++state.cancellationGeneration; });
}

// Raising and reading under one lock means that no other session can be recorded between the two
// steps. The result is null when none is held.
std::shared_ptr<NativeDesktopProtectedSession> XrayService::raiseGenerationForStop() {
    return withState([](XrayServiceState& state) {
        ++state.cancellationGeneration;
        return state.protectedSession ? state.protectedSession->session : nullptr;
    });
}

// A start that read 4 gets false once a stop has raised the counter to 5.
bool XrayService::isCurrentGeneration(std::uint64_t generation) {
    return cancellationGeneration() == generation;
}

void XrayService::leaseSystemDNS(const std::shared_ptr<CoreProcess>& xray, const std::function<bool()>& xrayRunning,
                                 std::uint64_t generation, const std::string& tunnelInterface,
                                 const SystemDNSStoreFactory& makeStore) {
    // The null check matters because an empty `xray` would equal an empty `state.process`.
    // `xrayRunning` is called with the lock held, so it must not call back into the service.
    auto stillCurrent = [&](const XrayServiceState& state) {
        return xray && state.process == xray && xrayRunning() && state.cancellationGeneration == generation;
    };
    std::shared_ptr<SystemDNSLease> previous = withState([&](XrayServiceState& state) {
        if (!stillCurrent(state)) {
            throw HelperFailure(std::string(SessionMessages::cancelled));
        }
        // The move leaves `dnsLease` empty, so a teardown running from here on does not find the
        // old lease, which this call now releases.
        return std::move(state.dnsLease);
    });
    if (previous) {
        previous->release();
        previous.reset();
    }

    auto lease = std::make_shared<SystemDNSLease>(makeStore(), randomUUIDText(), tunnelInterface);
    const bool kept = withState([&](XrayServiceState& state) {
        if (!stillCurrent(state)) {
            return false;
        }
        state.dnsLease = lease;
        return true;
    });
    // The new lease was never stored, so no teardown would find it; it has to be released here
    // before the throw.
    if (!kept) {
        lease->release();
        throw HelperFailure(std::string(SessionMessages::cancelled));
    }
}

void XrayService::clearRunningState(XrayServiceState& lockedState, const std::shared_ptr<CoreProcess>& stoppedBridge,
                                    const std::shared_ptr<CoreProcess>& stoppedProcess,
                                    const std::shared_ptr<SystemDNSLease>& releasedLease) {
    // With no session held, `joinedProtected` keeps its earlier value, so a repeated teardown does
    // not erase the last attempt.
    if (lockedState.protectedSession) {
        const XrayServiceState::HeldProtectedSession& held = *lockedState.protectedSession;
        lockedState.joinedProtected = XrayServiceState::JoinedProtected{
            held.uid, held.pid, held.session ? held.session->attempt() : std::string()};
        lockedState.protectedSession.reset();
    }
    lockedState.protectedCapture.reset();
    // The timer's last handle goes with the record, which cancels it.
    lockedState.protectedWatchdog.reset();
    if (lockedState.bridge == stoppedBridge) {
        lockedState.bridge.reset();
    }
    if (lockedState.process == stoppedProcess) {
        lockedState.process.reset();
    }
    if (lockedState.dnsLease == releasedLease) {
        lockedState.dnsLease.reset();
    }
    lockedState.retirementUnconfirmed = false;
    lockedState.coreHealthProxy.reset();
    if (lockedState.logHandle) {
        lockedState.logHandle->append("tunnel.stopped; user-or-cleanup=true");
        lockedState.logHandle->close();
        lockedState.logHandle.reset();
    }
}

bool XrayService::mayBeginProtected(const XrayServiceState& lockedState, std::string_view attempt) {
    if (lockedState.protectedSession) {
        return false;
    }
    // After attempt "A" ends, "A" is refused and "B" is accepted.
    return !lockedState.joinedProtected || lockedState.joinedProtected->attempt != attempt;
}

bool XrayService::protectedAlreadyEnded(const XrayServiceState& lockedState, uid_t uid, pid_t pid,
                                        std::string_view attempt) {
    if (lockedState.protectedSession || !lockedState.joinedProtected) {
        return false;
    }
    const XrayServiceState::JoinedProtected& joined = *lockedState.joinedProtected;
    return joined.uid == uid && joined.pid == pid && joined.attempt == attempt;
}

} // namespace quenvar
