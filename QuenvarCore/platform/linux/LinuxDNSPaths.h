#pragma once

#include "QuenvarCore/base/Paths.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quenvar {

// The places the Linux session DNS touches. Tests replace every one of them.
struct LinuxDNSPaths {
    std::filesystem::path resolvConf;                 // /etc/resolv.conf
    std::vector<std::filesystem::path> resolvedStubs; // files /etc/resolv.conf points at when resolved's stub serves
    std::filesystem::path leaseRecord;                // the 0600 record of a resolv.conf lease, in the state directory
    std::string systemBus;                            // the system bus that resolved listens on

    static LinuxDNSPaths standard(const SystemPaths& helper);
};

} // namespace quenvar
