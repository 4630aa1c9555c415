// The stand-in sing-box of the tests: `sing-box run -c FILE`. It records how it was started beside itself, creates
// the tunnel device of its tun inbound (its packets carried to a peer tunnel in another namespace), checks its SOCKS
// outbound's credentials against the server the document names and prints "routing-diagnostics=1" when
// QUENVAR_ROUTING_DIAGNOSTICS is "1".
#include "tests/support/standins/StandInCommon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace quenvar::standin;

namespace {

// A SOCKS5 greeting with the outbound's credentials; the text of the outcome.
std::string checkSocksOutbound(const json& outbound) {
    // A missing port becomes 0 and is cast to 16 bits, so the dial is still attempted and its
    // outcome ends up in the printed line.
    const std::string server = stringAt(outbound, "server");
    const auto port = integerAt(outbound, "server_port").value_or(0);
    const int fd = connectTo(server, static_cast<std::uint16_t>(port), stringAt(outbound, "bind_interface"));
    if (fd < 0) {
        // errno is read straight after the connect, before another call can overwrite it.
        return std::string("dial failed: ") + std::strerror(errno);
    }
    const std::string user = stringAt(outbound, "username");
    const std::string password = stringAt(outbound, "password");
    // The explicit length 3 matters for the greeting without credentials: it ends in a zero byte,
    // which a plain C string constructor would drop. Both greetings are version 5 with one offered
    // method, 0 for no authentication or 2 for user name and password.
    std::string exchange = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
    std::string result = "authentication failed";
    unsigned char reply[2] = {};
    // A short send counts as failure instead of being continued. MSG_NOSIGNAL turns a peer that
    // has closed into an error return, so no SIGPIPE ends the process.
    auto sendAll = [fd](const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    // Both answers in this exchange are two bytes long, so one buffer serves the chosen method and
    // later the login status. MSG_WAITALL keeps a split answer from looking like a short one.
    auto receive2 = [fd, &reply] {
        return ::recv(fd, reply, 2, MSG_WAITALL) == 2;
    };
    if (sendAll(exchange) && receive2() && reply[0] == 5) {
        // The server must pick the method that was offered; any other choice leaves the result at
        // "authentication failed".
        if (reply[1] == 0 && user.empty()) {
            result = "authenticated";
        } else if (reply[1] == 2 && !user.empty() && user.size() < 256 && password.size() < 256) {
            // Each length travels in one byte, hence the limit of 255 checked above. User "ab"
            // with password "xyz" is sent as 01 02 a b 03 x y z.
            std::string credentials = "\x01";
            credentials += static_cast<char>(user.size());
            credentials += user;
            credentials += static_cast<char>(password.size());
            credentials += password;
            // The second answer overwrites the first in reply, so reply[1] is now the login
            // status, where 0 means accepted.
            if (sendAll(credentials) && receive2() && reply[1] == 0) {
                result = "authenticated";
            }
        }
    }
    ::close(fd);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const json record = captureStart(argc, argv);
    const std::filesystem::path self = selfExecutable();
    const std::string name = self.filename().string();
    // The record is written before the scenario or the arguments can end the process, so a start
    // that fails still leaves its evidence.
    writeJSONFile(self.parent_path() / (name + ".start.json"), record);

    const json scenario = readScenario();
    // This comes before the argument check, so a scenario's exit status wins over the usage error.
    if (const auto code = integerAt(scenario, "exitAtStart")) {
        printLine("stand-in: exit at start");
        finish(static_cast<int>(*code));
    }
    if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
        printLine("usage: sing-box run -c FILE");
        finish(2);
    }
    prepareSignals(scenario.value("ignoreSigterm", false));

    std::ifstream in(argv[3], std::ios::binary);
    json configuration = json::parse(in, nullptr, false);
    // Parsing without exceptions gives a discarded value for bad text. That is not an object, so a
    // missing file, broken JSON and a top-level array all end here with status 1.
    if (!in || !configuration.is_object()) {
        printLine("FATAL[0000] decode config at " + std::string(argv[3]));
        finish(1);
    }
    const char* diagnostics = std::getenv("QUENVAR_ROUTING_DIAGNOSTICS");
    if (diagnostics != nullptr && std::string_view(diagnostics) == "1") {
        printLine("routing-diagnostics=1");
    }
    // The delay follows the configuration check: a bad document fails at once, and only the
    // opening of devices is late.
    if (const auto late = integerAt(scenario, "openLateMs")) {
        waitBeforeOpening(*late);
    }

    std::vector<TunnelDevice> tunnels;
    for (const json& inbound : configuration.value("inbounds", json::array())) {
        if (stringAt(inbound, "type") != "tun" || scenario.value("noTunnel", false)) {
            continue;
        }
        std::string device = stringAt(inbound, "interface_name");
        // The fallback is a pattern, not a finished name, which is why the start message prints
        // the name held by the TunnelDevice.
        if (device.empty()) {
            device = "utun%d";
        }
        // The scenario's name wins over both the document's and the fallback.
        device = scenario.value("tunnelName", device);
        std::optional<std::string> ipv4;
        std::optional<std::string> ipv6;
        if (inbound.contains("address") && inbound["address"].is_array()) {
            for (const json& address : inbound["address"]) {
                if (!address.is_string()) {
                    continue;
                }
                const std::string text = address.get<std::string>();
                (text.find(':') == std::string::npos ? ipv4 : ipv6) = text;
            }
        }
        try {
            tunnels.push_back(createTunnel(device, ipv4, ipv6));
            // The relay must be set up before the extra device below is added, while back() is
            // still this inbound's tunnel.
            if (const std::string peer = stringAt(scenario, "peerNamespace"); !peer.empty()) {
                relayToPeer(tunnels.back(), peer, ipv4, ipv6, scenario.value("relayInChild", false));
            }
            // The extra device gets no addresses, relay or routes of its own.
            if (scenario.value("twoTunnels", false)) {
                tunnels.push_back(createTunnel("utun%d", std::nullopt, std::nullopt));
            }
            // front() still names the first tunnel after an extra one was appended, so the default
            // routes of both families do not go to the extra device.
            if (inbound.value("auto_route", false) && !scenario.value("noRoutes", false)) {
                routeIntoTunnel(tunnels.front(), {"0.0.0.0/0", "::/0"});
            }
            printLine("INFO[0000] inbound/tun[" + stringAt(inbound, "tag") + "]: started at " + tunnels.front().name);
        } catch (const std::exception& failure) {
            printLine("FATAL[0000] start service: start inbound/tun[" + stringAt(inbound, "tag") +
                      "]: configure tun interface: " + failure.what());
            finish(1);
        }
    }
    // Credentials are checked after the tunnels and their routes are in place. The outcome is only
    // printed; a failed login does not stop the start.
    for (const json& outbound : configuration.value("outbounds", json::array())) {
        if (stringAt(outbound, "type") == "socks") {
            printLine("INFO[0000] outbound/socks[" + stringAt(outbound, "tag") + "]: " + checkSocksOutbound(outbound));
        }
    }
    recordTime("ready");
    printLine("INFO[0000] sing-box started (0.000s)");

    // tunnels is still in scope here, so its entries outlive this call.
    runOpened(scenario);
}
