// The world as the helper meets it: the real /usr/bin/curl, run as the helper runs it ("--disable", an empty
// environment), reaches the 204 endpoints in the internet namespace through a stand-in core's tunnel and through its
// SOCKS inbounds, trusting only the test CA and naming the endpoints through the world's hosts file.
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "helper/CoreProcess.h"
#include "helper/TunnelHealth.h"
#include "tests/support/Eventually.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestWorld.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Adjacent literals join into one string of 72 characters, two groups of 36. The inbounds and the
// curl runs share it, so a login fails only where a test alters it.
const std::string sessionPassword = "0F8B3C1E-7A2D-4E5F-9B6C-1D2E3F4A5B6C"
                                    "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

// What the tests need from one run: the exit status tells how the transfer ended, and the
// write-out tells whether an HTTP answer came at all.
struct CurlRun {
    int status = -1;
    std::string output; // the write-out: the HTTP status
    std::string errors;
};

// One curl run as the helper makes it: "--disable" first, an empty environment, the routing arguments, a time-out.
CurlRun curl(const std::vector<std::string>& routing, const std::string& url, std::string input = {},
             const char* timeout = "3.0") {
    // curl honours "--disable" only as the first argument; later on, a curlrc file would already
    // have been read. "--fail" turns HTTP errors from 400 up into a failing exit status.
    std::vector<std::string> arguments = {"--disable", "--silent", "--show-error", "--fail"};
    arguments.insert(arguments.end(), routing.begin(), routing.end());
    // The body goes to /dev/null, which leaves the status code as the whole of standard output.
    // curl writes "000" there when no HTTP answer arrived. The same limit covers connecting and
    // the whole transfer.
    for (const std::string& argument :
         {std::string("--max-time"), std::string(timeout), std::string("--connect-timeout"), std::string(timeout), url,
          std::string("--output"), std::string("/dev/null"), std::string("--write-out"), std::string("%{http_code}")}) {
        arguments.push_back(argument);
    }
    // The input becomes curl's standard input. The callback always answers false, so the run is
    // not cancelled from here and ends by curl's own time-out or the command's limit.
    const auto result = NativeDesktopCommand::run(
        NativeDesktopCommand::curlExecutable, arguments, std::move(input), [] { return false; }, 15);
    return {result.status, result.output, result.errors};
}

// Reads to the end of the stream without asking for a size, which matters for /proc files, whose
// reported size is 0. A missing file gives an empty string.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The links of the calling thread's network namespace.
std::set<std::string> linkNames() {
    std::set<std::string> names;
    // The array ends with an entry whose index is 0. If the call fails, the pointer is null and
    // the set stays empty.
    if (struct if_nameindex* links = ::if_nameindex()) {
        for (struct if_nameindex* entry = links; entry->if_index != 0; ++entry) {
            names.insert(entry->if_name);
        }
        ::if_freenameindex(links);
    }
    return names;
}

// Packets a link of the calling thread's namespace has received; -1 when there is no such link.
long long receivedPackets(const std::string& link) {
    // Starts at -1, so a link that exists but has received nothing gives 0 and can be told from a
    // missing one. A failed query also gives -1.
    long long packets = -1;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return packets;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only a link's own entry carries statistics; a tunnel's has no hardware address, so no ifa_addr.
        if (entry->ifa_data != nullptr && (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family == AF_PACKET) &&
            link == entry->ifa_name) {
            packets = static_cast<const rtnl_link_stats*>(entry->ifa_data)->rx_packets;
        }
    }
    ::freeifaddrs(list);
    return packets;
}

// Stand-in cores started in the calling thread's namespaces, with their output in one journal.
class StandInCores {
public:
    std::shared_ptr<CoreProcess> start(StandInCore kind, const json& document, const json& scenario) {
        const auto executable = installStandIn(kind, dir_.root());
        writeStandInScenario(executable, scenario);
        const auto config = dir_.writeFile(executable.filename().string() + ".json", document.dump());
        auto core = std::make_shared<CoreProcess>(CoreCommand{executable, {"run", "-c", config.string()}, {}, {}});
        core->launch(journal_.makeOutputPipe().get());
        return core;
    }

