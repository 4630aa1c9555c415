#include "QuenvarCore/config/RuntimeConfiguration.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/format/JSONStructure.h"

#include <set>
#include <vector>

namespace quenvar {
namespace {

constexpr int maximumDepth = 32;

// As foldJSONKey writes them. dialerProxy is not here: the callers that must refuse it do so with their own errors.
constexpr std::array<std::string_view, 9> forbiddenKeys = {
    "interface",   "mark",         "bindaddress",     "bindport", "proxysettings",
    "sendthrough", "masterkeylog", "certificatefile", "keyfile",
};

constexpr std::array<std::string_view, 4> proxyInboundProtocols = {"tun", "socks", "http", "mixed"};

void sanitizeValue(const nlohmann::json& value, int depth) {
    if (!value.is_structured()) {
        return;
    }
    if (depth > maximumDepth) {
        throw ClientFailure(ClientFailureCode::depth);
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string folded = foldJSONKey(key);
            for (std::string_view forbidden : forbiddenKeys) {
                if (folded == forbidden) {
                    throw ClientFailure(ClientFailureCode::format);
                }
            }
            sanitizeValue(member, depth + 1);
        }
    } else {
        for (const auto& element : value) {
            sanitizeValue(element, depth + 1);
        }
    }
}

// A rule that sends all TCP and UDP traffic to one outbound and matches nothing narrower.
bool isCatchAllRule(const nlohmann::json& rule) {
    if (!rule.is_object()) {
        return false;
    }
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
    auto member = object.find(key);
    if (member != object.end()) {
        retarget(*member, proxyTags);
    }
}

} // namespace

void RuntimeConfiguration::sanitize(const nlohmann::json& value) {
    sanitizeValue(value, 1);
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
    const nlohmann::json* tag = findPath(*vless.front(), {"tag"});
    if (tag == nullptr || !tag->is_string()) {
        return std::nullopt;
    }
    return tag->get<std::string>();
}

nlohmann::json inboundSniffing(const nlohmann::json& configuration) {
    const auto inbounds = proxyInbounds(configuration);
    const nlohmann::json* chosen = nullptr;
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
        if (const nlohmann::json* sniffing = findPath(*chosen, {"sniffing"}); sniffing && sniffing->is_object()) {
            return *sniffing;
        }
    }
    return {{"enabled", true}, {"routeOnly", true}, {"destOverride", {"http", "tls", "quic"}}};
}

void retargetInboundTags(nlohmann::json& configuration) {
    std::set<std::string> proxyTags;
    for (const nlohmann::json* inbound : proxyInbounds(configuration)) {
        const std::string_view tag = stringMember(*inbound, "tag");
        if (!tag.empty() && tag != tunnelInboundTag) {
            proxyTags.insert(std::string(tag));
        }
    }
    if (proxyTags.empty() || !configuration.is_object()) {
        return;
    }
    if (auto dns = configuration.find("dns"); dns != configuration.end() && dns->is_object()) {
        retargetMember(*dns, "tag", proxyTags);
        if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
            for (auto& server : *servers) {
                retargetMember(server, "tag", proxyTags);
                retargetMember(server, "inboundTag", proxyTags);
            }
        }
    }
    if (auto outbounds = configuration.find("outbounds"); outbounds != configuration.end() && outbounds->is_array()) {
        for (auto& outbound : *outbounds) {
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

} // namespace quenvar
