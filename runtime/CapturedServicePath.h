#pragma once

#include "QuenvarCore/runtime/NativeCapturedConnector.h"
#include "QuenvarCore/runtime/NativeCapturedResolver.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "runtime/RuntimeServiceClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quenvar {

// The captured route of one runtime: a captured resolver on the interface that allows only the service's host, and
// a socket lease of a generation of its own on the same interface. A stop request closes the resolver, so that a
// resolution in progress ends at once rather than after its 3 s.
class CapturedServicePath final : public CapturedRoute {
public:
    // None when the interface cannot be leased now or the resolver refuses it or the host.
    static std::unique_ptr<CapturedServicePath> open(const NativeCapturedInterface& captured, const std::string& host,
                                                     std::stop_token stop);
    // Cancels the lease, closes the resolver and waits up to 1 s for its tasks.
    ~CapturedServicePath() override;
    CapturedServicePath(const CapturedServicePath&) = delete;
    CapturedServicePath& operator=(const CapturedServicePath&) = delete;

    std::string address(const std::string& host) override;
    bool pin(int socket) override;

private:
    CapturedServicePath(std::shared_ptr<NativeCapturedResolver> resolver, std::shared_ptr<NativeSocketLease> lease,
                        std::stop_token stop);

    std::shared_ptr<NativeCapturedResolver> resolver_;
    std::shared_ptr<NativeSocketLease> lease_;
    std::optional<std::stop_callback<std::function<void()>>> closeOnStop_;
};

} // namespace quenvar
