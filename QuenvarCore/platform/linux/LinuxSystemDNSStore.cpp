/*
 * Chooses the DNS store by where the resolv.conf path leads once symbolic links are followed.
 * Nothing is remembered, so each call looks at the file system again.
 */
#include "QuenvarCore/platform/linux/LinuxSystemDNSStore.h"

#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "QuenvarCore/platform/linux/ResolvedDNSStore.h"

#include <system_error>

namespace quenvar {

bool isResolvedStub(const LinuxDNSPaths& paths) {
    std::error_code error;
    // A missing file or dangling link is an error here and leads to the resolv.conf store.
    const std::filesystem::path target = std::filesystem::canonical(paths.resolvConf, error);
    if (error) {
        return false;
    }
    for (const std::filesystem::path& stub : paths.resolvedStubs) {
        const std::filesystem::path canonicalStub = std::filesystem::canonical(stub, error);
        // A stub path that does not exist is passed over and the next one is tried.
        if (!error && canonicalStub == target) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<SystemDNSStore> makeSystemDNSStore(const LinuxDNSPaths& paths) {
    if (isResolvedStub(paths)) {
        return std::make_unique<ResolvedDNSStore>(paths.systemBus);
    }
    return std::make_unique<ResolvConfDNSStore>(paths);
}

} // namespace quenvar
