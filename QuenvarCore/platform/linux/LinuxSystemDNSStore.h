#pragma once

#include "QuenvarCore/platform/SystemDNSStore.h"
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"

#include <memory>

namespace quenvar {

// True when resolv.conf resolves to one of resolved's stub files: name resolution then goes through resolved, which
// keeps DNS per link.
bool isResolvedStub(const LinuxDNSPaths& paths);

// resolved's per-link store when its stub serves resolv.conf, otherwise the resolv.conf store with its redirect.
std::unique_ptr<SystemDNSStore> makeSystemDNSStore(const LinuxDNSPaths& paths);

} // namespace quenvar
