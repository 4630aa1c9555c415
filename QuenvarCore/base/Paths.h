#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The helper's fixed places. The helper and the runtime read no path from their environment; tests build these
// under a root directory of their own.
struct SystemPaths {
    std::filesystem::path helperToolsDirectory; // xray, sing-box, QuenvarProtectedRuntime, client.cdhash
    std::filesystem::path helperStateDirectory; // runtime.json, sing-box.json, xray.log, proxy-snapshot.plist
    std::filesystem::path helperSocket;

    static SystemPaths standard();
    static SystemPaths underRoot(const std::filesystem::path& root);
};

// Reads one environment variable; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentLookup processEnvironment();

// The desktop user's directories after the XDG base-directory rules: a relative or empty XDG_* value is ignored.
struct UserPaths {
    std::filesystem::path home;
    std::filesystem::path dataHome;           // XDG_DATA_HOME, default ~/.local/share
    std::filesystem::path configHome;         // XDG_CONFIG_HOME, default ~/.config
    std::filesystem::path cacheHome;          // XDG_CACHE_HOME, default ~/.cache
    std::filesystem::path temporaryDirectory; // TMPDIR, default /tmp

    // Application Support/QuenvarVPN: credentials, snapshots and the Diagnostics folder.
    std::filesystem::path applicationSupportDirectory() const { return dataHome / "QuenvarVPN"; }
    // The typed user-defaults file.
    std::filesystem::path userDefaultsFile() const { return configHome / "QuenvarVPN" / "settings.json"; }

    // Absent only when no home directory can be found (no HOME and no password entry).
    static std::optional<UserPaths> fromEnvironment(const EnvironmentLookup& environment);
};

// The service's hosts. Their values are settings of the build; tests reach them through connect-to overrides and
// injected resolvers, never the real resolver.
struct ServiceEndpoints {
    std::string serviceDomain;  // subscription links live on this domain or a subdomain of it
    std::string apiHost;        // subscription and routing API (direct ingress)
    std::string cdnIngressHost; // CDN-fronted ingress of the same API
    std::string catalogHost;    // location catalog download
    std::string supportHost;    // support-report endpoint
    std::string runtimeHost;    // the protected runtime's bootstrap and import calls (runtime/ServiceContract.md)
    // The hosts whose links carry a subscription token (lower-case). Every rule about "a service host" of a
    // subscription link reads this one list.
    std::vector<std::string> subscriptionHosts;

    static const ServiceEndpoints& standard();
};

} // namespace quenvar
