/*
 * Checks and rewrites Xray configurations held as JSON trees. The sanitiser walks a tree with a
 * Place that tells field names from map keys, and one collector finds the stream legs for both
 * inspection and interface binding, so the two cover the same set. Order matters: sanitize must
 * run before bindOutboundToInterface, which adds the very "interface" key it refuses, and
 * inboundSniffing and retargetInboundTags must run while the location's own inbounds are still
 * present. Nothing is kept between calls; the pointers handed out lead into the caller's document
 * and last only as long as the values they point at.
 */
#include "QuenvarCore/config/RuntimeConfiguration.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/format/JSONStructure.h"

#include <set>
#include <utility>
#include <vector>

namespace quenvar {
namespace {

// The outermost value counts as level 1, so 32 nested containers pass and a 33rd is refused. The
// leg collectors use the same number to bound their own recursion.
constexpr int maximumDepth = 32;

// As foldJSONKey writes them. dialerProxy is not here: the callers that must refuse it do so with their own errors.
// A routing rule's webhook would have the root-run core send requests of its own, unbound, to any URL or local
// socket.
constexpr std::array<std::string_view, 11> forbiddenKeys = {
    "interface",       "mark",    "bindaddress",   "bindport", "proxysettings", "sendthrough", "masterkeylog",
    "certificatefile", "keyfile", "customsockopt", "webhook",
};

// Written in lower case because protocols are lower-cased before the comparison. The order here
// carries no preference; inboundSniffing sets its own.
constexpr std::array<std::string_view, 4> proxyInboundProtocols = {"tun", "socks", "http", "mixed"};

// Where an object sits in a configuration, as far as the sanitiser must know it: the maps are the objects whose keys
// the core reads as data (host, header and attribute names, policy levels), not as field names.
enum class Place { other, top, dns, routing, rule, policy, outbound, stream, xhttp, raw, rawHeader, headed, map };

// One step of the walk: a member `key` of an object at `from` leads to `to`. A pair without an
// entry leads to Place::other, where keys are judged as fields, so a map missing from the table is
// treated more strictly, not less.
struct PlaceStep {
    Place from;
    std::string_view key; // as foldJSONKey writes it: the decoder matches field names in every such spelling
    Place to;
};

// An array's elements stay in the array's place (the outbounds, the routing rules).
constexpr std::array<PlaceStep, 22> placeSteps = {{
    {Place::top, "dns", Place::dns},
    {Place::top, "routing", Place::routing},
    {Place::top, "policy", Place::policy},
    {Place::top, "outbounds", Place::outbound},
    {Place::dns, "hosts", Place::map},
    {Place::routing, "rules", Place::rule},
    {Place::rule, "attrs", Place::map},
    {Place::policy, "levels", Place::map},
    {Place::outbound, "streamsettings", Place::stream},
    {Place::stream, "xhttpsettings", Place::xhttp},
    {Place::stream, "splithttpsettings", Place::xhttp},
    {Place::stream, "wssettings", Place::headed},
    {Place::stream, "httpupgradesettings", Place::headed},
    {Place::stream, "tcpsettings", Place::raw},
    {Place::stream, "rawsettings", Place::raw},
    {Place::xhttp, "headers", Place::map},
    {Place::xhttp, "extra", Place::xhttp},
    {Place::xhttp, "downloadsettings", Place::stream},
    {Place::raw, "header", Place::rawHeader},
    {Place::rawHeader, "request", Place::headed},
    {Place::rawHeader, "response", Place::headed},
    {Place::headed, "headers", Place::map},
}};

// The parent matters as much as the key. From top, "outbounds", "streamsettings", "xhttpsettings"
// and "headers" lead through outbound, stream and xhttp to map, whereas "headers" under an
// unlisted object stays other.
Place placeOf(Place parent, std::string_view foldedKey) {
    if (parent == Place::map) {
        return Place::other; // a map's values are read as fields again (a policy level is an object of settings)
    }
    for (const PlaceStep& step : placeSteps) {
        if (step.from == parent && step.key == foldedKey) {
            return step.to;
        }
    }
    return Place::other;
}

// Walks depth first and reports by throwing, so the first offence met decides which failure the
// caller sees. Scalars return before the depth test and therefore never count as a level.
void sanitizeValue(const nlohmann::json& value, int depth, Place place) {
    if (!value.is_structured()) {
        return;
    }
    if (depth > maximumDepth) {
        throw ClientFailure(ClientFailureCode::depth);
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string folded = foldJSONKey(key);
            // Only the key escapes the test inside a map; its value is still walked. A host called
            // "interface" in "dns"."hosts" passes, but the same key in a "sockopt" object throws,
            // even when its value is null.
            if (place != Place::map) {
                for (std::string_view forbidden : forbiddenKeys) {
                    if (folded == forbidden) {
                        throw ClientFailure(ClientFailureCode::format);
                    }
                }
            }
            sanitizeValue(member, depth + 1, placeOf(place, folded));
        }
    } else {
        for (const auto& element : value) {
            sanitizeValue(element, depth + 1, place);
        }
    }
}

// Adds `stream` and the download legs below it to `legs`; false when a leg's place holds a value the core cannot
// read as an object (or absence), so that no rule can judge it.
bool collectStreamLegs(const nlohmann::json& stream, std::vector<const nlohmann::json*>& legs, int depth);

// Null and absence both mean there is no leg here. False abandons the whole collection with `legs`
// partly filled, so a caller must discard the list then.
bool collectXHTTPLegs(const nlohmann::json* settings, std::vector<const nlohmann::json*>& legs, int depth) {
    if (settings == nullptr || settings->is_null()) {
        return true;
    }
    // Excess depth is a failure rather than a silent stop, because a leg left out would be neither
    // checked nor bound.
    if (!settings->is_object() || depth > maximumDepth) {
        return false;
    }
    if (const nlohmann::json* download = findFoldedMember(*settings, "downloadSettings");
        download != nullptr && !download->is_null()) {
        // A download leg is itself a stream object, so the two collectors call each other; the leg
        // is added there, before anything below it.
        if (!download->is_object() || !collectStreamLegs(*download, legs, depth + 1)) {
            return false;
        }
    }
    // The core reads "extra" as a second set of the same settings that replaces the first, its own download leg
    // included; an "extra" inside it is not read, but judging it too costs nothing.
    return collectXHTTPLegs(findFoldedMember(*settings, "extra"), legs, depth + 1);
}

// Both transport spellings are followed even if both are present. A stream whose "xhttpSettings"
// has a "downloadSettings" and an "extra" with another one yields three legs: the stream, the
// direct leg, then the one under "extra".
bool collectStreamLegs(const nlohmann::json& stream, std::vector<const nlohmann::json*>& legs, int depth) {
    legs.push_back(&stream);
    for (std::string_view transport : {"xhttpSettings", "splithttpSettings"}) {
        if (!collectXHTTPLegs(findFoldedMember(stream, transport), legs, depth + 1)) {
            return false;
        }
    }
    return true;
}

// A rule that sends all TCP and UDP traffic to one outbound and matches nothing narrower.
bool isCatchAllRule(const nlohmann::json& rule) {
    if (!rule.is_object()) {
        return false;
    }
    // The accepted keys are listed, not the narrowing ones, so "domain", "port" or a matcher
    // unknown to this code disqualifies the rule.
    for (const auto& [key, value] : rule.items()) {
        if (key != "type" && key != "ruleTag" && key != "network" && key != "outboundTag") {
            return false;
        }
    }
    if (const nlohmann::json* type = findPath(rule, {"type"}); type != nullptr && *type != "field") {
        return false;
    }
    const nlohmann::json* network = findPath(rule, {"network"});
    if (network == nullptr || !network->is_string()) {
        return false;
    }
    // A set makes order and repetition irrelevant: "udp, tcp" passes, "tcp" alone fails, and
    // "tcp,udp," fails because the trailing comma adds an empty piece. Letter case counts.
    std::set<std::string> pieces;
    std::string_view rest = network->get_ref<const std::string&>();
    while (true) {
        const auto comma = rest.find(',');
        pieces.insert(std::string(trimmedAscii(rest.substr(0, comma))));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return pieces == std::set<std::string>{"tcp", "udp"};
}

// Gives pointers in document order, which inboundSniffing relies on for its last resort. They
// point into `configuration`, so its inbounds must not be changed while they are in use.
std::vector<const nlohmann::json*> proxyInbounds(const nlohmann::json& configuration) {
    std::vector<const nlohmann::json*> found;
    const nlohmann::json* inbounds = findPath(configuration, {"inbounds"});
    if (inbounds == nullptr || !inbounds->is_array()) {
        return found;
    }
    for (const auto& inbound : *inbounds) {
        const std::string protocol = asciiLowercased(stringMember(inbound, "protocol"));
        for (std::string_view proxy : proxyInboundProtocols) {
            if (protocol == proxy) {
                found.push_back(&inbound);
                break;
            }
        }
    }
    return found;
}

// Replaces a tag (a string or an array of strings) that names a proxy inbound; duplicates that this makes in an
// array are dropped.
void retarget(nlohmann::json& reference, const std::set<std::string>& proxyTags) {
    if (reference.is_string()) {
        if (proxyTags.count(reference.get_ref<const std::string&>()) != 0) {
            reference = std::string(tunnelInboundTag);
        }
        return;
    }
    if (!reference.is_array()) {
        return;
    }
    nlohmann::json rewritten = nlohmann::json::array();
    std::set<std::string> seen;
    for (auto element : reference) {
        if (element.is_string() && proxyTags.count(element.get_ref<const std::string&>()) != 0) {
            element = std::string(tunnelInboundTag);
        }
        // The first of equal strings is kept. With "socks-in" and "http-in" as proxy tags,
        // ["socks-in", "api", "http-in"] becomes ["quenvar-tun", "api"]. Elements that are not
        // strings are copied through, repeated or not.
        if (element.is_string() && !seen.insert(element.get<std::string>()).second) {
            continue;
        }
        rewritten.push_back(std::move(element));
    }
    reference = std::move(rewritten);
}

void retargetMember(nlohmann::json& object, std::string_view key, const std::set<std::string>& proxyTags) {
    if (!object.is_object()) {
        return;
    }
    // Uses find because operator[] would insert a null member where the key is absent.
    auto member = object.find(key);
    if (member != object.end()) {
        retarget(*member, proxyTags);
    }
}

} // namespace

void RuntimeConfiguration::sanitize(const nlohmann::json& value) {
    // A part is walked as though it were a whole configuration: for a bare outbound,
    // "streamSettings" is no step from top, so header names below it are judged as fields.
    sanitizeValue(value, 1, Place::top);
}

std::optional<std::string> RuntimeConfiguration::primaryProxyTag(const nlohmann::json& configuration) {
    const nlohmann::json* outbounds = findPath(configuration, {"outbounds"});
    if (outbounds == nullptr || !outbounds->is_array()) {
        return std::nullopt;
    }
    std::vector<const nlohmann::json*> vless;
    for (const auto& outbound : *outbounds) {
        if (outbound.is_object() && stringMember(outbound, "protocol") == "vless") {
            vless.push_back(&outbound);
        }
    }
    if (vless.empty()) {
        return std::nullopt;
    }
    // Rules are tried in order, and a catch-all that leads to something other than a VLESS
    // outbound is passed over rather than ending the search. With VLESS outbounds "a" and "b", a
    // catch-all to "b" gives "b"; without one the answer is "a".
    if (const nlohmann::json* rules = findPath(configuration, {"routing", "rules"}); rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (!isCatchAllRule(rule)) {
                continue;
            }
            const nlohmann::json* target = findPath(rule, {"outboundTag"});
            if (target == nullptr || !target->is_string()) {
                continue;
            }
            for (const nlohmann::json* outbound : vless) {
                const nlohmann::json* tag = findPath(*outbound, {"tag"});
                if (tag != nullptr && *tag == *target) {
                    return target->get<std::string>();
                }
            }
        }
    }
    // Only the first VLESS outbound is asked here: if it has no text tag the result is none, even
    // when a later one has a tag.
    const nlohmann::json* tag = findPath(*vless.front(), {"tag"});
    if (tag == nullptr || !tag->is_string()) {
        return std::nullopt;
    }
    return tag->get<std::string>();
}

