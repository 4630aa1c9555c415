/*
 * Holds one DNS value in the system store for as long as the lease lives. The store pointer
 * doubles as the state: once it is null, the lease is over and later calls do nothing.
 */
#include "helper/SystemDNSLease.h"

namespace quenvar {

SystemError dnsLeaseError(int status) {
    return SystemError(errorDomain::dns, status, std::string(dnsLeaseErrorDescription));
}

SystemDNSLease::SystemDNSLease(std::shared_ptr<SystemDNSStore> store, std::string identifier, std::string interfaceName)
    : key_{std::move(identifier), std::move(interfaceName)}
    , store_(std::move(store)) {
    if (!store_) {
        throw dnsLeaseError(0);
    }
    // The look comes first, so an existing value ends the attempt before anything is added.
    if (store_->hasValue(key_) || !store_->addTemporaryValue(key_)) {
        // Read before endSession, so the error carries the status of the failed step and not one
        // left by the cleanup.
        const int status = store_->lastStatus();
        store_->endSession(key_);
        store_.reset();
        throw dnsLeaseError(status);
    }
}

SystemDNSLease::~SystemDNSLease() {
    release();
}

bool SystemDNSLease::isOwned() {
    return store_ && store_->holdsSessionValue(key_);
}

void SystemDNSLease::release() noexcept {
    if (!store_) {
        return;
    }
    // Another program may have replaced the value meanwhile; then it stays, and only the session
    // ends.
    if (isOwned()) {
        store_->removeValue(key_);
    }
    store_->endSession(key_);
    store_.reset();
}

} // namespace quenvar
