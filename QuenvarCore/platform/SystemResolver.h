#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace quenvar {

// What one lookup through the system's resolver gave: its result code (getaddrinfo's, 0 on success, EAI_* otherwise)
// and the numbers of distinct IPv4 and IPv6 addresses found.
struct SystemLookup {
    int code = 0;
    int ipv4 = 0;
    int ipv6 = 0;
};

// The system's name resolution, behind an interface so that tests never reach the real resolver.
class SystemResolver {
public:
    virtual ~SystemResolver() = default;

    // Looks `host` up for TCP over both address families. Waits at most `timeout` and returns at once on a stop
    // request; both give code EAI_AGAIN and no addresses. Never throws.
    virtual SystemLookup lookup(const std::string& host, std::chrono::milliseconds timeout,
                                std::stop_token stop) noexcept = 0;
};

// getaddrinfo(3). The call itself cannot be interrupted, so it runs on a thread of its own that outlives an
// abandoned wait and drops its result.
class GetAddrInfoResolver final : public SystemResolver {
public:
    SystemLookup lookup(const std::string& host, std::chrono::milliseconds timeout,
                        std::stop_token stop) noexcept override;
};

} // namespace quenvar