std::optional<std::vector<const nlohmann::json*>> streamSettingsLegs(const nlohmann::json& outbound) {
    std::vector<const nlohmann::json*> legs;
    const nlohmann::json* stream = findFoldedMember(outbound, "streamSettings");
    // A missing or non-object "streamSettings" skips the collection and gives an empty list, which
    // is a different answer from none. Callers must tell the two apart.
    if (stream != nullptr && stream->is_object() && !collectStreamLegs(*stream, legs, 1)) {
        return std::nullopt;
    }
    return legs;
}

std::optional<std::vector<nlohmann::json*>> streamSettingsLegs(nlohmann::json& outbound) {
    // as_const selects the read-only overload; without it this function would call itself forever.
    // Casting const away below is sound because the caller passed a modifiable outbound.
    auto legs = streamSettingsLegs(std::as_const(outbound));
    if (!legs) {
        return std::nullopt;
    }
    std::vector<nlohmann::json*> writable;
    writable.reserve(legs->size());
    for (const nlohmann::json* leg : *legs) {
        writable.push_back(const_cast<nlohmann::json*>(leg));
    }
    return writable;
}

nlohmann::json inboundSniffing(const nlohmann::json& configuration) {
    const auto inbounds = proxyInbounds(configuration);
    const nlohmann::json* chosen = nullptr;
    // The outer loop runs over the preference and the inner one over the document, so a tun
    // inbound wins even when a socks inbound is listed before it.
    for (std::string_view preferred : {"tun", "socks"}) {
        for (const nlohmann::json* inbound : inbounds) {
            if (asciiLowercased(stringMember(*inbound, "protocol")) == preferred) {
                chosen = inbound;
                break;
            }
        }
        if (chosen != nullptr) {
            break;
        }
    }
    if (chosen == nullptr && !inbounds.empty()) {
        chosen = inbounds.front();
    }
    if (chosen != nullptr) {
        // If the chosen inbound has no sniffing object, the defaults below apply; the other
        // inbounds are not consulted.
        if (const nlohmann::json* sniffing = findPath(*chosen, {"sniffing"}); sniffing && sniffing->is_object()) {
            return *sniffing;
        }
    }
    // nlohmann::json turns the outer list into an object because each element is a pair starting
    // with a string, and the inner list of plain strings into an array.
    return {{"enabled", true}, {"routeOnly", true}, {"destOverride", {"http", "tls", "quic"}}};
}

