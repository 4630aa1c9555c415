/*
 * Resolves a host and binds sockets on one captured interface. `open` takes the socket lease first
 * and the resolver second, and gives up with null if either fails. Callers then look up an address
 * and pin their socket before connecting, and destruction shuts both parts down.
 */
#include "runtime/CapturedServicePath.h"

#include "QuenvarCore/base/UUID.h"

#include <set>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

constexpr std::int64_t resolverJoinMilliseconds = 1000;

} // namespace

std::unique_ptr<CapturedServicePath> CapturedServicePath::open(const NativeCapturedInterface& captured,
                                                               const std::string& host, std::stop_token stop) {
    std::shared_ptr<NativeSocketLease> lease = NativeSocketLease::lease(captured.name, randomUUIDText());
    // The lease is taken by name, and a name can pass to a new interface; the index shows whether
    // it is still the captured one.
    if (!lease || lease->index() != captured.index) {
        return nullptr;
    }
    std::shared_ptr<NativeCapturedResolver> resolver = NativeCapturedResolver::create(captured, {host});
    if (!resolver) {
        return nullptr;
    }
    return std::unique_ptr<CapturedServicePath>(
        new CapturedServicePath(std::move(resolver), std::move(lease), std::move(stop)));
}

CapturedServicePath::CapturedServicePath(std::shared_ptr<NativeCapturedResolver> resolver,
                                         std::shared_ptr<NativeSocketLease> lease, std::stop_token stop)
    : resolver_(std::move(resolver))
    , lease_(std::move(lease)) {
    // The callback holds its own handle to the resolver, not `this`. If stop was already
    // requested, it runs right here in the constructor.
    closeOnStop_.emplace(std::move(stop), std::function<void()>([resolver = resolver_] { resolver->close(); }));
}

CapturedServicePath::~CapturedServicePath() {
    // Resetting first waits for a callback running on another thread, so no stop can reach the
    // resolver during the steps below.
    closeOnStop_.reset();
    lease_->cancel();
    resolver_->close();
    resolver_->join(resolverJoinMilliseconds);
}

std::string CapturedServicePath::address(const std::string& host) {
    // The resolver's own compact array, IPv4 first.
    const nlohmann::json addresses = nlohmann::json::parse(resolver_->resolve(host), nullptr, false);
    // Parsing without exceptions turns bad text into a discarded value, which is not an array, so
    // it too ends as an empty address.
    if (!addresses.is_array() || addresses.empty() || !addresses.front().is_string()) {
        return {};
    }
    return addresses.front().get<std::string>();
}

bool CapturedServicePath::pin(int socket) {
    return lease_->bind(socket, lease_->generation());
}

} // namespace quenvar
