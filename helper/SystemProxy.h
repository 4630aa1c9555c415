#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/NetworkProxySettings.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view systemProxyErrorDescription =
    "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.";
inline constexpr std::string_view proxyConflictErrorDescription =
    "Уже настроен другой системный прокси. Quenvar не будет менять его настройки.";

// Domain Quenvar, the platform status current when it is made (0 when no platform call failed).
SystemError systemProxyError(int status);
// Domain Quenvar, code 1: another proxy is configured and stays as it is.
SystemError proxyConflictError();

// What a service's SOCKS proxy points at while the session runs.
struct SessionSOCKSProxy {
    static constexpr std::string_view host = "127.0.0.1";
    static constexpr std::int64_t port = 10889;
};

// The configuration to write back for a service whose SOCKS proxy is still the session's: "SOCKSEnable",
// "SOCKSProxy", "SOCKSPort" and "SOCKSUser" as saved (removed when the saved entry lacks them), every other key as
// it is now. Absent when the service no longer points at 127.0.0.1:10889.
std::optional<PropertyList::Dictionary> restoredProxySettings(const PropertyList::Dictionary& current,
                                                              const PropertyList::Dictionary& saved);

// The system SOCKS proxy of the "Системный прокси" backend. Before anything changes, the services' proxy settings
// go into the snapshot file (an XML property list, 0600, written atomically); restoring puts back only what still
// points at the session's proxy. Runs on the operations queue (start-up before the socket opens).
class SystemProxy {
public:
    // Opens one preferences session per operation; null when the platform gives none.
    using OpenSettings = std::function<std::unique_ptr<NetworkProxySettings>()>;

    SystemProxy(OpenSettings openSettings, std::filesystem::path snapshotFile);

    // Restores a snapshot left behind first; refuses with the conflict error while any enabled service has another
    // proxy enabled, and with systemProxyError when no enabled service has a proxy protocol.
    void applySystemProxy();
    // Restores from the snapshot file and deletes it; nothing to do without one.
    void restoreSystemProxy();

    const std::filesystem::path& snapshotFile() const noexcept { return snapshotFile_; }

private:
    std::unique_ptr<NetworkProxySettings> openLocked();

    OpenSettings openSettings_;
    std::filesystem::path snapshotFile_;
};

} // namespace quenvar
