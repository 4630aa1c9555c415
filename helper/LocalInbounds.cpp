/*
 * Turns a parsed proxy configuration into the one the core runs for a given backend:
 * assembleRuntimeConfiguration picks the transforms and serialises the result once. The transforms
 * edit the same document in place, so their order matters. The SOCKS step replaces the whole
 * inbounds array, which is why the DNS and health inbounds are appended after it, and the DNS
 * inbound step throws unless the DNS hardening has already added its outbound. The overloads on
 * bytes parse, call the document form and dump.
 */
#include "helper/LocalInbounds.h"

#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "helper/ConfigurationHardening.h"

#include <algorithm>

namespace quenvar {
namespace {

using nlohmann::json;

// A null pointer gives false, so a findPath result can be passed straight in. An empty array gives
// true, since all_of holds when there are no elements.
bool isArrayOfObjects(const json* value) {
    return value != nullptr && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_object(); });
}

// operator[] inserts a null member for a missing key, so a missing member and one of the wrong
// type both end as an empty object. Only the exact spelling of the key is looked up, unlike in
// foldedObjectMember.
json& objectMember(json& object, const char* key) {
    json& member = object[key];
    if (!member.is_object()) {
        member = json::object();
    }
    return member;
}

// The member the core reads under `key` in whatever spelling the document uses it, made an object; a second
// spelling beside it would be a key the strict pre-scan refuses and the core merges unpredictably.
json& foldedObjectMember(json& object, const char* key) {
    json* member = findFoldedMember(object, key);
    if (member == nullptr) {
        member = &object[key];
    }
    if (!member->is_object()) {
        *member = json::object();
    }
    return *member;
}

// Every leg of the stream, the XHTTP download legs too, dials on the physical interface: a download leg's own
// socket options are all it gets unless it asks for the top-level ones.
void bindToInterface(json& outbound, std::string_view physicalInterface) {
    // Called for its side effect: the outbound must have a streamSettings object before its legs
    // are collected.
    foldedObjectMember(outbound, "streamSettings");
    const auto legs = streamSettingsLegs(outbound);
    if (!legs) {
        throw helperConfigurationError(); // the allow-list refuses such outbounds before they get here
    }
    for (json* leg : *legs) {
        // An existing sockopt object keeps its other options; only "interface" is overwritten.
        foldedObjectMember(*leg, "sockopt")["interface"] = std::string(physicalInterface);
    }
}

} // namespace

SystemError systemDNSPortError() {
    return SystemError(errorDomain::dns, 2, "Конфликт локального DNS-порта VPN.");
}

void makeSocksRuntimeConfiguration(json& document, std::string_view physicalInterface, std::string_view password,
                                   bool requirePassword, int port) {
    document.erase("quenvarBackend");

    json settings = {{"udp", true}, {"auth", requirePassword ? "password" : "noauth"}};
    if (requirePassword) {
        // The outer braces hold a single object rather than key and value pairs, so "accounts"
        // becomes an array with one account.
        settings["accounts"] = {{{"user", localSocksUser}, {"pass", std::string(password)}}};
    }
    // Has to be read before the assignment below, which discards the received inbounds.
    json sniffing = inboundSniffing(document);
    document["inbounds"] = json::array({{
        {"tag", tunnelInboundTag},
        {"protocol", "socks"},
        {"listen", "127.0.0.1"},
        {"port", port},
        {"settings", std::move(settings)},
        {"sniffing", std::move(sniffing)},
    }});

    // If "outbounds" is missing, operator[] adds it as null, and the loop over null runs zero
    // times.
    for (auto& outbound : document["outbounds"]) {
        const std::string_view protocol = stringMember(outbound, "protocol");
        if (protocol != "vless" && protocol != "freedom") {
            continue;
        }
        bindToInterface(outbound, physicalInterface);
    }
}

std::string makeSocksRuntimeConfiguration(std::string_view bytes, std::string_view physicalInterface,
                                          std::string_view password, bool requirePassword, int port) {
    // Malformed bytes make parse throw, and the exception goes to the caller unchanged.
    json document = json::parse(bytes);
    makeSocksRuntimeConfiguration(document, physicalInterface, password, requirePassword, port);
    return document.dump();
}

