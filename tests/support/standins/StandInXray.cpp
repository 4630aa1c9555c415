// The stand-in Xray of the tests: `xray run -c FILE`. It records how it was started beside itself, then behaves as
// the core does with the documents the helper writes: SOCKS inbounds with their accounts, the DNS inbound
// (dokodemo-door) answering A queries, a tunnel device for a tun inbound whose packets it carries to a peer tunnel
// in another namespace, outbound sockets bound to streamSettings.sockopt.interface. Its scenario file changes that
// behaviour for one test.
#include "tests/support/standins/StandInCommon.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using nlohmann::json;
using namespace quenvar::standin;

namespace {

constexpr const char* version = "Xray 0.0.0-standin (Quenvar stand-in) Custom (go1.21 linux/amd64)";

// The interface of the first VLESS or freedom outbound that sets one: where the core's own connections leave.
std::string outboundInterface(const json& configuration) {
    const auto outbounds = configuration.find("outbounds");
    // find gives end() when the key is absent, so that case has to be ruled out before the
    // iterator is dereferenced.
    if (outbounds == configuration.end() || !outbounds->is_array()) {
        return {};
    }
    for (const json& outbound : *outbounds) {
        const std::string protocol = stringAt(outbound, "protocol");
        if (protocol != "vless" && protocol != "freedom") {
            continue;
        }
        // An outbound without socket options does not end the search; a later VLESS or freedom
        // outbound may still name an interface.
        const auto stream = outbound.find("streamSettings");
        if (stream == outbound.end() || !stream->is_object()) {
            continue;
        }
        const auto sockopt = stream->find("sockopt");
        if (sockopt != stream->end()) {
            const std::string interface = stringAt(*sockopt, "interface");
            // An empty name counts as not set, and the search goes on.
            if (!interface.empty()) {
                return interface;
            }
        }
    }
    return {};
}

// The tunnel's own address: the one after the gateway, with the gateway's prefix.
std::optional<std::string> addressAfterGateway(const std::string& gatewayCidr) {
    const auto slash = gatewayCidr.find('/');
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A last number of 255 is refused because adding one would need a carry into the third. An
    // IPv6 gateway fails to yield four numbers, and the tunnel is then created without an address.
    if (slash == std::string::npos ||
        std::sscanf(gatewayCidr.substr(0, slash).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || d >= 255) {
        return std::nullopt;
    }
    // The substring starts at the slash itself, so the prefix length is carried over unchanged.
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d + 1) +
           gatewayCidr.substr(slash);
}

} // namespace