void retargetInboundTags(nlohmann::json& configuration) {
    std::set<std::string> proxyTags;
    for (const nlohmann::json* inbound : proxyInbounds(configuration)) {
        const std::string_view tag = stringMember(*inbound, "tag");
        // A tag that already equals tunnelInboundTag needs no rewriting. If no other tag remains,
        // the function returns with the configuration untouched.
        if (!tag.empty() && tag != tunnelInboundTag) {
            proxyTags.insert(std::string(tag));
        }
    }
    if (proxyTags.empty() || !configuration.is_object()) {
        return;
    }
    if (auto dns = configuration.find("dns"); dns != configuration.end() && dns->is_object()) {
        // Xray routes its own DNS queries under this tag, so when it matches a proxy inbound it
        // must change together with the rules that name it.
        retargetMember(*dns, "tag", proxyTags);
        if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
            // A server may be a plain address string; retargetMember leaves anything but an object
            // alone.
            for (auto& server : *servers) {
                retargetMember(server, "tag", proxyTags);
                retargetMember(server, "inboundTag", proxyTags);
            }
        }
    }
    if (auto outbounds = configuration.find("outbounds"); outbounds != configuration.end() && outbounds->is_array()) {
        for (auto& outbound : *outbounds) {
            // A loopback outbound sends traffic back into routing under its "inboundTag", so that
            // name has to follow the rules too.
            if (asciiLowercased(stringMember(outbound, "protocol")) == "loopback") {
                if (auto settings = outbound.find("settings"); settings != outbound.end()) {
                    retargetMember(*settings, "inboundTag", proxyTags);
                }
            }
        }
    }
    auto routing = configuration.find("routing");
    if (routing == configuration.end() || !routing->is_object()) {
        return;
    }
    if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
        for (auto& rule : *rules) {
            retargetMember(rule, "inboundTag", proxyTags);
        }
    }
}

