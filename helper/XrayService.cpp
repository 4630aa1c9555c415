#include "helper/XrayService.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "helper/HelperFailure.h"
#include "helper/SessionMessages.h"
#include "helper/SystemDNSLease.h"

namespace quenvar {

std::uint64_t XrayService::cancellationGeneration() {
    return withState([](const XrayServiceState& state) { return state.cancellationGeneration; });
}

std::uint64_t XrayService::raiseCancellationGeneration() {
    return withState([](XrayServiceState& state) { return ++state.cancellationGeneration; });
}

bool XrayService::isCurrentGeneration(std::uint64_t generation) {
    return cancellationGeneration() == generation;
}

void XrayService::leaseSystemDNS(const std::shared_ptr<CoreProcess>& xray, const std::function<bool()>& xrayRunning,
                                 std::uint64_t generation, const std::string& tunnelInterface,
                                 const SystemDNSStoreFactory& makeStore) {
    auto stillCurrent = [&](const XrayServiceState& state) {
        return xray && state.process == xray && xrayRunning() && state.cancellationGeneration == generation;
    };
    std::shared_ptr<SystemDNSLease> previous = withState([&](XrayServiceState& state) {
        if (!stillCurrent(state)) {
            throw HelperFailure(std::string(SessionMessages::cancelled));
        }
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
    if (!kept) {
        lease->release();
        throw HelperFailure(std::string(SessionMessages::cancelled));
    }
}

void XrayService::clearRunningState(XrayServiceState& lockedState, const std::shared_ptr<CoreProcess>& stoppedBridge,
                                    const std::shared_ptr<CoreProcess>& stoppedProcess,
                                    const std::shared_ptr<SystemDNSLease>& releasedLease) {
    if (lockedState.protectedSession) {
        // The attempt identifier lives in the session object, which comes with the protected commands; until
        // then only the peer is known here.
        lockedState.joinedProtected =
            XrayServiceState::JoinedProtected{lockedState.protectedSession->uid, lockedState.protectedSession->pid, {}};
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

} // namespace quenvar