int main(int argc, char** argv) {
    const json record = captureStart(argc, argv);
    const std::filesystem::path self = selfExecutable();
    const std::filesystem::path directory = self.parent_path();
    const std::string name = self.filename().string();
    // Written first, so that the exits below, including the one for wrong arguments, still leave a
    // start record.
    writeJSONFile(directory / (name + ".start.json"), record);

    const json scenario = readScenario();
    if (const auto code = integerAt(scenario, "exitAtStart")) {
        printLine("stand-in: exit at start");
        finish(static_cast<int>(*code));
    }
    // argc is compared first, which makes the argv reads here and the later uses of argv[3] valid.
    if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
        printLine("usage: xray run -c FILE");
        finish(2);
    }
    prepareSignals(scenario.value("ignoreSigterm", false));

    // These lines come before the document is read, so they are also printed when it turns out to
    // be unreadable.
    printLine(version);
    printLine("A unified platform for anti-censorship.");
    printLine(std::string("[Info] infra/conf/serial: Reading config: &{Name:") + argv[3] + " Format:json}");
    std::ifstream in(argv[3], std::ios::binary);
    json configuration = json::parse(in, nullptr, false);
    // Bad text parses to a discarded value, which is not an object, so it takes the same exit as a
    // file that could not be opened. Status 23 is shared with inbounds that fail to open, while
    // wrong arguments give 2.
    if (!in || !configuration.is_object()) {
        printLine("Failed to start: main: failed to load config files: [" + std::string(argv[3]) + "]");
        finish(23);
    }

    // Only the opening is delayed; a bad document has already ended the process by now.
    if (const auto late = integerAt(scenario, "openLateMs")) {
        waitBeforeOpening(*late);
    }
    // Inbounds on these ports are skipped silently and the start is still reported as successful.
    // With [1080] and inbounds on 1080 and 1081, only 1081 is opened.
    std::vector<std::int64_t> neverOpen;
    if (scenario.contains("neverOpen") && scenario["neverOpen"].is_array()) {
        for (const json& port : scenario["neverOpen"]) {
            if (port.is_number_integer()) {
                neverOpen.push_back(port.get<std::int64_t>());
            }
        }
    }
    const std::filesystem::path hostsFile = scenario.value("hostsFile", std::string("/etc/hosts"));
    // Worked out once from the outbounds and handed to each SOCKS inbound opened below; it is
    // empty when no outbound names an interface.
    const std::string interface = outboundInterface(configuration);
    std::vector<TunnelDevice> tunnels;

    const json inbounds = configuration.value("inbounds", json::array());
    for (const json& inbound : inbounds) {
        const std::string protocol = stringAt(inbound, "protocol");
        const std::string tag = stringAt(inbound, "tag");
        // An inbound without a port, as a tun inbound may be, counts as port 0 and would be
        // skipped if neverOpen listed 0.
        const auto port = integerAt(inbound, "port").value_or(0);
        if (std::find(neverOpen.begin(), neverOpen.end(), port) != neverOpen.end()) {
            continue;
        }
        const json settings = inbound.value("settings", json::object());
        // The branches below share this: it stays empty when the inbound opened or its protocol is
        // not handled, and a value ends the process after the branches.
        std::optional<std::string> error;
        if (protocol == "socks") {
            SocksInbound socks{tag,
                               stringAt(inbound, "listen"),
                               static_cast<std::uint16_t>(port),
                               {},
                               interface,
                               hostsFile,
                               directory / (name + ".connections.jsonl")};
            // Accounts are copied only for password authentication. With another auth value the
            // list stays empty even if the document has accounts.
            if (stringAt(settings, "auth") == "password" && settings.contains("accounts")) {
                for (const json& account : settings["accounts"]) {
                    socks.accounts.push_back({stringAt(account, "user"), stringAt(account, "pass")});
                }
            }
            error = openSocksInbound(socks);
        } else if (protocol == "dokodemo-door") {
            const std::string network = stringAt(settings, "network");
            // A missing network means both transports. "udp" opens UDP only, and "tcp,udp" matches
            // both searches.
            DnsInbound dns{tag,
                           stringAt(inbound, "listen"),
                           static_cast<std::uint16_t>(port),
                           network.empty() || network.find("udp") != std::string::npos,
                           network.empty() || network.find("tcp") != std::string::npos,
                           scenario.value("silentDns", false),
                           hostsFile};
            error = openDnsInbound(dns);
        } else if (protocol == "tun" && !scenario.value("noTunnel", false)) {
            std::string device = stringAt(settings, "name");
            if (device.empty()) {
                device = "utun%d";
            }
            device = scenario.value("tunnelName", device);
            std::optional<std::string> address;
            // The emptiness check must precede the index, since reading element 0 of an empty
            // constant array is undefined. Only the first gateway is used.
            if (settings.contains("gateway") && settings["gateway"].is_array() && !settings["gateway"].empty() &&
                settings["gateway"][0].is_string()) {
                address = addressAfterGateway(settings["gateway"][0].get<std::string>());
            }
            try {
                tunnels.push_back(createTunnel(device, address, std::nullopt));
                // Done before the second device is appended, because back() would then be the
                // wrong tunnel.
                if (const std::string peer = stringAt(scenario, "peerNamespace"); !peer.empty()) {
                    relayToPeer(tunnels.back(), peer, address, std::nullopt, scenario.value("relayInChild", false));
                }
                if (scenario.value("twoTunnels", false)) {
                    tunnels.push_back(createTunnel("utun%d", std::nullopt, std::nullopt));
                }
                // The list holds the destinations to route. Entries that are not strings are
                // dropped, and front() keeps the routes off the extra device.
                if (settings.contains("autoSystemRoutingTable") && !scenario.value("noRoutes", false)) {
                    std::vector<std::string> destinations;
                    for (const json& destination : settings["autoSystemRoutingTable"]) {
                        if (destination.is_string()) {
                            destinations.push_back(destination.get<std::string>());
                        }
                    }
                    routeIntoTunnel(tunnels.front(), destinations);
                }
                printLine("[Info] proxy/tun: created device " + tunnels.front().name);
            } catch (const std::exception& failure) {
                // The exception becomes an error text, so a tunnel fails through the same message
                // and status as a listener.
                error = std::string("failed to create tun device: ") + failure.what();
            }
        }
        // The first inbound that fails ends the process, even when earlier ones are already open.
        if (error) {
            printLine("Failed to start: app/proxyman/inbound: failed to listen [" + tag + "] > " + *error);
            finish(23);
        }
    }
    // Recorded once the loop has dealt with the inbounds, so the time includes any openLateMs
    // delay.
    recordTime("ready");
    printLine("[Warning] core: Xray 0.0.0-standin started");

    runOpened(scenario);
}
