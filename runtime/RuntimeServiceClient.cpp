/*
 * Sends the runtime's requests as JSON over HTTPS and turns the answers into checked values. A
 * call builds its body and hands it to post, which finds the host's address through the captured
 * route, pins the socket and lets only a status 200 through; the matching reader then bounds the
 * size, demands the exact key set and checks the ranges. The caller therefore gets a complete
 * value or an exception. The transport and the route are held by reference and must outlive the
 * client.
 */
#include "runtime/RuntimeServiceClient.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"

#include <chrono>
#include <exception>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeDesktopRuntimeFailureCode;
using runtimeDocument::integerField;
using runtimeDocument::readObject;
using runtimeDocument::requireKeys;
using runtimeDocument::requireTrue;
using runtimeDocument::stringField;

// 32 bytes are 256 bits, which take 43 base64 characters of 6 bits when no padding is written.
constexpr std::size_t importActionLength = 43;
constexpr std::size_t importActionBytes = 32;
constexpr std::uint64_t longestCommitRecordSeconds = 60;

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

// A colon marks an IPv6 address. It gets brackets, because its own colons would otherwise run into
// those that separate the parts of the resolve entry.
std::string hostInURL(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

} // namespace

std::string ImportChallenge::encoded() const {
    return nlohmann::json{{"expiresAt", expiresAt}, {"importAction", importAction}}.dump();
}

std::string ImportCommit::encoded() const {
    return nlohmann::json{{"imported", true}, {"observedAt", observedAt}, {"validUntil", validUntil}}.dump();
}

BootstrapGrant readBootstrapReply(std::string_view body, std::uint64_t now) {
    // Checked before the parse, so an oversized body costs no parsing; the other readers do the
    // same.
    if (body.size() > RuntimeServiceClient::largestReply) {
        fail(Code::format);
    }
    const StrictObject object = readObject(body);
    requireKeys(object, {"expiresAt", "grant", "outbound"});
    BootstrapGrant grant;
    grant.grant = stringField(object, "grant");
    grant.expiresAt = integerField(object, "expiresAt");
    // Only the kind is checked here. The members of the object go on into the grant, and
    // checkBootstrapGrant sees them together with `now`.
    const StrictValue* outbound = object.find("outbound");
    if (outbound == nullptr || outbound->kind() != StrictValueKind::object) {
        fail(Code::format);
    }
    grant.outbound = outbound->toJSON();
    checkBootstrapGrant(grant, now);
    return grant;
}

ImportChallenge readImportChallengeReply(std::string_view body) {
    if (body.size() > RuntimeServiceClient::largestReply) {
        fail(Code::format);
    }
    const StrictObject object = readObject(body);
    requireKeys(object, {"importAction", "expiresAt"});
    ImportChallenge challenge{stringField(object, "importAction"), integerField(object, "expiresAt")};
    // Yields no value for text that is not canonical, so a nonce that could be spelled in two ways
    // is refused along with a wrong length or a zero expiry.
    const std::optional<std::string> nonce = decodeCanonicalBase64URLUnpadded(challenge.importAction);
    if (challenge.importAction.size() != importActionLength || !nonce || nonce->size() != importActionBytes ||
        challenge.expiresAt == 0) {
        fail(Code::format);
    }
    return challenge;
}

ImportCommit readImportCommitReply(std::string_view body) {
    if (body.size() > RuntimeServiceClient::largestReply) {
        fail(Code::format);
    }
    const StrictObject object = readObject(body);
    requireKeys(object, {"imported", "observedAt", "validUntil"});
    requireTrue(object, "imported");
    ImportCommit commit{integerField(object, "observedAt"), integerField(object, "validUntil")};
    // The order test comes before the subtraction, which is unsigned and would wrap for an earlier
    // end. With observedAt 1000, validUntil 1000 fails, 1060 passes and 1061 fails.
    if (commit.observedAt == 0 || commit.validUntil <= commit.observedAt ||
        commit.validUntil - commit.observedAt > longestCommitRecordSeconds) {
        fail(Code::format);
    }
    return commit;
}

RuntimeServiceClient::RuntimeServiceClient(HTTPSTransport& transport, RuntimeServiceEndpoint endpoint,
                                           CapturedRoute& route)
    : transport_(transport)
    , endpoint_(std::move(endpoint))
    , route_(route) {}

BootstrapGrant RuntimeServiceClient::bootstrap(std::uint64_t now, std::stop_token stop) {
    return readBootstrapReply(post("/runtime/v1/bootstrap", nlohmann::json::object(), stop), now);
}

ImportChallenge RuntimeServiceClient::importChallenge(const std::string& subscriptionToken,
                                                      const std::string& installationID, std::stop_token stop) {
    const nlohmann::json body = {{"installationID", installationID}, {"subscriptionToken", subscriptionToken}};
    return readImportChallengeReply(post("/runtime/v1/import/challenge", body, stop));
}

ImportCommit RuntimeServiceClient::importCommit(const std::string& subscriptionToken, const std::string& installationID,
                                                const std::string& actionNonce,
                                                const std::optional<nlohmann::json>& deviceInfo, std::stop_token stop) {
    nlohmann::json body = {
        {"actionNonce", actionNonce}, {"installationID", installationID}, {"subscriptionToken", subscriptionToken}};
    // Without device information the key is left out altogether; it is not sent as null.
    if (deviceInfo) {
        body["deviceInfo"] = *deviceInfo;
    }
    return readImportCommitReply(post("/runtime/v1/import/commit", body, stop));
}

std::string RuntimeServiceClient::post(std::string_view path, const nlohmann::json& body, std::stop_token stop) {
    // Looked up anew for each request. An empty answer ends the call before the transport is
    // touched.
    const std::string address = route_.address(endpoint_.host);
    if (address.empty()) {
        fail(Code::unavailable);
    }
    const std::string port = std::to_string(endpoint_.port);
    HTTPSRequest request;
    request.method = "POST";
    // The default port is left out of the URL, while the resolve entry below names the port in
    // every case, as curl matches entries by host and port.
    request.url = "https://" + endpoint_.host + (endpoint_.port == 443 ? "" : ":" + port) + std::string(path);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body.dump();
    request.connectTimeout = 3s;
    request.totalTimeout = 5s;
    request.bodyCap = largestReply;
    request.caBundle = endpoint_.caBundle;
    // The one address found through the captured interface, for this one request: curl looks nothing up itself.
    request.resolve = {endpoint_.host + ":" + port + ":" + hostInURL(address)};
    // Runs during perform, before the connection is made, and passes the route's refusal back to
    // the transport as false.
    request.prepareSocket = [this](int socket) {
        return route_.pin(socket);
    };
    HTTPSResponse response;
    try {
        response = transport_.perform(request, stop);
    } catch (const HTTPSTransportError&) {
        // Only the transport's own error is translated; other exceptions pass through unchanged.
        std::throw_with_nested(NativeDesktopRuntimeFailure(Code::unavailable));
    }
    if (response.status != 200) {
        fail(Code::unavailable);
    }
    return std::move(response.body);
}

} // namespace quenvar
