#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/SystemDNSStore.h"

#include <memory>
#include <string>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view dnsLeaseErrorDescription =
    "Не удалось подключить системный DNS к VPN. Соединение остановлено, прежние настройки сети не изменены.";

// The lease failure: domain QuenvarDNS, the platform status current when it is made (0 when no call failed).
SystemError dnsLeaseError(int status);

// The session's one temporary DNS value, on the tunnel's interface: taken only where the system holds no DNS value
// yet, released only while it is still the lease's own. Used on the operations queue only.
class SystemDNSLease {
public:
    // Sets the value or throws dnsLeaseError; nothing stays behind after a failure.
    SystemDNSLease(std::shared_ptr<SystemDNSStore> store, std::string identifier, std::string interfaceName);
    // A lease that goes without an explicit release is released.
    ~SystemDNSLease();
    SystemDNSLease(const SystemDNSLease&) = delete;
    SystemDNSLease& operator=(const SystemDNSLease&) = delete;

    const SessionDNSKey& key() const noexcept { return key_; }
    // True while the store is held and the system's value is still exactly the lease's.
    bool isOwned();
    // Removes the value while it is still owned, then ends the store's session. A second call does nothing.
    void release() noexcept;

private:
    SessionDNSKey key_;
    std::shared_ptr<SystemDNSStore> store_;
};

} // namespace quenvar
