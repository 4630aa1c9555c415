/*
 * Points the SOCKS settings of enabled network services at the session's local port and later puts
 * back what they held. The snapshot file carries the old settings across runs: it is written
 * before the first change, read by each restore, cut down to the entries still left and removed
 * when none are. Applying starts with a full restore, so an earlier session is undone before new
 * settings are saved. Applying, restoring and retrying take the same mutex, and the private
 * helpers count on it being held.
 */
#include "helper/SystemProxy.h"

#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "helper/LocalInbounds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quenvar {
namespace {

constexpr std::size_t snapshotLimit = PropertyListLimits{}.maxBytes;

// Unlocks the preferences on every path out of one operation.
class LockedSettings {
public:
    // Takes settings that are non-null and already locked, as openLocked() returns them; the
    // destructor unlocks without asking.
    explicit LockedSettings(std::unique_ptr<NetworkProxySettings> settings)
        : settings_(std::move(settings)) {}
    ~LockedSettings() { settings_->unlock(); }
    LockedSettings(const LockedSettings&) = delete;
    LockedSettings& operator=(const LockedSettings&) = delete;
    NetworkProxySettings* operator->() const noexcept { return settings_.get(); }

private:
    std::unique_ptr<NetworkProxySettings> settings_;
};

// A flag may be stored as an integer, a real or a boolean. Any other type, such as the string "1",
// counts as off.
bool isTrueNumber(const PropertyList& value) {
    if (const std::int64_t* number = value.asInteger()) {
        return *number != 0;
    }
    if (const double* number = value.asReal()) {
        return *number != 0;
    }
    if (const bool* flag = value.asBoolean()) {
        return *flag;
    }
    return false;
}

// Only the switches count: a host and port left behind with SOCKSEnable 0 are no conflict. The
// session's own proxy would be one, which is why applying restores first.
bool hasAnotherProxy(const PropertyList::Dictionary& configuration) {
    for (const PropertyList::Entry& entry : configuration) {
        if ((entry.key == "HTTPEnable" || entry.key == "HTTPSEnable" || entry.key == "SOCKSEnable" ||
             entry.key == "ProxyAutoConfigEnable" || entry.key == "ProxyAutoDiscoveryEnable") &&
            isTrueNumber(entry.value)) {
            return true;
        }
    }
    return false;
}

const PropertyList* member(const PropertyList::Dictionary& dictionary, std::string_view key) {
    for (const PropertyList::Entry& entry : dictionary) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

void setMember(PropertyList::Dictionary& dictionary, std::string_view key, PropertyList value) {
    for (PropertyList::Entry& entry : dictionary) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    dictionary.push_back({std::string(key), std::move(value)});
}

void removeMember(PropertyList::Dictionary& dictionary, std::string_view key) {
    std::erase_if(dictionary, [&](const PropertyList::Entry& entry) { return entry.key == key; });
}

std::string describeErrno(std::string_view what, int errorNumber) {
    return std::string(what) + ": " + std::strerror(errorNumber);
}

// The snapshot as it is on disk: a regular file, never through a symbolic link; absent when there is none.
std::optional<std::string> readSnapshot(const std::filesystem::path& path) {
    SmallFileRead read = readSmallRegularFile(path, snapshotLimit);
    // Only a missing file means there is nothing to restore. Any other failure throws, or an
    // unreadable snapshot would pass for none and the saved settings would be lost from view.
    if (!read.bytes && read.errorNumber != ENOENT) {
        throw Error(describeErrno("Could not read the saved proxy settings", read.errorNumber));
    }
    return std::move(read.bytes);
}

} // namespace

SystemError systemProxyError(int status) {
    return SystemError(errorDomain::quenvar, status, std::string(systemProxyErrorDescription));
}

SystemError proxyConflictError() {
    return SystemError(errorDomain::quenvar, 1, std::string(proxyConflictErrorDescription));
}

std::optional<PropertyList::Dictionary> restoredProxySettings(const PropertyList::Dictionary& current,
                                                              const PropertyList::Dictionary& saved) {
    const PropertyList* host = member(current, "SOCKSProxy");
    const PropertyList* port = member(current, "SOCKSPort");
    // Host and port must both match, in type and value; otherwise someone has changed the proxy
    // since and it is left alone. SOCKSEnable is not looked at, so a proxy merely switched off is
    // still restored.
    if (host == nullptr || host->asString() == nullptr || *host->asString() != sessionSOCKSProxyHost ||
        port == nullptr || port->asInteger() == nullptr || *port->asInteger() != std::int64_t{localSocksPort}) {
        return std::nullopt;
    }
    PropertyList::Dictionary restored = current;
    for (std::string_view key : {"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "SOCKSUser"}) {
        if (const PropertyList* value = member(saved, key)) {
            setMember(restored, key, *value);
        } else {
            removeMember(restored, key);
        }
    }
    return restored;
}

SystemProxy::SystemProxy(OpenSettings openSettings, std::filesystem::path snapshotFile, WatchUserSessions watchSessions)
    : openSettings_(std::move(openSettings))
    , snapshotFile_(std::move(snapshotFile))
    , watchSessions_(std::move(watchSessions)) {}

std::unique_ptr<NetworkProxySettings> SystemProxy::openLocked() {
    std::unique_ptr<NetworkProxySettings> settings = openSettings_ ? openSettings_() : nullptr;
    if (!settings) {
        throw systemProxyError(0);
    }
    // Thrown before a LockedSettings exists, so a failed lock is not followed by an unlock.
    if (!settings->lock()) {
        throw systemProxyError(settings->lastStatus());
    }
    return settings;
}

void SystemProxy::writeSnapshot(const PropertyList::Dictionary& entries) {
    writePrivateFileAtomically(snapshotFile_, writeBinaryPropertyList(PropertyList::dictionary(entries)),
                               ".proxy-snapshot-");
}

// Keeps a watch that is still running and replaces one that has stopped.
void SystemProxy::watchWhile(bool waiting) {
    if (!waiting) {
        watch_.reset();
    } else if ((!watch_ || !watch_->watching()) && watchSessions_) {
        // Null when it cannot start now (no system bus): the next restore tries again.
        watch_.reset();
        // The mutex is held here, so a callback that ran retryWaitingEntries at once on this
        // thread would lock it twice.
        watch_ = watchSessions_([this] { retryWaitingEntries(); });
    }
}

void SystemProxy::applySystemProxy() {
    std::lock_guard guard(operation_);
    // Includes the running session's own entries, so applying twice does not meet its own proxy as
    // a conflict. The preferences are unlocked again by the time this returns, before they are
    // opened anew below.
    const PropertyList::Dictionary waiting = restoreEntries(true);

    LockedSettings settings(openLocked());
    std::vector<std::pair<std::string, PropertyList::Dictionary>> remembered;
    std::vector<NetworkProxyService> services = settings->services();
    for (const NetworkProxyService& service : services) {
        if (!service.enabled || !service.hasProxyProtocol) {
            continue;
        }
        PropertyList::Dictionary configuration =
            settings->proxyConfiguration(service.identifier).value_or(PropertyList::Dictionary{});
        // Thrown before the new snapshot is written and before any service is pointed at the
        // session, so a conflict on the last service leaves the others as they were.
        if (hasAnotherProxy(configuration)) {
            throw proxyConflictError();
        }
        // Without an identifier there is no key to save the settings under, so such a service is
        // checked for a conflict but not changed.
        if (!service.identifier.empty()) {
            remembered.emplace_back(service.identifier, std::move(configuration));
        }
    }
    if (remembered.empty()) {
        throw systemProxyError(settings->lastStatus());
    }

    // An entry still waiting holds what its service had before an earlier session: it wins over what that service
    // shows now.
    PropertyList::Dictionary snapshot = waiting;
    // With A waiting and both A and B remembered, the snapshot keeps A's older entry and gains
    // only B's.
    for (const auto& [identifier, configuration] : remembered) {
        if (member(waiting, identifier) == nullptr) {
            snapshot.push_back({identifier, PropertyList::dictionary(configuration)});
        }
    }
    // Written before any change: a failure after it leaves the file, so that the next restore puts back whatever
    // had already been changed.
    writeSnapshot(snapshot);

    for (auto& [identifier, configuration] : remembered) {
        // Marked before the change, so that a retry leaves the service alone even if a later step
        // throws; a full restore clears the mark.
        applied_.insert(identifier);
        setMember(configuration, "SOCKSEnable", PropertyList::integer(1));
        setMember(configuration, "SOCKSProxy", PropertyList::string(std::string(sessionSOCKSProxyHost)));
        setMember(configuration, "SOCKSPort", PropertyList::integer(std::int64_t{localSocksPort}));
        if (!settings->setProxyConfiguration(identifier, configuration)) {
            throw systemProxyError(settings->lastStatus());
        }
    }
    if (!settings->commitAndApply()) {
        throw systemProxyError(settings->lastStatus());
    }
}

void SystemProxy::restoreSystemProxy() {
    std::lock_guard guard(operation_);
    restoreEntries(true);
}

void SystemProxy::retryWaitingEntries() {
    std::lock_guard guard(operation_);
    restoreEntries(false);
}

// With sessionsOwnToo false, entries named in applied_ are carried over untouched; with true, all
// are tried. If it throws before the file is updated, the snapshot stays whole. A later run then
// writes the same saved values again or passes over services that no longer point at the session.
PropertyList::Dictionary SystemProxy::restoreEntries(bool sessionsOwnToo) {
    std::optional<std::string> bytes = readSnapshot(snapshotFile_);
    if (!bytes) {
        applied_.clear();
        watchWhile(false);
        return {};
    }
    PropertyList root = readPropertyList(*bytes);
    const PropertyList::Dictionary* snapshot = root.asDictionary();
    if (snapshot == nullptr) {
        throw systemProxyError(0);
    }
    // All entries are checked before any service is touched, so a malformed one cannot stop a
    // restore halfway. The unchecked dereference of the saved dictionary below relies on this.
    for (const PropertyList::Entry& entry : *snapshot) {
        if (entry.value.asDictionary() == nullptr) {
            throw systemProxyError(0);
        }
    }
    const auto isSessionsOwn = [&](const std::string& identifier) {
        return !sessionsOwnToo && applied_.count(identifier) != 0;
    };
    // When only the session's own entries are left, the preferences need not be opened or locked.
    // The test for an empty snapshot is needed because all_of is true for an empty range; an empty
    // file goes on to be removed at the end.
    if (!snapshot->empty() && std::all_of(snapshot->begin(), snapshot->end(),
                                          [&](const PropertyList::Entry& entry) { return isSessionsOwn(entry.key); })) {
        watchWhile(false);
        return *snapshot;
    }

    PropertyList::Dictionary left;
    bool waiting = false;
    {
        LockedSettings settings(openLocked());
        for (const PropertyList::Entry& entry : *snapshot) {
            if (isSessionsOwn(entry.key)) {
                left.push_back(entry);
                continue;
            }
            std::optional<NetworkProxyService> service = settings->service(entry.key);
            // The service exists but cannot be reached now, so its entry is kept and the watch is
            // wanted.
            if (service && !service->reachable) {
                left.push_back(entry);
                waiting = true;
                continue;
            }
            if (!service || !service->hasProxyProtocol) {
                continue; // nothing to put back: no such service now
            }
            std::optional<PropertyList::Dictionary> current = settings->proxyConfiguration(entry.key);
            if (!current) {
                continue;
            }
            const PropertyList::Dictionary& saved = *entry.value.asDictionary();
            // Absent when the service has been pointed elsewhere. Nothing is written then, and the
            // entry still leaves the file, since it is not added to what is left.
            std::optional<PropertyList::Dictionary> restored = restoredProxySettings(*current, saved);
            if (restored && !settings->restoreProxyConfiguration(entry.key, *restored, saved)) {
                throw systemProxyError(settings->lastStatus());
            }
        }
        // Comes before any change to the file: an entry is dropped only once its settings have
        // been committed.
        if (!settings->commitAndApply()) {
            throw systemProxyError(settings->lastStatus());
        }
    }
    if (sessionsOwnToo) {
        applied_.clear();
    }
    if (left.empty()) {
        if (::unlink(snapshotFile_.c_str()) != 0 && errno != ENOENT) {
            throw Error(describeErrno("Could not remove the saved proxy settings", errno));
        }
    } else if (left.size() != snapshot->size()) {
        writeSnapshot(left);
    }
    // False also when only the running session's entries are left: the file stays, but no service
    // is being waited for.
    watchWhile(waiting);
    return left;
}

} // namespace quenvar
