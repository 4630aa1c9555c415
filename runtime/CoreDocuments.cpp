/*
 * Builds the JSON documents that a core is started with. One function makes a small document with
 * a local SOCKS inbound in front of a single outbound; the other rewrites a received document,
 * binding its outbounds to an interface, naming its tunnel and collecting the ports it will listen
 * on. Input that does not fit ends in a format failure thrown by `refuse`, so no partly prepared
 * document is returned.
 */
#include "runtime/CoreDocuments.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/format/ScannedJSON.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <algorithm>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view bootstrapInboundTag = "quenvar-bootstrap";
constexpr std::string_view bootstrapOutboundTag = "quenvar-bootstrap-proxy";

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

// A missing member arrives as null and fails, while an empty array passes.
bool isArrayOfObjects(const json* value) {
    return value != nullptr && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const json& entry) { return entry.is_object(); });
}

// Blackhole drops and loopback hands back to the core: neither opens a socket of its own.
bool dialsOut(const json& outbound) {
    const std::string protocol = asciiLowercased(stringMember(outbound, "protocol"));
    return protocol != "blackhole" && protocol != "loopback";
}

// The type is tested before the range, so the text "1080" is refused just like 0 or 65536, and the
// narrowing to 16 bits cannot lose digits.
std::uint16_t listenedPort(const json& inbound) {
    const json* port = findPath(inbound, {"port"});
    if (port == nullptr || !port->is_number_integer() || *port < 1 || *port > 65535) {
        refuse();
    }
    return port->get<std::uint16_t>();
}

} // namespace

std::string BootstrapEndpoint::encoded() const {
    // Password "p" and port 1080 give {"password":"p","port":1080}.
    return json{{"password", password}, {"port", port}}.dump();
}

std::string bootstrapCoreDocument(const json& outbound, std::string_view interfaceName,
                                  const BootstrapEndpoint& endpoint) {
    // Works on a copy, so the caller's outbound keeps its own tag and binding.
    json bound = outbound;
    if (!bindOutboundToInterface(bound, interfaceName)) {
        refuse();
    }
    bound["tag"] = bootstrapOutboundTag;
    const json inbound = {
        {"tag", bootstrapInboundTag},
        {"protocol", "socks"},
        {"listen", "127.0.0.1"},
        {"port", endpoint.port},
        {"settings",
         {{"auth", "password"},
          {"accounts", {{{"user", BootstrapEndpoint::user}, {"pass", endpoint.password}}}},
          {"udp", false}}},
    };
    return json{{"log", helperLogSettings()}, {"inbounds", {inbound}}, {"outbounds", {bound}}}.dump();
}

PreparedCore prepareCoreDocument(std::string_view payload, std::string_view interfaceName,
                                 const std::function<std::string()>& chooseTunnelName) {
    json document = parseScannedJSON(payload);
    if (!document.is_object() || !isArrayOfObjects(findPath(document, {"inbounds"})) ||
        !isArrayOfObjects(findPath(document, {"outbounds"}))) {
        refuse();
    }
    PreparedCore prepared;
    // Entries are changed in place through references, so the dump at the end carries the
    // bindings.
    for (json& outbound : document["outbounds"]) {
        if (dialsOut(outbound) && !bindOutboundToInterface(outbound, interfaceName)) {
            refuse();
        }
    }
    for (json& inbound : document["inbounds"]) {
        const std::string protocol = asciiLowercased(stringMember(inbound, "protocol"));
        if (protocol == "tun") {
            // The result has room for one tunnel name, so a second tun inbound is refused.
            if (prepared.tunnel) {
                refuse();
            }
            // Indexing adds a null member when settings are absent; null or any other non-object
            // is replaced so that the name can be stored.
            json& settings = inbound["settings"];
            if (!settings.is_object()) {
                settings = json::object();
            }
            // Called at most once, and not at all without a tun inbound; the chosen name replaces
            // one the payload may carry.
            prepared.tunnel = chooseTunnelName();
            settings["name"] = *prepared.tunnel;
            continue;
        }
        // Every inbound other than tun needs a valid port, whatever its protocol.
        const std::uint16_t port = listenedPort(inbound);
        if (protocol != "dokodemo-door") {
            prepared.listeners.tcp.insert(port);
            continue;
        }
        // For port 5353, "tcp,udp" adds it to both sets and "udp" to the UDP set alone; a missing
        // or non-text value counts as "tcp".
        const json* network = findPath(inbound, {"settings", "network"});
        const std::string networks = network != nullptr && network->is_string() ? network->get<std::string>() : "tcp";
        if (networks.find("tcp") != std::string::npos) {
            prepared.listeners.tcp.insert(port);
        }
        if (networks.find("udp") != std::string::npos) {
            prepared.listeners.udp.insert(port);
        }
    }
    prepared.document = document.dump();
    return prepared;
}

} // namespace quenvar