    // Polls the whole journal from its beginning, so a line that another core of the same object
    // printed earlier would match too. Gives false when the line does not turn up in time.
    bool printed(std::string_view line) {
        return eventually([&] { return journalText().find(line) != std::string::npos; });
    }
    std::string journalText() const { return readAll(journal_.file()); }
    std::filesystem::path executable(std::string_view name) const { return dir_.path(name); }

    // Ends the core with SIGTERM and gives it five seconds, so that its devices are gone or going
    // when the caller looks again.
    static void stop(CoreProcess& core) {
        core.signal(SIGTERM);
        EXPECT_TRUE(core.waitForExit(5s));
    }

private:
    // Declared before the journal, whose file lies in it: members are built in this order and
    // destroyed in reverse.
    TempDirectory dir_;
    CodedServiceJournal journal_{dir_.path("cores.log")};
};

const json xrayTunInbound = {{"tag", "quenvar-tun"},
                             {"protocol", "tun"},
                             {"port", 0},
                             {"settings", {{"name", ""}, {"mtu", 1500}, {"gateway", {"169.254.77.1/30"}}}}};

// The inbounds differ in tag, port and user but share the session password, and they listen on the
// loopback of the core's own namespace.
json socksInbound(const std::string& tag, int port, const std::string& user) {
    return {{"tag", tag},
            {"protocol", "socks"},
            {"listen", "127.0.0.1"},
            {"port", port},
            {"settings", {{"auth", "password"}, {"accounts", {{{"user", user}, {"pass", sessionPassword}}}}}}};
}

// Port 10890 must match the health port that the tests below hand to curl and to the helper's
// check.
const json healthInbound = socksInbound("quenvar-health", 10890, "quenvar-health");

// The VLESS outbound bound to the physical link, as the helper's hardening leaves it.
const json physicalOutbound = {
    {"tag", "proxy"}, {"protocol", "vless"}, {"streamSettings", {{"sockopt", {{"interface", "eth0"}}}}}};

