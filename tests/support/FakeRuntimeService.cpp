/*
 * Answers the three runtime calls through handlers registered on a scripted server, and one
 * routing target with a fixed reply. Bootstrap hands out a random grant with the current outbound;
 * challenge records a nonce bound to a token and an installation; commit looks for that record and
 * spends it, so a challenge has to come first. The handlers check the body before they take the
 * mutex shared with the setters and issuedNonces(), so a malformed body changes nothing. They
 * capture `this`, so the object has to stay alive and in place while the server can call them.
 */
#include "tests/support/FakeRuntimeService.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/base/UUID.h"

namespace quenvar::test {
namespace {

using nlohmann::json;

// The end is exclusive: a nonce issued at second 100 is accepted just before second 150 and
// refused at 150.
constexpr std::chrono::seconds nonceLifetime{50};
// Only the distance from observedAt to validUntil in a commit's reply, 1000 giving 1060; nothing
// here expires by it.
constexpr std::int64_t commitRecordSeconds = 60;

ScriptedResponse jsonResponse(const json& body) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ScriptedResponse refusal(int status) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = R"({"error":"refused"})"};
}

// `bytes` counts random bytes, not characters: 32 of them become 43 characters of unpadded
// base64url.
std::string randomText(std::size_t bytes) {
    std::string value(bytes, '\0');
    systemRandomSource().fill(reinterpret_cast<unsigned char*>(value.data()), value.size());
    return encodeBase64URLUnpadded(value);
}

// Fractions are cut off, so a reported expiry can lie up to a second before the one that commit
// enforces.
std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// A request body as the contract has it: a JSON object, or nothing usable.
json bodyOf(const RecordedRequest& request) {
    // With exceptions off, malformed text parses to a discarded value, which is no object and so
    // ends as null, like an array or a request that is not a POST.
    json body = json::parse(request.body, nullptr, false);
    return body.is_object() && request.method == "POST" ? body : json();
}

// `contains` goes first because reading a missing key of a const json is undefined; it is false
// for null too, so a rejected body can be passed in directly.
bool isText(const json& body, const char* key) {
    return body.contains(key) && body[key].is_string();
}

} // namespace

FakeRuntimeService::FakeRuntimeService(ScriptedHTTPSServer& server, std::string outboundAddress)
    : server_(server) {
    // A brace list made up of pairs that start with a string becomes an object, other lists become
    // arrays; the additional braces at `vnext` and `users` therefore make arrays of one object.
    defaultOutbound_ = {
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", outboundAddress},
             {"port", 443},
             {"users", {{{"id", randomUUIDText()}, {"encryption", "none"}}}}}}}}},
        {"streamSettings",
         {{"network", "xhttp"},
          {"security", "reality"},
          {"realitySettings",
           {{"serverName", "bootstrap.quenvar.net"},
            {"fingerprint", "chrome"},
            {"publicKey", randomText(32)},
            {"shortId", "5f3a9c"}}},
          {"xhttpSettings", {{"path", "/bootstrap"}, {"mode", "auto"}}}}},
    };
    // A copy, so setOutbound() leaves the default untouched and defaultOutbound() can be read
    // without the lock.
    outbound_ = defaultOutbound_;
    server_.handle(bootstrapTarget, [this](const RecordedRequest& request) { return bootstrap(request); });
    server_.handle(challengeTarget, [this](const RecordedRequest& request) { return challenge(request); });
    server_.handle(commitTarget, [this](const RecordedRequest& request) { return commit(request); });
    server_.script(routingStubTarget, jsonResponse(json::parse(routingStubBody)));
}

void FakeRuntimeService::setOutbound(json outbound) {
    std::lock_guard lock(mutex_);
    outbound_ = std::move(outbound);
}

void FakeRuntimeService::setGrantLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    grantLifetime_ = lifetime;
}

std::vector<RecordedRequest> FakeRuntimeService::requests(const std::string& target) const {
    std::vector<RecordedRequest> matching;
    for (RecordedRequest& request : server_.requests()) {
        if (request.target == target) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

std::vector<std::string> FakeRuntimeService::issuedNonces() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> values;
    for (const Nonce& nonce : nonces_) {
        values.push_back(nonce.value);
    }
    return values;
}

ScriptedResponse FakeRuntimeService::bootstrap(const RecordedRequest& request) {
    const json body = bodyOf(request);
    // Only `{}` passes. Null counts as empty as well, so the object test is what stops a rejected
    // body.
    if (!body.is_object() || !body.empty()) {
        return refusal(400);
    }
    std::lock_guard lock(mutex_);
    const auto expires = std::chrono::system_clock::now() + grantLifetime_;
    return jsonResponse({{"grant", randomText(32)}, {"expiresAt", unixSeconds(expires)}, {"outbound", outbound_}});
}

ScriptedResponse FakeRuntimeService::challenge(const RecordedRequest& request) {
    const json body = bodyOf(request);
    if (!isText(body, "subscriptionToken") || !isText(body, "installationID") || body.size() != 2) {
        return refusal(400);
    }
    std::lock_guard lock(mutex_);
    Nonce nonce{randomText(32), body["subscriptionToken"], body["installationID"],
                std::chrono::system_clock::now() + nonceLifetime};
    // Spent and expired nonces stay in the list, which lets issuedNonces() report them in order of
    // issue.
    nonces_.push_back(nonce);
    return jsonResponse({{"importAction", nonce.value}, {"expiresAt", unixSeconds(nonce.expires)}});
}

ScriptedResponse FakeRuntimeService::commit(const RecordedRequest& request) {
    const json body = bodyOf(request);
    // An optional deviceInfo raises the expected size from 3 to 4; any other fourth key leaves it
    // at 3 and ends in 400.
    const std::size_t keys = 3 + (body.is_object() && body.contains("deviceInfo") ? 1 : 0);
    if (!isText(body, "subscriptionToken") || !isText(body, "installationID") || !isText(body, "actionNonce") ||
        body.size() != keys) {
        return refusal(400);
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::system_clock::now();
    for (Nonce& nonce : nonces_) {
        if (nonce.value == body["actionNonce"] && nonce.token == body["subscriptionToken"] &&
            nonce.installation == body["installationID"] && !nonce.used && now < nonce.expires) {
            // Marked under the lock that covered the test, so of two simultaneous commits with one
            // nonce only the first succeeds.
            nonce.used = true;
            const std::int64_t observed = unixSeconds(now);
            return jsonResponse(
                {{"imported", true}, {"observedAt", observed}, {"validUntil", observed + commitRecordSeconds}});
        }
    }
    return refusal(409);
}

} // namespace quenvar::test
