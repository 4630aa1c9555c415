/*
 * Decides whether a private request may be sent, throwing the format error at the first broken
 * rule and leaving the request unchanged. `validateNativePrivateRequest` has `classify` turn URL
 * and method into a kind, matches that to the purpose, and then checks the limit, body, port,
 * password and headers. Last come the credentials and identifiers that the purpose or kind calls
 * for. The header rules run on a copy with the version headers added, so they cover those fields
 * as well.
 */
#include "QuenvarVPN/routing/NativePrivateRequest.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace quenvar {
namespace {

constexpr std::int64_t maximumLimit = 10'000'000;
constexpr std::size_t maximumBody = 2048;
constexpr std::uint16_t minimumPort = 1025;
constexpr std::size_t maximumHeaderBytes = 8192;
constexpr std::array<std::string_view, 12> allowedHeaders = {
    "content-type",       "accept",
    "authorization",      "x-device-id",
    "x-native-challenge", "x-native-route-id",
    "x-native-rebalance", "x-native-transport",
    "x-native-bypass",    "x-quenvar-platform",
    "x-app-version",      "x-app-build",
};

enum class Kind { sessionOrAccount, capacity, probe };

[[noreturn]] void refuse() {
    throw NativeRoutingError(NativeRoutingError::Code::format);
}

// The request's URL exactly as the client builds it: another spelling of the same place is refused too.
Kind classify(const HTTPSRequest& request) {
    // The URL is compared as whole text, so a query, a trailing slash or another letter case is
    // refused.
    const std::string& base = NativeControlIngress::directBase().text();
    const auto at = [&](std::string_view path) {
        return request.url == base + std::string(path);
    };
    if ((at("native/v1/session") || at("native/v1/account")) && request.method == "POST") {
        return Kind::sessionOrAccount;
    }
    // A GET that carries a body matches no branch and ends in the refusal below.
    if (at("native/v1/capacity") && request.method == "GET" && request.body.empty()) {
        return Kind::capacity;
    }
    if (at("native/v1/probe") && request.method == "GET" && request.body.empty()) {
        return Kind::probe;
    }
    refuse();
}

bool isPrintableAscii(std::string_view text) noexcept {
    // Bytes above 127 fail whether `char` is signed or not: they are negative or over 126. Tab,
    // carriage return and line feed fail too, so a value cannot break out of its header line.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

bool isBearer(const std::optional<std::string>& value) {
    constexpr std::string_view prefix = "Bearer ";
    // The whole value is 7 + 43 = 50 characters. The size test runs before `substr`, which would
    // throw on a text shorter than the prefix.
    return value && value->size() == prefix.size() + 43 && value->starts_with(prefix) &&
           !containsNonBase64URLCharacter(std::string_view(*value).substr(prefix.size()));
}

bool isRouteIdentifier(const std::optional<std::string>& value) {
    return value && !value->empty() && value->size() <= 128 && !containsNonIdentifierCharacter(*value);
}

} // namespace

std::string_view nativePrivateUsername(NativePrivatePurpose purpose) noexcept {
    return purpose == NativePrivatePurpose::runningRouteProof ? "quenvar-health" : "native";
}

void validateNativePrivateRequest(const HTTPSRequest& request, std::int64_t limit, std::uint16_t port,
                                  std::string_view password, NativePrivatePurpose purpose, const BundleInfo& bundle) {
    const Kind kind = classify(request);
    // `control` admits session, account and capacity calls; every other purpose admits the probe
    // alone.
    const bool admitted = purpose == NativePrivatePurpose::control ? kind != Kind::probe : kind == Kind::probe;
    if (!admitted || limit < 1 || limit > maximumLimit) {
        refuse();
    }
    if (request.body.size() > maximumBody) {
        refuse();
    }
    // An absent header compares unequal to any text, so it is refused like a wrong value.
    if (request.headers.first("X-Native-Transport") != "private-v2" ||
        request.headers.first("X-Native-Bypass") != "1") {
        refuse();
    }
    // A request here has no body stream: its body is always the bytes above.
    if (port < minimumPort || (password.size() != 43 && password.size() != 72) ||
        containsNonBase64URLCharacter(password)) {
        refuse();
    }

    const HTTPSRequest sent = applyNativeVersionHeaders(request, bundle);
    std::set<std::string> names;
    std::size_t total = 0;
    for (const auto& [name, value] : sent.headers.fields()) {
        // Names are compared in lower case, so "Accept" and "accept" count as the same header in
        // the duplicate test below.
        std::string lowered = asciiLowercased(name);
        if (std::find(allowedHeaders.begin(), allowedHeaders.end(), lowered) == allowedHeaders.end() ||
            !isPrintableAscii(value)) {
            refuse();
        }
        // Each call pairs the value under test with fixed companions, so an empty result is put
        // down to that value.
        if ((lowered == "x-app-version" && nativeVersionHeaders(value, "1", "macos").empty()) ||
            (lowered == "x-app-build" && nativeVersionHeaders("1.0.0", value, "macos").empty()) ||
            (lowered == "x-quenvar-platform" && value != "macos")) {
            refuse();
        }
        if (!names.insert(std::move(lowered)).second) {
            refuse();
        }
        // Names and values alone are counted, without separators: "Accept" with "application/json"
        // adds 6 + 16 = 22. A total of exactly 8192 still passes.
        total += name.size() + value.size();
    }
    if (total > maximumHeaderBytes) {
        refuse();
    }

    // NUL is valid UTF-8, so it needs a search of its own.
    if (!request.body.empty() && (request.method != "POST" || !unicode::isValidUtf8(request.body) ||
                                  request.body.find('\0') != std::string::npos)) {
        refuse();
    }
    // Session and account calls under `control` skip this block, so a missing bearer token or
    // device ID does not refuse them.
    if (purpose == NativePrivatePurpose::runningRouteProof || kind == Kind::capacity) {
        const auto device = request.headers.first("X-Device-ID");
        if (!isBearer(request.headers.first("Authorization")) || !device || !InstallationIdentity::isValid(*device)) {
            refuse();
        }
    }
    // Every probe needs both values, whatever its purpose: a challenge of 32 lowercase hex digits
    // and a route identifier of 1 to 128 characters.
    if (kind == Kind::probe) {
        const auto challenge = request.headers.first("X-Native-Challenge");
        if (!challenge || challenge->size() != 32 || containsNonLowercaseHexDigit(*challenge) ||
            !isRouteIdentifier(request.headers.first("X-Native-Route-ID"))) {
            refuse();
        }
    }
}

} // namespace quenvar