// Follows one HTTPS request from curl into the core's tunnel, out of a peer device in the internet
// namespace and on to the endpoint. The last row leaves out the peer, which proves that the other
// rows do not reach the endpoint by some other way.
TEST(TunnelRelayTest, AnHTTPSGetThroughTheCoresTunnelReachesAnEndpoint) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices and bind mounts");
    struct Case {
        const char* name;
        StandInCore core;
        json document;
        std::string tunnel;
        // Whether the core is given the internet namespace, where it then opens the peer device
        // peer0.
        bool relay;
        bool byInterface; // curl names the tunnel ("--interface"), as the helper's capture path does
        int status;       // curl's exit status
    };
    const json singBoxDocument = {{"inbounds",
                                   {{{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"interface_name", "utun3"},
                                     {"address", {"169.254.77.2/30", "fdfe:dcba:9876::1/126"}},
                                     {"mtu", 1500}}}}};
    const json xrayDocument = {{"inbounds", {xrayTunInbound}}, {"outbounds", {physicalOutbound}}};
    // The first two rows use the same core and route and differ in whether curl names the device.
    // In the last one curl must run into its time-out, exit status 28.
    const std::vector<Case> cases = {
        {"Xray's tunnel with a route into it", StandInCore::xray, xrayDocument, "utun0", true, false, 0},
        {"Xray's tunnel named by the capture path", StandInCore::xray, xrayDocument, "utun0", true, true, 0},
        {"sing-box's tunnel", StandInCore::singBox, singBoxDocument, "utun3", true, false, 0},
        {"no relay: the tunnel leads nowhere", StandInCore::xray, xrayDocument, "utun0", false, false, 28},
    };
    // Taken before the first world exists, to compare with the host's links after the last one.
    const std::set<std::string> hostLinks = linkNames();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new world for each row starts with free device numbers and with no recorded requests,
        // so the counts below belong to this row alone.
        TestWorld world;
        StandInCores cores;
        const TestWorld::Endpoint& endpoint = world.endpoints()[0];
        // With no peer namespace in the scenario the core still makes its tunnel, but packets sent
        // into it are not passed on.
        const json scenario =
            row.relay ? json{{"peerNamespace", world.namespaces().internetNamespacePath()}} : json::object();
        world.namespaces().runInClient([&] {
            const auto core = cores.start(row.core, row.document, scenario);
            // The route below names the tunnel device, so the core has to be up before it can be
            // added.
            ASSERT_TRUE(
                cores.printed(row.core == StandInCore::xray ? "Xray 0.0.0-standin started" : "sing-box started"))
                << cores.journalText();
            // A /32 route is the most specific one possible, so packets for the endpoint enter the
            // tunnel while other addresses keep their routes.
            runIp({"route", "add", endpoint.address + "/32", "dev", row.tunnel});
            // The "*" tells curl to use no proxy for any host, which keeps this request on the
            // tunnel.
            std::vector<std::string> routing = {"--noproxy", "*"};
            if (row.byInterface) {
                routing.insert(routing.end(), {"--interface", row.tunnel});
            }
            // The row without a relay has to wait out its whole time-out, so it gets one second
            // instead of three.
            const CurlRun run = curl(routing, endpoint.url, {}, row.status == 0 ? "3.0" : "1.0");
            EXPECT_EQ(run.status, row.status) << run.errors;
            EXPECT_EQ(run.output, row.status == 0 ? "204" : "000");
            // Looked at while the core still runs, because the peer device disappears with it.
            world.namespaces().runInInternet([&] {
                EXPECT_EQ(linkNames().count("peer0"), row.relay ? 1u : 0u);
                if (row.relay) {
                    // The tunnel would also exist without traffic; received packets show that the
                    // request really came through it.
                    EXPECT_GT(receivedPackets("peer0"), 0) << "the packets came out of the peer tunnel";
                }
            });
            StandInCores::stop(*core);
        });
        // Exactly one request for a row that passes and none for the one that times out. The
        // assertion also guards the access to the first entry.
        const auto requests = world.endpointServer(0).requests();
        ASSERT_EQ(requests.size(), row.status == 0 ? 1u : 0u);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].target, endpoint.target);
            EXPECT_EQ(requests[0].header("Host"), endpoint.host);
        }
        // Polled, since the device may go a moment after the process has ended.
        world.namespaces().runInInternet([&] {
            EXPECT_TRUE(eventually([] { return linkNames().count("peer0") == 0; })) << "the peer goes with the core";
        });
    }
    // Run outside the world, so a device left in the host's namespace by one of the rows would
    // show here.
    EXPECT_EQ(linkNames(), hostLinks) << "no device of the world reached the host";
}