void addSystemDNSInbound(json& document, int port) {
    // Both ends are allowed: 1024 and 65535 pass, 1023 and 65536 are refused. This and the checks
    // below all run before the first write, so a refusal leaves the document as it was.
    if (port < 1024 || port > 65535) {
        throw systemDNSPortError();
    }
    const json* inbounds = findPath(document, {"inbounds"});
    const json* outbounds = findPath(document, {"outbounds"});
    if (!document.is_object() || !isArrayOfObjects(inbounds) || !isArrayOfObjects(outbounds)) {
        throw systemDNSPortError();
    }
    const bool hasDNSOutbound = std::any_of(outbounds->begin(), outbounds->end(), [](const json& outbound) {
        return stringMember(outbound, "tag") == systemDNSTag && stringMember(outbound, "protocol") == "dns";
    });
    const bool taken = std::any_of(inbounds->begin(), inbounds->end(), [port](const json& inbound) {
        const json* inboundPort = findPath(inbound, {"port"});
        return (inboundPort != nullptr && inboundPort->is_number() && *inboundPort == port) ||
               stringMember(inbound, "tag") == systemDNSTag;
    });
    if (!hasDNSOutbound || taken) {
        throw systemDNSPortError();
    }

    document["inbounds"].push_back({
        {"tag", systemDNSTag},
        {"protocol", "dokodemo-door"},
        {"listen", "127.0.0.1"},
        {"port", port},
        {"settings", {{"address", tunnelGatewayAddress}, {"port", 53}, {"network", "tcp,udp"}}},
    });
    json& routing = objectMember(document, "routing");
    json& rules = routing["rules"];
    if (!rules.is_array()) {
        rules = json::array();
    }
    // The core takes the first rule that matches, so this one goes to the front; behind a received
    // catch-all rule it would never be reached.
    rules.insert(rules.begin(), json{{"type", "field"}, {"inboundTag", {systemDNSTag}}, {"outboundTag", systemDNSTag}});
}

std::string addSystemDNSInbound(std::string_view bytes, int port) {
    // Before the parse: a port out of range is refused as such whatever the bytes.
    if (port < 1024 || port > 65535) {
        throw systemDNSPortError();
    }
    json document = json::parse(bytes);
    addSystemDNSInbound(document, port);
    return document.dump();
}

std::chrono::seconds startupHealthDeadline(const json& document) {
    const json* balancers = findPath(document, {"routing", "balancers"});
    // Missing or empty balancers give false, and so the 12 s deadline, even when an observatory is
    // configured.
    const bool fallsBack =
        isArrayOfObjects(balancers) && std::any_of(balancers->begin(), balancers->end(), [](const json& balancer) {
            return !stringMember(balancer, "fallbackTag").empty();
        });
    const bool observes = document.contains("burstObservatory") || document.contains("observatory");
    return std::chrono::seconds(fallsBack && observes ? 120 : 12);
}

std::string assembleRuntimeConfiguration(json& document, ConnectionBackend backend, std::string_view physicalInterface,
                                         std::string_view password) {
    switch (backend) {
    case ConnectionBackend::systemProxy:
        // Leaves this SOCKS inbound without accounts; on this path the password serves the health
        // inbound alone. The early return then skips the DNS hardening, the DNS inbound and the
        // backup servers.
        makeSocksRuntimeConfiguration(document, physicalInterface, password, false, localSocksPort);
        addHealthInbound(document, password, healthPort);
        return document.dump();
    case ConnectionBackend::singBoxTUN:
        makeSocksRuntimeConfiguration(document, physicalInterface, password, true, localSocksPort);
        break;
    case ConnectionBackend::xrayTUN:
        // The received inbounds and outbounds stay as they are here. The backend block is not
        // dropped on this path either: ProtectedCommands erases it before calling.
        break;
    }
    // Must precede addSystemDNSInbound, which refuses a document that has no DNS outbound yet.
    hardenSubscriptionDNS(document);
    addSystemDNSInbound(document, systemDNSPort);
    addHealthInbound(document, password, healthPort);
    addBackupDNSServers(document);
    return document.dump();
}

} // namespace quenvar
