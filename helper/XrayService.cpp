#include "helper/XrayService.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "helper/HelperFailure.h"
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
            throw HelperFailure("Подключение отменено.");
        }
        return std::move(state.dnsLease);
    });
    if (previous) {
        previous->release();
        previous.reset();
    }

    auto lease = std::make_shared<SystemDNSLease>(makeStore(), privateTemporaryName(""), tunnelInterface);
    const bool kept = withState([&](XrayServiceState& state) {
        if (!stillCurrent(state)) {
            return false;
        }
        state.dnsLease = lease;
        return true;
    });
    if (!kept) {
        lease->release();
        throw HelperFailure("Подключение отменено.");
    }
}

} // namespace quenvar
