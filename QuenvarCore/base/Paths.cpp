/*
 * Works out the file locations and host names the program uses. System paths are fixed, or the
 * same paths placed under another root; user paths come from environment variables with defaults
 * below the home directory. The environment is passed in as a function, so a caller can supply its
 * own values, and processEnvironment gives the real one.
 */
#include "QuenvarCore/base/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

constexpr std::string_view standardHelperToolsDirectory = "/usr/local/libexec/org.quenvar.vpn";
constexpr std::string_view standardHelperStateDirectory = "/var/lib/QuenvarVPN";
constexpr std::string_view standardHelperSocket = "/var/run/org.quenvar.vpn.helper.sock";

// The leading slash has to go first: joining a root with an absolute path would discard the root.
// With root /tmp/r, /var/lib/QuenvarVPN becomes /tmp/r/var/lib/QuenvarVPN.
std::filesystem::path relativeToRoot(const std::filesystem::path& root, std::string_view absolute) {
    return root / std::filesystem::path(absolute).relative_path();
}

// An unset, empty or relative value counts as absent, so the caller's default applies and a result
// never depends on the working directory.
std::optional<std::filesystem::path> absoluteVariable(const EnvironmentLookup& environment, std::string_view name) {
    auto value = environment(name);
    if (!value || value->empty() || (*value)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> passwordHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with a null result, so both have to be
    // checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // Copies the text, because pw_dir points into the local buffer.
    return std::filesystem::path(found->pw_dir);
}

} // namespace

SystemPaths SystemPaths::standard() {
    return {std::filesystem::path(standardHelperToolsDirectory), std::filesystem::path(standardHelperStateDirectory),
            std::filesystem::path(standardHelperSocket)};
}

SystemPaths SystemPaths::underRoot(const std::filesystem::path& root) {
    return {relativeToRoot(root, standardHelperToolsDirectory), relativeToRoot(root, standardHelperStateDirectory),
            relativeToRoot(root, standardHelperSocket)};
}

EnvironmentLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view doesn't promise, hence the
        // temporary.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

std::optional<UserPaths> UserPaths::fromEnvironment(const EnvironmentLookup& environment) {
    auto home = absoluteVariable(environment, "HOME");
    if (!home) {
        // Reads the password database only when HOME is no absolute path. If that gives no home
        // either, there are no user paths at all, even with the XDG variables set.
        home = passwordHome();
    }
    if (!home) {
        return std::nullopt;
    }
    UserPaths paths;
    paths.home = *home;
    paths.dataHome = absoluteVariable(environment, "XDG_DATA_HOME").value_or(*home / ".local" / "share");
    paths.configHome = absoluteVariable(environment, "XDG_CONFIG_HOME").value_or(*home / ".config");
    paths.cacheHome = absoluteVariable(environment, "XDG_CACHE_HOME").value_or(*home / ".cache");
    // The one directory whose default does not lie below the home directory.
    paths.temporaryDirectory = absoluteVariable(environment, "TMPDIR").value_or("/tmp");
    return paths;
}

const ServiceEndpoints& ServiceEndpoints::standard() {
    // Built once, on the first call, even if several threads arrive together; the reference stays
    // valid afterwards.
    static const ServiceEndpoints endpoints{
        .serviceDomain = "quenvar.net",
        .apiHost = "api.quenvar.net",
        .cdnIngressHost = "edge.quenvar.net",
        .catalogHost = "static.quenvar.net",
        .supportHost = "support.quenvar.net",
        .runtimeHost = "runtime.quenvar.net",
        .subscriptionHosts = {"api.quenvar.net", "sub.quenvar.net"},
    };
    return endpoints;
}

} // namespace quenvar
