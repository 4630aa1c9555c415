#pragma once

#include "QuenvarCore/platform/HTTPSTransport.h"
#include "runtime/RuntimeEnvelope.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// How the runtime's requests reach the service: only through the captured physical interface.
class CapturedRoute {
public:
    virtual ~CapturedRoute() = default;
    // An address of `host` as reached through the interface (IPv4 before IPv6); empty when none was found.
    virtual std::string address(const std::string& host) = 0;
    // Pins a socket of a request to the interface before it connects; false when it cannot be pinned.
    virtual bool pin(int socket) = 0;
};

// Where the service is: ServiceEndpoints' runtime host on port 443 with the system's trust store in the product.
struct RuntimeServiceEndpoint {
    std::string host;
    std::uint16_t port = 443;
    std::optional<std::filesystem::path> caBundle;
};

// The import challenge's answer: a nonce of 32 bytes (43 URL-safe base64 characters) and when it ends.
struct ImportChallenge {
    std::string importAction;
    std::uint64_t expiresAt = 0;

    // {"expiresAt":N,"importAction":"…"}, written here: the runtime's reply to control "importChallenge".
    std::string encoded() const;
};

// The import commit's answer: imported, when it was recorded and until when the record holds.
struct ImportCommit {
    std::uint64_t observedAt = 0;
    std::uint64_t validUntil = 0;

    // {"imported":true,"observedAt":N,"validUntil":M}: the runtime's reply to control "importCommit".
    std::string encoded() const;
};

// The strict readers of the three answers (runtime/ServiceContract.md). Each throws NativeDesktopRuntimeFailure
// format (or the strict scan's and reader's own errors) for anything but exactly the contract's shape.
BootstrapGrant readBootstrapReply(std::string_view body, std::uint64_t now);
ImportChallenge readImportChallengeReply(std::string_view body);
ImportCommit readImportCommitReply(std::string_view body);

// The service's three calls of the runtime, each one HTTPS POST through the captured route with verified TLS.
// A status other than 200 or a failed transfer is NativeDesktopRuntimeFailure unavailable (the transport's error
// nested); an answer of another shape fails as its reader does.
class RuntimeServiceClient {
public:
    static constexpr std::size_t largestReply = 4096;

    RuntimeServiceClient(HTTPSTransport& transport, RuntimeServiceEndpoint endpoint, CapturedRoute& route);

    BootstrapGrant bootstrap(std::uint64_t now, std::stop_token stop);
    ImportChallenge importChallenge(const std::string& subscriptionToken, const std::string& installationID,
                                    std::stop_token stop);
    ImportCommit importCommit(const std::string& subscriptionToken, const std::string& installationID,
                              const std::string& actionNonce, const std::optional<nlohmann::json>& deviceInfo,
                              std::stop_token stop);

private:
    std::string post(std::string_view path, const nlohmann::json& body, std::stop_token stop);

    HTTPSTransport& transport_;
    RuntimeServiceEndpoint endpoint_;
    CapturedRoute& route_;
};

} // namespace quenvar
