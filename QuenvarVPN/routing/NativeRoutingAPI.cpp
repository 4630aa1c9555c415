#include "QuenvarVPN/routing/NativeRoutingAPI.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/routing/NativeHTTPRequest.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

std::optional<std::string_view> viewOf(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

} // namespace

NativeServerReply NativeRoutingAPI::send(HTTPSRequest request, std::int64_t limit, std::stop_token stop) const {
    if (environment.adjustRequest) {
        environment.adjustRequest(request);
    }
    const double started = nativeUptimeSeconds(*environment.clock);
    NativeHTTPRequest transport(limit, *environment.transport, environment.bundle);
    HTTPSResponse response;
    try {
        const std::stop_callback cancelTransport(stop, [&transport] { transport.cancel(); });
        response = transport.run(std::move(request));
    } catch (const NativeRoutingError& error) {
        if (error.code() != Code::unavailable) {
            throw;
        }
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        // The re-send through a private core comes with route selection; until then the direct path is the only one.
        throw;
    }
    NativeServerReply reply;
    reply.serverSeconds =
        nativeServerSeconds(viewOf(response.headers.first("Date")), viewOf(response.headers.first("Age")));
    reply.bypassMaintenance = nativeBypassMaintenance(viewOf(response.headers.first("X-Quenvar-Bypass-State")));
    reply.data = std::move(response.body);
    reply.started = started;
    return reply;
}

HTTPSRequest NativeRoutingAPI::accountRequest(const Url& subscriptionURL, const std::string& installationID) {
    const auto token = NativeControlIngress::subscriptionToken(subscriptionURL);
    if (!token || !InstallationIdentity::isValid(installationID)) {
        throw NativeRoutingError(Code::format);
    }
    HTTPSRequest request;
    request.method = "POST";
    request.url = NativeControlIngress::directBase().text() + "native/v1/account";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"subscriptionToken", *token}, {"installationID", installationID}}.dump();
    return request;
}

double NativeAccountReading::serverTime(double uptime) const noexcept {
    const double elapsed = uptime - started;
    return serverAtStart + (elapsed > 0 ? elapsed : 0);
}

NativeAccountReading NativeRoutingAPI::account(const Url& subscriptionURL, const std::string& installationID,
                                               std::stop_token stop) const {
    const NativeServerReply reply = send(accountRequest(subscriptionURL, installationID), accountReplyLimit, stop);
    NativeAccountReading reading;
    reading.serverAtStart = reply.serverSeconds + 1;
    reading.started = reply.started;
    reading.state = NativeAccountState::parse(reply.data, reading.serverTime(nativeUptimeSeconds(*environment.clock)));
    return reading;
}

} // namespace quenvar
