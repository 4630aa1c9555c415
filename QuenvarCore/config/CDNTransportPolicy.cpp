/*
 * Recognises outbounds that follow the service's CDN profile and adds the configuration entries
 * they need. Recognition works by rebuilding: profileOutbound writes the reference JSON from
 * CDNProfileSettings, and matchesProfile puts a placeholder over the two variable parts of a copy
 * and compares it strictly with that reference. isCDNConfiguration and addHostEntries rest on this
 * exact match, while referencesCDN uses a looser test that looks only at host names. No state is
 * kept between calls; addHostEntries edits the caller's document in place.
 */
#include "QuenvarCore/config/CDNTransportPolicy.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/ServiceSettings.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/ScannedJSON.h"

#include <algorithm>
#include <optional>

namespace quenvar {
namespace {

// Put in place of the tag and the user id on both sides of the comparison in matchesProfile, so
// those two values cancel out.
constexpr std::string_view placeholder = "\x01";

// Shared by matchesProfile, which strips this block, and addHostEntries, which writes it. If the
// two used different values, an outbound would stop matching once it had been edited.
nlohmann::json profileSocketOptions() {
    return {{"domainStrategy", CDNProfileSettings::standard().domainStrategy}};
}

// The user id of an outbound of the profile's layout, or none when the layout differs.
const nlohmann::json* profileUser(const nlohmann::json& outbound) {
    const nlohmann::json* vnext = findPath(outbound, {"settings", "vnext"});
    // Exactly one entry is required here and in "users", which is what lets matchesProfile index
    // element 0 of both arrays.
    if (vnext == nullptr || !vnext->is_array() || vnext->size() != 1) {
        return nullptr;
    }
    const nlohmann::json* users = findPath((*vnext)[0], {"users"});
    if (users == nullptr || !users->is_array() || users->size() != 1 || !(*users)[0].is_object()) {
        return nullptr;
    }
    // The whole user object is returned, not the id itself, which may still be missing or of
    // another type. The pointer leads into the caller's outbound.
    return &(*users)[0];
}

// Makes host spellings comparable: "CDN.Example.com." becomes "cdn.example.com". Only one trailing
// dot is dropped, and an empty host stays empty.
std::string normalisedHost(std::string_view host) {
    std::string lowered = asciiLowercased(host);
    if (!lowered.empty() && lowered.back() == '.') {
        lowered.pop_back();
    }
    return lowered;
}

bool isIngressHost(const nlohmann::json* value) {
    return value != nullptr && value->is_string() &&
           normalisedHost(value->get_ref<const std::string&>()) == normalisedHost(CDNProfileSettings::standard().host);
}

bool addressesIngress(const nlohmann::json& outbound) {
    if (isIngressHost(findPath(outbound, {"settings", "address"})) ||
        isIngressHost(findPath(outbound, {"streamSettings", "tlsSettings", "serverName"}))) {
        return true;
    }
    for (std::string_view list : {"vnext", "servers"}) {
        const nlohmann::json* servers = findPath(outbound, {"settings", list});
        if (servers == nullptr || !servers->is_array()) {
            // A missing or mistyped list does not end the search, since the other list may still
            // hold the ingress address.
            continue;
        }
        for (const auto& server : *servers) {
            if (isIngressHost(findPath(server, {"address"}))) {
                return true;
            }
        }
    }
    return false;
}

// Parse exceptions stop here, and a top-level array or scalar gives the same empty result, so
// callers have a single failure case.
std::optional<nlohmann::json> readObject(std::string_view bytes) {
    try {
        auto value = parseScannedJSON(bytes);
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

nlohmann::json CDNTransportPolicy::profileOutbound(std::string_view tag, std::string_view userID) {
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    // nlohmann::json turns a braced list of pairs that start with a string into an object, so
    // "vnext" and "users" need json::array to come out as one-element arrays.
    return {
        {"protocol", "vless"},
        {"tag", tag},
        {"settings",
         {{"vnext",
           nlohmann::json::array({{{"address", profile.host},
                                   {"port", profile.port},
                                   {"users", nlohmann::json::array({{{"id", userID}, {"encryption", "none"}}})}}})}}},
        {"streamSettings",
         {{"network", "xhttp"},
          {"security", "tls"},
          {"tlsSettings", {{"serverName", profile.host}, {"alpn", profile.alpn}, {"fingerprint", profile.fingerprint}}},
          {"xhttpSettings", {{"host", profile.host}, {"path", profile.path}, {"mode", profile.xhttpMode}}}}},
    };
}

bool CDNTransportPolicy::matchesProfile(const nlohmann::json& outbound) {
    if (!outbound.is_object()) {
        return false;
    }
    const std::string_view tag = stringMember(outbound, "tag");
    const nlohmann::json* user = profileUser(outbound);
    // Both values must be judged before the placeholder overwrites them, because the final
    // comparison can no longer see them.
    if (tag.empty() || user == nullptr || !isCanonicalUUID(stringMember(*user, "id"), UUIDLetters::eitherCase)) {
        return false;
    }
    nlohmann::json candidate = outbound;
    candidate["tag"] = placeholder;
    candidate["settings"]["vnext"][0]["users"][0]["id"] = placeholder;
    // If "streamSettings" is missing, operator[] adds a null to the copy, and the comparison then
    // fails because the reference has an object there.
    auto& stream = candidate["streamSettings"];
    if (stream.is_object()) {
        auto sockopt = stream.find("sockopt");
        // A socket block with any other key or value stays in the copy and makes the match fail.
        if (sockopt != stream.end() && strictlyEqual(*sockopt, profileSocketOptions())) {
            stream.erase(sockopt);
        }
    }
    return strictlyEqual(candidate, profileOutbound(placeholder, placeholder));
}

bool CDNTransportPolicy::isCDNConfiguration(std::string_view bytes) {
    auto configuration = readObject(bytes);
    if (!configuration) {
        return false;
    }
    const nlohmann::json* outbounds = findPath(*configuration, {"outbounds"});
    if (outbounds == nullptr || !outbounds->is_array()) {
        return false;
    }
    const nlohmann::json* vless = nullptr;
    for (const auto& outbound : *outbounds) {
        if (!outbound.is_object()) {
            return false;
        }
        // Lowercasing matters for the count: "VLESS" next to "vless" is a second one and refuses
        // the configuration. A lone "VLESS" is counted too, but matchesProfile then rejects it
        // because it compares the protocol exactly.
        if (asciiLowercased(stringMember(outbound, "protocol")) == "vless") {
            if (vless != nullptr) {
                return false;
            }
            vless = &outbound;
        }
    }
    return vless != nullptr && matchesProfile(*vless);
}

bool CDNTransportPolicy::referencesCDN(const nlohmann::json& configuration) {
    const nlohmann::json* outbounds = findPath(configuration, {"outbounds"});
    if (outbounds == nullptr || !outbounds->is_array()) {
        return false;
    }
    bool found = false;
    for (const auto& outbound : *outbounds) {
        if (!outbound.is_object()) {
            return false;
        }
        // The loop does not stop at a hit, because a later element that is not an object must
        // still turn the answer into false.
        found = found || addressesIngress(outbound);
    }
    return found;
}

bool CDNTransportPolicy::referencesCDN(std::string_view bytes) {
    auto configuration = readObject(bytes);
    return configuration && referencesCDN(*configuration);
}

void CDNTransportPolicy::addHostEntries(nlohmann::json& configuration) {
    if (!configuration.is_object()) {
        return;
    }
    auto outbounds = configuration.find("outbounds");
    if (outbounds == configuration.end() || !outbounds->is_array() ||
        std::none_of(outbounds->begin(), outbounds->end(), matchesProfile)) {
        return;
    }
    // Either both halves of the change are made or neither: the socket option alone would send the profile to
    // an ingress address the hosts never name.
    nlohmann::json* dns = findFoldedMember(configuration, "dns");
    // Null passes this check and the one on "hosts", and is treated like a missing member further
    // down. Both checks come before the first write.
    if (dns != nullptr && !dns->is_null() && !dns->is_object()) {
        return;
    }
    nlohmann::json* hosts = dns != nullptr && dns->is_object() ? findFoldedMember(*dns, "hosts") : nullptr;
    if (hosts != nullptr && !hosts->is_null() && !hosts->is_object()) {
        return;
    }

    for (auto& outbound : *outbounds) {
        if (matchesProfile(outbound)) {
            // Nothing foreign is overwritten: an outbound that matches has either no socket block
            // or one equal to this.
            outbound["streamSettings"]["sockopt"] = profileSocketOptions();
        }
    }
    if (dns == nullptr || dns->is_null()) {
        dns = &(configuration["dns"] = nlohmann::json::object());
    }
    if (hosts == nullptr || hosts->is_null()) {
        hosts = &((*dns)["hosts"] = nlohmann::json::object());
    }
    // The strict pre-scan refuses keys that fold alike, and the core would read a dotted spelling as the same host.
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    const std::string ingress = foldJSONKey(profile.host);
    // Erasing invalidates the current iterator, so the loop continues from the one erase returns
    // and advances by itself only past entries it keeps.
    for (auto entry = hosts->begin(); entry != hosts->end();) {
        const std::string folded = foldJSONKey(entry.key());
        if (folded == ingress || folded == ingress + ".") {
            entry = hosts->erase(entry);
        } else {
            ++entry;
        }
    }
    (*hosts)[profile.host] = profile.ingressAddresses;
}

} // namespace quenvar