// Here no tunnel is involved: curl logs in to the core's SOCKS inbounds, and the core connects to
// the endpoints over eth0. The core's own records then tell which name, port, link and address it
// used.
TEST(TunnelRelayTest, TheSocksInboundsForwardToTheEndpointsOverThePhysicalLink) {
    QUENVAR_REQUIRE_ROOT("network namespaces and bind mounts");
    TestWorld world;
    StandInCores cores;
    world.namespaces().runInClient([&] {
        // Two inbounds share one outbound, so both ports lead out through the same physical link.
        const json document = {{"inbounds", {socksInbound("quenvar-tun", 10889, "quenvar"), healthInbound}},
                               {"outbounds", {physicalOutbound}}};
        const auto core = cores.start(StandInCore::xray, document, json::object());
        ASSERT_TRUE(cores.printed("Xray 0.0.0-standin started")) << cores.journalText();
        struct Case {
            const char* name;
            int port;
            std::string user;
            std::string password;
            std::size_t endpoint;
            int status;
        };
        // The rows use different endpoints, so the request counts at the end tell them apart. The
        // wrong password has the right length and differs in its first character, F for 0; curl
        // reports the refused proxy login as exit status 97.
        const std::vector<Case> cases = {
            {"the health inbound with the session password", 10890, "quenvar-health", sessionPassword, 0, 0},
            {"the capture inbound with the session password", 10889, "quenvar", sessionPassword, 1, 0},
            {"a wrong password", 10890, "quenvar-health", "F" + sessionPassword.substr(1), 0, 97},
        };
        // The order of the rows matters: the core's connection records are compared with them by
        // index below.
        for (const Case& row : cases) {
            SCOPED_TRACE(row.name);
            // The password goes on standard input, never on the command line, as the helper passes it.
            const CurlRun run =
                curl({"--noproxy", "", "--proxy", "socks5h://127.0.0.1:" + std::to_string(row.port), "--config", "-"},
                     world.endpoints()[row.endpoint].url, "proxy-user = \"" + row.user + ":" + row.password + "\"\n");
            EXPECT_EQ(run.status, row.status) << run.errors;
            EXPECT_EQ(run.output, row.status == 0 ? "204" : "000");
        }
        StandInCores::stop(*core);
        // Read after the core has stopped, so that the records are complete.
        const auto connections = readStandInConnections(cores.executable("xray"));
        ASSERT_EQ(connections.size(), 3u);
        // The first two rows alone got as far as a connection; the third was turned away at the
        // login and is checked on its own.
        for (std::size_t index : {0u, 1u}) {
            SCOPED_TRACE(index);
            const json& connection = connections[index];
            // "socks5h" leaves the resolving to the proxy, so the record must hold the host name
            // and not an address. Missing keys fall back to values that do not match, here an
            // empty text, so an absent record fails.
            EXPECT_EQ(connection.value("target", ""), world.endpoints()[cases[index].endpoint].host)
                << "the name reached the core, which resolved it from the world's hosts file";
            EXPECT_EQ(connection.value("port", 0), 443);
            EXPECT_EQ(connection.value("interface", ""), "eth0");
            // The core's end of the connection carries the client link's address, which shows that
            // it left over the physical link as the outbound demands.
            EXPECT_EQ(connection.value("localAddress", ""), NamespaceWorld::clientIPv4);
            EXPECT_EQ(connection.value("result", ""), "connected");
        }
        // The default is true, so a record without the key fails instead of passing as a refusal.
        EXPECT_EQ(connections[2].value("authenticated", true), false);
    });
    // Endpoint 0 was also the target of the wrong password, so a count of 1 shows that this
    // attempt did not get through.
    EXPECT_EQ(world.endpointServer(0).requests().size(), 1u);
    EXPECT_EQ(world.endpointServer(1).requests().size(), 1u);
}

TEST(TunnelRelayTest, TheHelpersHealthCheckPassesBothPathsInTheWorld) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices and bind mounts");
    TestWorld world;
    StandInCores cores;
    world.namespaces().runInClient([&] {
        // No inbound listens on 10889 here, although the check is given that port: the capture
        // path has to pass by way of utun0 and the transport path by way of the health inbound on
        // 10890.
        const json document = {{"inbounds", {xrayTunInbound, healthInbound}}, {"outbounds", {physicalOutbound}}};
        const auto core =
            cores.start(StandInCore::xray, document, {{"peerNamespace", world.namespaces().internetNamespacePath()}});
        ASSERT_TRUE(cores.printed("Xray 0.0.0-standin started")) << cores.journalText();
        // Routes both endpoints into the tunnel, so the result does not depend on which of them
        // the check asks.
        for (const TestWorld::Endpoint& endpoint : world.endpoints()) {
            runIp({"route", "add", endpoint.address + "/32", "dev", "utun0"});
        }
        const TunnelHealth::Outcome outcome =
            TunnelHealth::check("utun0", 10889, 10890, sessionPassword, 4.0, [] { return true; });
        EXPECT_TRUE(outcome.ok) << outcome.details;
        // Names the paths as well as the overall result, so a check that was content with one of
        // the two would fail here.
        EXPECT_EQ(outcome.passedPaths, (std::set{TunnelHealth::Path::capture, TunnelHealth::Path::transport}));
        EXPECT_TRUE(outcome.joined);
        StandInCores::stop(*core);
    });
}

