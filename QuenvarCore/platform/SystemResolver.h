#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace quenvar {

// What one lookup through the system's resolver gave: its result code (getaddrinfo's, 0 on success, EAI_* otherwise)
// and the numbers of distinct IPv4 and IPv6 addresses found.
struct SystemLookup {
    int code = 0;
    int ipv4 = 0;
    int ipv6 = 0;
};

// The addresses one lookup found: its result code as above and the numeric address texts (inet_ntop's form), in the
// resolver's order without duplicates.
struct SystemAddressLookup {
    int code = 0;
    std::vector<std::string> addresses;
};

// The system's name resolution, behind an interface so that tests never reach the real resolver.
class SystemResolver {
public:
    using AddressesFound = std::function<void(SystemAddressLookup)>;

    virtual ~SystemResolver() = default;

    // Looks `host` up for TCP over both address families. Waits at most `timeout` and returns at once on a stop
    // request; both give code EAI_AGAIN and no addresses. Never throws.
    virtual SystemLookup lookup(const std::string& host, std::chrono::milliseconds timeout,
                                std::stop_token stop) noexcept = 0;

    // Looks `host` up for TCP in one family (AF_INET or AF_INET6) without waiting for the answer: `found` runs once,
    // on a thread of the resolver, with the code and the addresses; or at once, on the calling thread, when no
    // lookup can start (EAI_FAMILY for another family, EAI_AGAIN when the resolver is saturated, EAI_SYSTEM when no
    // thread could be started). A caller that no longer wants the answer lets `found` ignore it. `found` must not
    // throw; this never does.
    virtual void lookUpAddresses(const std::string& host, int family, AddressesFound found) noexcept = 0;
};

// getaddrinfo(3). The call itself cannot be interrupted, so each lookup runs on a thread of its own that outlives an
// abandoned wait and drops its result. The threads still running count against a cap of 8 per resolver: a lookup
// that would need a ninth is answered at once with EAI_AGAIN, so retries against a silent DNS server cannot grow
// threads without end.
class GetAddrInfoResolver final : public SystemResolver {
public:
    static constexpr std::size_t maximumRunningLookups = 8;

    // One lookup for TCP in `family` (AF_UNSPEC for both): getaddrinfo unless a test replaces it.
    using Resolve = std::function<SystemAddressLookup(const std::string& host, int family)>;

    GetAddrInfoResolver();
    explicit GetAddrInfoResolver(Resolve resolve);

    SystemLookup lookup(const std::string& host, std::chrono::milliseconds timeout,
                        std::stop_token stop) noexcept override;
    void lookUpAddresses(const std::string& host, int family, AddressesFound found) noexcept override;

    // The lookups whose threads have not ended, abandoned ones included.
    std::size_t runningLookups() const noexcept;

private:
    struct Shared;

    // Starts `resolve` on a thread of its own and hands its answer to `found` there. 0 when it started, EAI_AGAIN when
    // eight lookups still run, EAI_SYSTEM when no thread could be started.
    int start(const std::string& host, int family, std::function<void(SystemAddressLookup)>& found) noexcept;

    std::shared_ptr<Shared> shared_;
};

} // namespace quenvar
