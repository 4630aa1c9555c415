#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarCore/subscription/LocationCatalog.h"
#include "QuenvarVPN/model/DiagnosticsExport.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/MapScope.h"
#include "QuenvarVPN/model/ModelTimers.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"
#include "QuenvarVPN/routing/NativeRoute.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "QuenvarVPN/shell/StartMode.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "QuenvarVPN/subscription/SubscriptionDownload.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// Everything the model takes from outside, in one record, so that a test replaces all of it. The clock, the timers
// and the random source must outlive the model; the functions may be called after it is gone (from workers that
// still run) and own what they use.
struct ClientModelDependencies {
    // Wall time for dates and the connected counter; monotonic time as the uptime of deadlines and paces.
    const Clock* clock = &Clock::system();
    ModelTimers* timers = &ModelTimers::qt();
    RandomSource* random = &systemRandomSource();
    // The one store of the user defaults (two stores on one settings file overwrite each other).
    std::shared_ptr<KeyValueStore> userDefaults;
    BundleInfo bundle;
    // The user's directories: Application Support/QuenvarVPN/Diagnostics. None without a home: the history then
    // lives in memory.
    std::optional<UserPaths> paths;
    std::filesystem::path helperSocket = SystemPaths::standard().helperSocket;
    // The process's installation gate with its installer; none: every installation fails at once.
    std::shared_ptr<HelperInstallationGate> helperInstallation;
    // How the process was started: render mode makes every model a preview one, and its flags shape the preview.
    StartMode startMode;
    // Whether the application is active (frontmost); hidden to the tray counts as inactive.
    std::function<bool()> applicationActive = [] {
        return true;
    };
    // The interface that carries an IPv4 address, or none. Blocking; called off the main thread.
    std::function<std::optional<std::string>(std::string_view ipv4Address)> interfaceName;
    // One network check of the default route: the lookup and DNS-over-HTTPS lines. Blocking and cancellable;
    // called off the main thread.
    std::function<std::string(std::stop_token stop)> networkCheck;
    // The TCP latency of a location's entry host in milliseconds; none without a figure. Blocking (up to about 14 s);
    // called off the main thread, up to four at once. The application's is TCPProbe over the physical uplink.
    std::function<std::optional<std::int64_t>(const std::string& host, std::uint16_t port)> latencyProbe;
    // The location catalog of the moment; null while there is none.
    std::function<std::shared_ptr<const LocationCatalog>()> catalog = [] {
        return std::shared_ptr<const LocationCatalog>();
    };
    // Where the map places a location. Without country outlines nothing is placed and every scope is the world.
    MapPlacementLookup placeLocation = [](const ServerProfile&) {
        return std::optional<MapPlacement>();
    };

    // The export's save panel (none: nothing is exported) and the alert a failed write shows.
    std::shared_ptr<DiagnosticsFileChooser> diagnosticsFileChooser;
    std::function<void(const std::string& message)> showAlert;
    // The running kernel's release, whose numbers the report shows.
    std::function<std::string()> kernelRelease = runningKernelRelease;

    // Subscription management. The transport of the subscription downloads; `prepareServiceRequest` sees every
    // request before it goes (tests point the service's hosts at their servers and trust their CA there).
    std::shared_ptr<HTTPSTransport> https;
    std::function<void(HTTPSRequest&)> prepareServiceRequest;
    // Who the GET says it is; none for the running system's values.
    std::optional<SubscriptionIdentity> subscriptionIdentity;
    // The keychain the credentials once lived in (read once, for the migration).
    KeychainReader keychain = noKeychain();
    // A user's import: the protected import of the link (blocking, cancellable), the only road an import takes.
    std::function<HTTPSResponse(const Url& url, std::string_view installationID, bool mayStart, std::stop_token stop)>
        protectedImport;
    // Downloads the location catalog once (blocking, never throws); called off the main thread.
    std::function<void()> refreshLocationCatalog;

    // Connecting. Service routing: resolves and proves a route on the given client (blocking, cancellable; called off
    // the main thread; throws NativeRoutingError). None: unavailable.
    std::function<NativeRoute(const NativeRoutingAPI& api, const NativeRouteRequest& request, std::stop_token stop)>
        resolveRoute;
    // The protected connect (on the main thread). None: the process's NativeDesktopProtectedConnection.
    std::function<QCoro::Task<NativeDesktopProtectedConnection::Connected>(
        std::string subscriptionURL, std::string installationID, std::optional<std::string> location,
        NativeDesktopProtectedConnection::Configure configure)>
        protectedConnect;

    // The application's: the system clock, QTimers, OpenSSL random bytes, the running bundle, the XDG directories,
    // the fixed socket, the gate over the pkexec installer, the Qt application state, rtnetlink for the tunnel address,
    // the real network check and the shared location catalog (LocationCatalogCache::prepareShared must have run).
    static ClientModelDependencies standard(std::shared_ptr<KeyValueStore> userDefaults, StartMode startMode);
};

} // namespace quenvar
