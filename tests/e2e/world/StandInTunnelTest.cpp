#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "helper/CoreProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every interface of the calling thread's network namespace with its addresses.
std::map<std::string, std::set<std::string>> interfaceAddresses() {
    // A link without an address still gets an entry with an empty set, so callers can tell "no
    // such link" from "no address yet".
    std::map<std::string, std::set<std::string>> result;
    ifaddrs* list = nullptr;
    // A failed query gives an empty map, which looks the same as a namespace without links.
    if (::getifaddrs(&list) != 0) {
        return result;
    }
    // getifaddrs lists one entry per address, so a link can turn up several times; its addresses
    // gather under the one name.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto& addresses = result[entry->ifa_name];
        // A tunnel device has no hardware address, so its own entry may come without ifa_addr. The
        // name is already in the map by now.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        // Large enough for the longest IPv6 text, and so for IPv4 as well.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            addresses.insert(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
            addresses.insert(text);
        }
    }
    ::freeifaddrs(list);
    return result;
}

// A file that cannot be opened reads as empty, which lets callers poll for text before the journal
// exists.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the directory with the executables, their documents and the journal for one test. The
// journal's path comes from the directory, so the directory must be declared first; it is then
// also destroyed last.
class StandInTunnelTest : public ::testing::Test {
public:
    // Starts a stand-in on the document from the calling thread (so in its namespaces); output into the journal.
    std::shared_ptr<CoreProcess> start(StandInCore kind, const json& document, const json& scenario = json::object()) {
        const auto executable = installStandIn(kind, dir_.root());
        writeStandInScenario(executable, scenario);
        const auto config = dir_.writeFile(executable.filename().string() + ".json", document.dump());
        auto core = std::make_shared<CoreProcess>(CoreCommand{executable, {"run", "-c", config.string()}, {}, {}});
        // The core's output goes into a pipe of the journal, which is where the tests look for its
        // "started" line.
        core->launch(journal_.makeOutputPipe().get());
        return core;
    }

    // Asks the core to end and waits up to five seconds. A core that ignores SIGTERM fails the
    // test here.
    static void stop(CoreProcess& core) {
        core.signal(SIGTERM);
        EXPECT_TRUE(core.waitForExit(5s));
    }

    TempDirectory dir_;
    CodedServiceJournal journal_{dir_.path("cores.log")};
};

const json xrayTunInbound = {{"tag", "quenvar-tun"},
                             {"protocol", "tun"},
                             {"port", 0},
                             {"settings", {{"name", ""}, {"mtu", 1500}, {"gateway", {"169.254.77.1/30"}}}}};

