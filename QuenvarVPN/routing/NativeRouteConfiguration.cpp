/*
 * Checks Xray configurations and picks values out of them. validateNativeRouteConfiguration works
 * on parsed JSON through small lookup helpers, gathers the outbound tags first and checks the
 * routing rules against that set last. nativeRealityServerName takes text and reads it with the
 * strict reader, while whitelistBypassConfigurations uses the plain parser to choose one element
 * of a subscription body. The functions share no changing state, and a rule broken in one of them
 * ends in refuse().
 */
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <set>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;
using JSON = nlohmann::json;

constexpr std::array<std::string_view, 11> allowedTopLevelKeys = {
    "remarks", "inbounds",         "outbounds",   "dns",  "routing", "policy",
    "log",     "burstObservatory", "observatory", "meta", "stats",
};
constexpr std::array<std::string_view, 4> allowedProtocols = {"vless", "freedom", "blackhole", "dns"};
constexpr std::array<std::string_view, 5> forbiddenSocketOptions = {"dialerProxy", "interface", "mark", "bindAddress",
                                                                    "bindPort"};
constexpr std::array<std::string_view, 3> whitelistBypassMarkers = {"обход белых списков", "обход бс",
                                                                    "whitelist bypass"};
constexpr std::size_t maximumIdentifierBytes = 64;
constexpr std::size_t maximumConfigurationBytes = 10'000'000;
constexpr std::size_t maximumSubscriptionElements = 128;

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

template <std::size_t size>
bool isOneOf(const std::array<std::string_view, size>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool isArrayOfObjects(const JSON& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const JSON& item) { return item.is_object(); });
}

// The member, or null when absent or the value is not an object.
const JSON* member(const JSON& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A string member as text; empty when absent or of another type.
std::string_view stringOrEmpty(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                  : std::string_view();
}

const JSON& objectOrEmpty(const JSON* value) {
    // A shared static object keeps the returned reference valid after the call, and lets a missing
    // streamSettings or sockopt be read as one without members.
    static const JSON empty = JSON::object();
    return value != nullptr && value->is_object() ? *value : empty;
}

// Steps 6 to 9 of a VLESS outbound. The CDN-fronted profile of a restricted route reaches its host by name over its
// own transport, so the REALITY and numeric-server steps do not apply to it.
void validateVLESSOutbound(const JSON& outbound, const JSON& stream, bool cdnProfile) {
    if (!cdnProfile) {
        const std::string_view network = stringOrEmpty(stream, "network");
        const JSON* security = member(stream, "security");
        // An absent or non-string network arrives here as empty text, which matches neither
        // transport, so the two comparisons cover those cases as well.
        if ((network != "xhttp" && network != "splithttp") || security == nullptr || !security->is_string() ||
            *security != "reality") {
            refuse();
        }
    }
    const JSON* settings = member(outbound, "settings");
    if (settings == nullptr || !settings->is_object() || settings->empty()) {
        refuse();
    }
    const JSON* vnext = member(*settings, "vnext");
    // The size test also guards front() below, which is undefined on an empty array.
    if (vnext == nullptr || !isArrayOfObjects(*vnext) || vnext->size() != 1) {
        refuse();
    }
    const JSON& server = vnext->front();
    const JSON* address = member(server, "address");
    if (server.empty() || address == nullptr || !address->is_string()) {
        refuse();
    }
    // A server given by name is refused unless the caller has recognised the outbound as the CDN
    // profile.
    if (!cdnProfile && !isIPAddressLiteral(address->get_ref<const std::string&>())) {
        refuse();
    }
    const JSON* users = member(server, "users");
    if (users == nullptr || !isArrayOfObjects(*users) || users->size() != 1) {
        refuse();
    }
}

} // namespace

void validateNativeRouteConfiguration(const JSON& configuration, bool restricted) {
    if (!configuration.is_object()) {
        refuse();
    }
    // member() returns a null pointer only for an absent key, so a JSON null under stats is
    // refused here, as is an object with even one member.
    if (const JSON* stats = member(configuration, "stats");
        stats != nullptr && (!stats->is_object() || !stats->empty())) {
        refuse();
    }
    for (const auto& [key, value] : configuration.items()) {
        if (!isOneOf(allowedTopLevelKeys, key)) {
            refuse();
        }
    }
    const JSON* outbounds = member(configuration, "outbounds");
    if (outbounds == nullptr || !isArrayOfObjects(*outbounds) || outbounds->empty()) {
        refuse();
    }
    const JSON* routing = member(configuration, "routing");
    if (routing == nullptr || !routing->is_object()) {
        refuse();
    }
    if (const JSON* balancers = member(*routing, "balancers");
        balancers != nullptr && balancers->is_array() && !balancers->empty()) {
        refuse();
    }
    const JSON* rules = member(*routing, "rules");
    if (rules == nullptr || !isArrayOfObjects(*rules)) {
        refuse();
    }
    // The tags are collected in a pass of their own, so a rule may name an outbound wherever it
    // stands in the list. insert() reports false for a repeated tag, and that refuses the
    // configuration, because a rule's outboundTag has to lead to exactly one outbound.
    std::set<std::string> tags;
    for (const JSON& outbound : *outbounds) {
        const JSON* tag = member(outbound, "tag");
        if (tag == nullptr || !tag->is_string() || !tags.insert(tag->get<std::string>()).second) {
            refuse();
        }
    }
    std::size_t vlessOutbounds = 0;
    for (const JSON& outbound : *outbounds) {
        const JSON* protocol = member(outbound, "protocol");
        if (protocol == nullptr || !protocol->is_string() ||
            !isOneOf(allowedProtocols, protocol->get_ref<const std::string&>())) {
            refuse();
        }
        // Presence alone is enough to refuse, whatever the value, and this runs before the
        // protocol is told apart, so it binds freedom, blackhole and dns outbounds too.
        if (outbound.contains("proxySettings") || outbound.contains("sendThrough")) {
            refuse();
        }
        const JSON& stream = objectOrEmpty(member(outbound, "streamSettings"));
        const JSON& socketOptions = objectOrEmpty(member(stream, "sockopt"));
        for (std::string_view key : forbiddenSocketOptions) {
            if (socketOptions.contains(key)) {
                refuse();
            }
        }
        // The remaining checks concern the remote server and its user, which only the VLESS
        // outbounds are required to describe here.
        if (*protocol != "vless") {
            continue;
        }
        ++vlessOutbounds;
        // The profile is asked about only for a restricted route. An ordinary route therefore has
        // to pass the REALITY and numeric-address steps even if its outbound would match the CDN
        // profile.
        validateVLESSOutbound(outbound, stream, restricted && CDNTransportPolicy::matchesProfile(outbound));
    }
    // One VLESS outbound beside a freedom one passes for both kinds of route, two VLESS outbounds
    // pass only for an ordinary route, and none passes for neither.
    if (vlessOutbounds == 0 || (restricted && vlessOutbounds != 1)) {
        refuse();
    }
    for (const JSON& rule : *rules) {
        // With the tags "proxy" and "direct" declared, a rule naming "block" is refused. A
        // balancerTag is refused even when the same rule also has a declared outboundTag.
        if (rule.contains("balancerTag") || tags.count(std::string(stringOrEmpty(rule, "outboundTag"))) == 0) {
            refuse();
        }
    }
}