namespace {

// The member under `key` in whatever spelling the object uses, made an object.
nlohmann::json& foldedObjectMember(nlohmann::json& object, std::string_view key) {
    // Looks for an existing spelling first and creates `key` as given only when there is none. A
    // value of another type, null included, is replaced by an empty object and lost. The reference
    // points into `object`.
    nlohmann::json* member = findFoldedMember(object, key);
    if (member == nullptr) {
        member = &object[std::string(key)];
    }
    if (!member->is_object()) {
        *member = nlohmann::json::object();
    }
    return *member;
}

} // namespace

bool bindOutboundToInterface(nlohmann::json& outbound, std::string_view interfaceName) {
    if (!outbound.is_object()) {
        return false;
    }
    // All changes go to a copy that replaces the outbound at the end, so a refusal midway leaves
    // the caller's value as it was.
    nlohmann::json bound = outbound;
    // Guarantees at least one leg. Without it an outbound lacking stream settings would give an
    // empty list, and the function would report success with nothing bound.
    foldedObjectMember(bound, "streamSettings");
    const auto legs = streamSettingsLegs(bound);
    if (!legs) {
        return false;
    }
    for (nlohmann::json* leg : *legs) {
        // Overwrites an earlier "interface" and keeps the other socket options. Adding "sockopt"
        // to one leg does not disturb the pointers to the rest, since nlohmann::json objects are
        // std::map, whose nodes stay in place on insertion.
        foldedObjectMember(*leg, "sockopt")["interface"] = std::string(interfaceName);
    }
    outbound = std::move(bound);
    return true;
}

} // namespace quenvar