// Each case has its own world, so no device of an earlier case can take a number: the first free
// one is utun0 again.
TEST_F(StandInTunnelTest, XrayCreatesItsTunnelDeviceAsTheScenarioSays) {
    QUENVAR_REQUIRE_ROOT("tunnel devices in a network namespace");
    struct Case {
        const char* name;
        json scenario;
        std::set<std::string> tunnels; // the links besides lo and eth0
    };
    const std::vector<Case> cases = {
        {"the lowest free utun number", json::object(), {"utun0"}},
        {"two tunnel devices", {{"twoTunnels", true}}, {"utun0", "utun1"}},
        {"a wrong tunnel name", {{"tunnelName", "wrong7"}}, {"wrong7"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        NamespaceWorld world;
        world.runInClient([&] {
            const auto core = start(StandInCore::xray, {{"inbounds", {xrayTunInbound}}}, row.scenario);
            std::set<std::string> tunnels;
            // Polls because the device appears some time after the launch. The set lives outside
            // the lambda, so a failure prints the links seen last.
            EXPECT_TRUE(eventually([&] {
                tunnels.clear();
                for (const auto& [name, addresses] : interfaceAddresses()) {
                    if (name != "lo" && name != NamespaceWorld::clientLink) {
                        tunnels.insert(name);
                    }
                }
                // Compares the whole set, so an extra device fails as well as a missing one.
                return tunnels == row.tunnels;
            })) << ::testing::PrintToString(tunnels);
            const auto addresses = interfaceAddresses();
            // The set is sorted, so with two tunnels this is utun0.
            const std::string first = *row.tunnels.begin();
            ASSERT_TRUE(addresses.count(first));
            EXPECT_TRUE(addresses.at(first).count("169.254.77.2")) << "the address after the gateway";
            EXPECT_TRUE(core->isRunning());
            stop(*core);
            // Waits again, as the device may outlive the process by a moment while the kernel
            // takes it down.
            EXPECT_TRUE(eventually([&] { return interfaceAddresses().count(first) == 0; }))
                << "the device goes with the core";
        });
    }
}

// Xray offers a SOCKS inbound with a password, and sing-box gets two outbounds to it, one with the
// right password and one with a wrong one. The log must tell the two apart, so the check is shown
// to be a real login.
TEST_F(StandInTunnelTest, SingBoxCreatesItsTunnelAndChecksItsSocksOutboundAgainstXray) {
    QUENVAR_REQUIRE_ROOT("tunnel devices in a network namespace");
    NamespaceWorld world;
    world.runInClient([&] {
        // Fixed ports are safe here: the namespace's loopback is the test's own.
        const json xrayDocument = {
            {"inbounds",
             {{{"tag", "quenvar-tun"},
               {"protocol", "socks"},
               {"listen", "127.0.0.1"},
               {"port", 10889},
               {"settings",
                {{"auth", "password"}, {"udp", true}, {"accounts", {{{"user", "quenvar"}, {"pass", "pw"}}}}}}}}}};
        const auto xray = start(StandInCore::xray, xrayDocument);
        // Xray must be listening before sing-box starts, or even the outbound with the right
        // password could not log in.
        ASSERT_TRUE(eventually(
            [&] { return readAll(journal_.file()).find("Xray 0.0.0-standin started") != std::string::npos; }));

        // The two outbounds differ in tag and password alone, so a different result can come only
        // from the password.
        auto socksOutbound = [](const std::string& tag, const std::string& password) {
            return json{{"type", "socks"},       {"tag", tag},
                        {"server", "127.0.0.1"}, {"server_port", 10889},
                        {"version", "5"},        {"username", "quenvar"},
                        {"password", password},  {"bind_interface", "lo"}};
        };
        const json singBoxDocument = {{"log", {{"level", "warn"}}},
                                      {"inbounds",
                                       {{{"type", "tun"},
                                         {"tag", "tun-in"},
                                         {"interface_name", "utun4"},
                                         {"address", {"169.254.77.2/30", "fdfe:dcba:9876::1/126"}},
                                         {"mtu", 1500}}}},
                                      {"outbounds", {socksOutbound("xray", "pw"), socksOutbound("wrong", "not-pw")}}};
        const auto singBox = start(StandInCore::singBox, singBoxDocument);
        ASSERT_TRUE(eventually([&] { return readAll(journal_.file()).find("sing-box started") != std::string::npos; }));
        // Read once, without more polling: the login results and the tunnel line have to be in the
        // journal by the time sing-box says that it has started.
        const std::string lines = readAll(journal_.file());
        EXPECT_THAT(lines, ::testing::HasSubstr("outbound/socks[xray]: authenticated"));
        EXPECT_THAT(lines, ::testing::HasSubstr("outbound/socks[wrong]: authentication failed"));
        EXPECT_THAT(lines, ::testing::HasSubstr("inbound/tun[tun-in]: started at utun4"));
        const auto addresses = interfaceAddresses();
        ASSERT_TRUE(addresses.count("utun4"));
        // A superset, because the kernel may add a link-local IPv6 address of its own.
        EXPECT_THAT(addresses.at("utun4"), ::testing::IsSupersetOf({"169.254.77.2", "fdfe:dcba:9876::1"}));
        // Stopped in the reverse order of starting, since sing-box depends on Xray's inbound.
        stop(*singBox);
        stop(*xray);
    });
}

} // namespace
} // namespace quenvar::test