// Accepts the result of a lookup directly: an absent key arrives as null and is refused like a
// value of the wrong type, so callers need no check of their own.
std::string nativeIdentifier(const StrictValue* value) {
    if (value == nullptr || value->kind() != StrictValueKind::string) {
        refuse();
    }
    const std::string& text = value->asString();
    if (text.empty() || text.size() > maximumIdentifierBytes || containsNonIdentifierCharacter(text)) {
        refuse();
    }
    return text;
}

bool isIPAddressLiteral(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // The 16-byte buffer fits both results, 4 bytes for IPv4 and 16 for IPv6.
    const std::string terminated(text);
    unsigned char address[16];
    return inet_pton(AF_INET, terminated.c_str(), address) == 1 ||
           inet_pton(AF_INET6, terminated.c_str(), address) == 1;
}

std::string nativeRealityServerName(std::string_view configuration) {
    const StrictObject object = nativeJSONObject(configuration, maximumConfigurationBytes);
    const StrictValue* outbounds = object.find("outbounds");
    if (outbounds == nullptr || outbounds->kind() != StrictValueKind::array) {
        refuse();
    }
    // A full pass before the search, so an element that is not an object is refused even when it
    // stands after the matching outbound, and asObject() below is called on objects only.
    for (const StrictValue& outbound : outbounds->asArray()) {
        if (outbound.kind() != StrictValueKind::object) {
            refuse();
        }
    }
    for (const StrictValue& outbound : outbounds->asArray()) {
        const StrictValue* tag = outbound.asObject().find("tag");
        const StrictValue* protocol = outbound.asObject().find("protocol");
        const auto isString = [](const StrictValue* value, std::string_view text) {
            return value != nullptr && value->kind() == StrictValueKind::string && value->asString() == text;
        };
        if (!isString(tag, "proxy") || !isString(protocol, "vless")) {
            continue;
        }
        // The first outbound with the right tag and protocol decides. If its REALITY settings or
        // server name are missing, the whole text is refused and later outbounds are not tried.
        const StrictValue* stream = outbound.asObject().find("streamSettings");
        if (stream == nullptr || stream->kind() != StrictValueKind::object) {
            refuse();
        }
        const StrictValue* reality = stream->asObject().find("realitySettings");
        if (reality == nullptr || reality->kind() != StrictValueKind::object) {
            refuse();
        }
        const StrictValue* serverName = reality->asObject().find("serverName");
        if (serverName == nullptr || serverName->kind() != StrictValueKind::string) {
            refuse();
        }
        return serverName->asString();
    }
    refuse();
}

std::optional<std::string> whitelistBypassConfigurations(std::string_view body) {
    if (body.size() > maximumConfigurationBytes) {
        refuse();
    }
    const JSON document = JSON::parse(body.begin(), body.end());
    if (!isArrayOfObjects(document) || document.size() > maximumSubscriptionElements) {
        refuse();
    }
    // Points into document, which must stay alive and unchanged until dump() has written the
    // element out.
    const JSON* selected = nullptr;
    for (const JSON& element : document) {
        // This comes before the labels are counted, so a labelled CDN element is neither chosen
        // nor treated as a duplicate: one of those plus one other labelled element yields the
        // other one.
        if (CDNTransportPolicy::referencesCDN(element)) {
            continue;
        }
        // The markers are in lower case and partly Cyrillic, so the remarks go through the Unicode
        // helper before the substring search. Other words around a marker do not matter.
        const std::string remarks = unicode::lowercased(stringOrEmpty(element, "remarks"));
        const bool labelled =
            std::any_of(whitelistBypassMarkers.begin(), whitelistBypassMarkers.end(),
                        [&](std::string_view marker) { return remarks.find(marker) != std::string::npos; });
        if (!labelled) {
            continue;
        }
        // The scan goes on after a match so that a second one is noticed. An ambiguous body is
        // refused instead of being settled by the order of its elements.
        if (selected != nullptr) {
            refuse();
        }
        selected = &element;
    }
    if (selected == nullptr) {
        return std::nullopt;
    }
    return selected->dump();
}

} // namespace quenvar
