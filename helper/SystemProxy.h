#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/NetworkProxySettings.h"
#include "QuenvarCore/platform/UserSessionWatch.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

// What a service's SOCKS proxy points at while the session runs: 127.0.0.1 and the session's SOCKS port.
inline constexpr std::string_view sessionSOCKSProxyHost = "127.0.0.1";

// The configuration to write back for a service whose SOCKS proxy is still the session's: "SOCKSEnable",
// "SOCKSProxy", "SOCKSPort" and "SOCKSUser" as saved (removed when the saved entry lacks them), every other key as
// it is now. Absent when the service no longer points at 127.0.0.1:10889.
std::optional<PropertyList::Dictionary> restoredProxySettings(const PropertyList::Dictionary& current,
                                                              const PropertyList::Dictionary& saved);

// The system SOCKS proxy of the "Системный прокси" backend. Before anything changes, the services' proxy settings
// go into the snapshot file (a binary property list, 0600, written atomically); restoring puts back only what still
// points at the session's proxy. An entry whose service cannot be reached now (a desktop user without a session bus)
// stays in the file and is tried again at every restore, and whenever a user's session appears: the file goes once
// nothing is left in it. Runs on the operations queue (start-up before the socket opens, the retries posted to it);
// one operation at a time, whichever thread calls.
class SystemProxy {
public:
    // Opens one preferences session per operation; null when the platform gives none.
    using OpenSettings = std::function<std::unique_ptr<NetworkProxySettings>()>;

    // `watchSessions` runs while an entry waits for its service; its callback must hand `retryWaitingEntries` to
    // another thread (the operations queue), since the watch is ended inside an operation. Empty: nothing watched.
    SystemProxy(OpenSettings openSettings, std::filesystem::path snapshotFile, WatchUserSessions watchSessions = {});

    // Restores a snapshot left behind first; refuses with the conflict error while any enabled service has another
    // proxy enabled, and with systemProxyError when no enabled service has a proxy protocol. Entries still waiting
    // for their service stay in the new snapshot.
    void applySystemProxy();
    // Restores every entry of the snapshot file it can reach and deletes the file once nothing is left in it;
    // nothing to do without one.
    void restoreSystemProxy();
    // The same for the entries waiting for their service only: what the running session pointed at its proxy stays.
    void retryWaitingEntries();

    const std::filesystem::path& snapshotFile() const noexcept { return snapshotFile_; }

private:
    std::unique_ptr<NetworkProxySettings> openLocked();
    // The entries left in the file afterwards.
    PropertyList::Dictionary restoreEntries(bool sessionsOwnToo);
    void writeSnapshot(const PropertyList::Dictionary& entries);
    void watchWhile(bool waiting);

    OpenSettings openSettings_;
    std::filesystem::path snapshotFile_;
    WatchUserSessions watchSessions_;
    std::mutex operation_;
    // The services the running session's apply pointed at its proxy; a retry leaves their entries alone.
    std::set<std::string> applied_;
    std::unique_ptr<UserSessionWatch> watch_;
};

} // namespace quenvar