// The world puts its own hosts file and CA bundle over the system's, visible inside its namespaces
// only. The test compares the host's files and mounts before, during and after the world's life,
// and uses curl inside to show that the replacements take effect.
TEST(TunnelRelayTest, CurlInsideSeesTheWorldsFilesAndTheHostKeepsItsOwn) {
    QUENVAR_REQUIRE_ROOT("network namespaces and bind mounts");
    // The three together catch different kinds of change: a rewrite in place moves the
    // modification time, a replacement by an equal file changes the inode.
    struct FileState {
        std::string text;
        ino_t inode = 0;
        timespec modified{};
    };
    // A failing stat is recorded as a test failure and the run goes on with a zeroed status.
    auto state = [](const char* file) {
        struct stat status {};
        EXPECT_EQ(::stat(file, &status), 0) << file;
        return FileState{readAll(file), status.st_ino, status.st_mtim};
    };
    const FileState hostsBefore = state(TestWorld::hostsFile);
    const FileState bundleBefore = state(TestWorld::caBundle);
    // Lists the mounts of the test's own mount namespace, so a bind mount that leaked out of the
    // world would add a line.
    const std::string mountsBefore = readAll("/proc/self/mountinfo");
    {
        // Both names are given to the world here, before the servers for them are added below.
        TestWorld world({}, {"untrusted.example.test", "service.example.test"});
        ScriptedHTTPSServer& service = world.startHTTPSService("service.example.test");
        service.script("/ping", {.status = 200, .body = "pong"});
        const std::string untrustedAddress = world.addHost("untrusted.example.test");
        // Declared outside the lambda so that the server outlives the call that creates it and
        // still answers when curl asks.
        std::unique_ptr<ScriptedHTTPSServer> untrusted;
        world.namespaces().runInInternet([&] {
            // Created on a thread inside the internet namespace, because a socket belongs to the
            // namespace in which it is opened.
            untrusted = std::make_unique<ScriptedHTTPSServer>(world.pki().untrustedServer(), untrustedAddress, 443);
        });
        // The server would answer 200 if asked, so the expected "000" can come only from curl
        // giving up before the request.
        untrusted->script("/ping", {.status = 200});

        world.namespaces().runInClient([&] {
            EXPECT_EQ(readAll(TestWorld::hostsFile), world.hostsText());
            // The line breaks on both sides make this a match of one whole line: address, tab,
            // host.
            EXPECT_THAT(readAll(TestWorld::hostsFile), ::testing::HasSubstr("\n" + world.endpoints()[0].address + "\t" +
                                                                            world.endpoints()[0].host + "\n"));
            // The bundle is the test CA and nothing more, so a certificate from another issuer
            // cannot be accepted.
            EXPECT_EQ(readAll(TestWorld::caBundle), world.pki().ca().certificatePem);
            struct Case {
                const char* name;
                std::string url;
                int status;
                std::string output;
            };
            // The last server can be found and reached like the others, but its certificate has
            // another issuer, for which curl exits with status 60 and no HTTP status.
            const std::vector<Case> cases = {
                {"the first endpoint", world.endpoints()[0].url, 0, "204"},
                {"the second endpoint", world.endpoints()[1].url, 0, "204"},
                {"a service fake added later", "https://service.example.test/ping", 0, "200"},
                {"a server the test CA did not sign", "https://untrusted.example.test/ping", 60, "000"},
            };
            for (const Case& row : cases) {
                SCOPED_TRACE(row.name);
                const CurlRun run = curl({"--noproxy", "*"}, row.url);
                EXPECT_EQ(run.status, row.status) << run.errors;
                EXPECT_EQ(run.output, row.output);
            }
        });
        // One request from the table's third row; the other rows went to other servers.
        EXPECT_EQ(service.requests().size(), 1u);
        // Read outside runInClient with the mounts still in place, which a look after the world's
        // end could not show.
        EXPECT_EQ(readAll(TestWorld::hostsFile), hostsBefore.text) << "while the world lives";
    }
    // By now the block has ended and the world is gone, so these checks also cover its clean-up.
    for (const auto& [file, before] :
         {std::pair{TestWorld::hostsFile, hostsBefore}, {TestWorld::caBundle, bundleBefore}}) {
        SCOPED_TRACE(file);
        const FileState after = state(file);
        EXPECT_EQ(after.text, before.text);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
        // The nanoseconds matter because the whole test may run within one second.
        EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    }
    // The full text is compared, so a mount left behind and a mount lost both fail.
    EXPECT_EQ(readAll("/proc/self/mountinfo"), mountsBefore);
}

} // namespace
} // namespace quenvar::test
