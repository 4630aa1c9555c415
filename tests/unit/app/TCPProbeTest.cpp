/*
 * Tests the measurement of connection time to a server over the physical network link, from
 * choosing the uplink down to a real socket. A probe takes the default route's interface, rejects
 * tunnels and links that are down, and then makes three attempts, each resolving the host and
 * trying its addresses in turn. The fakes replace routes, links, resolver and connects; scripted
 * connects move a manual clock, so durations are exact and take no real time. Two parts do use
 * real time or sockets: the look-up that is never answered, and the pinned connects to loopback at
 * the end.
 */
#include "QuenvarVPN/routing/TCPProbe.h"

#include "tests/support/LoopbackServer.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <chrono>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ModelClock;

// Knows the default route and the kind of each link; its other questions get an empty answer.
class FakeRoutes final : public RouteInspector {
public:
    std::optional<std::string> defaultInterface;
    std::map<std::string, std::string> kinds;

    std::optional<std::string> routeInterface(std::string_view destination) override {
        return destination == "default" ? defaultInterface : std::nullopt;
    }
    std::optional<std::string> interfaceName(std::string_view) override { return std::nullopt; }
    // With 0 here, the index a connect is expected to carry has to come from the link list.
    unsigned interfaceIndex(std::string_view) override { return 0; }
    std::string linkKind(std::string_view name) override {
        const auto found = kinds.find(std::string(name));
        // A name without an entry has an empty kind, as the plain Ethernet rows do.
        return found == kinds.end() ? std::string() : found->second;
    }
    std::optional<unsigned> linkType(std::string_view) override { return std::nullopt; }
};

class FakePPP final : public PhysicalPPPInterfaces {
public:
    // The ppp interfaces that belong to real hardware. They are what separates a modem's ppp0 from
    // a VPN's.
    std::set<std::string> names;
    std::set<std::string> physicalPPPInterfaceNames() override { return names; }
};

class FakeLinks final : public NetworkLinks {
public:
    // No value means that the links could not be read, which is different from an empty list.
    std::optional<std::vector<NetworkLink>> list;
    std::optional<std::vector<NetworkLink>> links() override { return list; }
};

// Answers at once from its table; a host it does not know is never answered.
class FakeResolver final : public SystemResolver {
public:
    // Keyed by host and address family, since IPv4 and IPv6 are looked up separately and may end
    // differently. The value holds the error code and the addresses.
    std::map<std::pair<std::string, int>, SystemAddressLookup> answers;
    std::vector<AddressesFound> unanswered;

    SystemLookup lookup(const std::string&, std::chrono::milliseconds, std::stop_token) noexcept override {
        return {EAI_AGAIN, 0, 0};
    }
    void lookUpAddresses(const std::string& host, int family, AddressesFound found) noexcept override {
        const auto answer = answers.find({host, family});
        if (answer == answers.end()) {
            // The callback is kept instead of dropped, so that a test can answer after the attempt
            // has given up.
            unanswered.push_back(std::move(found));
            return;
        }
        // Called before this method returns, so the caller has to cope with an answer that arrives
        // during its own request.
        found(answer->second);
    }
};

// Connection set-ups that take the scripted time on the manual clock. Only loopback and documentation addresses
// may be asked for: no probe in a test reaches anything else.
struct ScriptedConnects {
    struct Call {
        std::string address;
        std::uint16_t port;
        unsigned index;
        std::chrono::milliseconds timeout;
    };
    // A reference to the fixture's clock, the same one the probe reads; advancing it here is what
    // the probe sees as elapsed time.
    ModelClock& clock;
    // Per call in order: how long the set-up takes and whether it completes; the last entry repeats.
    std::vector<std::pair<std::chrono::microseconds, bool>> script;
    std::vector<Call> calls;
    std::mutex mutex;

    // The returned function refers to this object, so the object has to outlive every probe that
    // uses it.
    TCPProbe::Connect function() {
        return
            [this](const std::string& address, std::uint16_t port, unsigned index, std::chrono::milliseconds timeout) {
                EXPECT_TRUE(address.starts_with("127.") || address.starts_with("192.0.2.") ||
                            address.starts_with("198.51.100.") || address.starts_with("203.0.113.") ||
                            address.starts_with("2001:db8:") || address == "::1")
                    << address;
                // Choosing the script entry and recording the call happen under one lock, so that
                // entry n belongs to call n whichever thread asks.
                const std::lock_guard guard(mutex);
                // The number of earlier calls is the index, capped at the last entry: with two
                // entries, calls 0, 1 and 2 take entries 0, 1 and 1. The script must not be empty,
                // or size() - 1 would wrap round.
                const auto [duration, completes] = script[std::min(calls.size(), script.size() - 1)];
                calls.push_back({address, port, index, timeout});
                // The time passes whether or not the set-up completes, so a failed address uses up
                // part of the attempt too.
                clock.advance(duration);
                return completes;
            };
    }
};

class TCPProbeTest : public ::testing::Test {
protected:
    // The starting state is one that can be measured: an uplink eth0 that is up with index 7, and
    // a host with one address in each family. Tests change just what they are about.
    TCPProbeTest() {
        routes->defaultInterface = "eth0";
        links->list = std::vector<NetworkLink>{{"lo", 1, true}, {"eth0", 7, true}, {"wlan0", 9, true}};
        resolver->answers[{"entry.example", AF_INET}] = {0, {"203.0.113.7"}};
        resolver->answers[{"entry.example", AF_INET6}] = {0, {"2001:db8::7"}};
    }

    // The fakes are shared, so a test can change them between probes. The clock and the connects
    // are passed by address and belong to the fixture.
    TCPProbe::Facilities facilities() { return {routes, ppp, links, resolver, connects.function(), &clock}; }

    ModelClock clock;
    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
    std::shared_ptr<FakePPP> ppp = std::make_shared<FakePPP>();
    std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    // A single entry that repeats, so all three attempts of a probe take 12.7 ms and the result is
    // 12.
    ScriptedConnects connects{clock, {{12'700us, true}}, {}, {}};
};

TEST_F(TCPProbeTest, MeasuresOnlyOverAnUpPhysicalUplink) {
    struct Row {
        const char* name;
        std::optional<std::string> uplink;
        std::string kind;
        std::set<std::string> physicalPPP;
        std::optional<std::vector<NetworkLink>> links;
        std::uint16_t port;
        std::optional<std::int64_t> expected;
        unsigned index; // of the connects, when measured
    };
    const std::vector<NetworkLink> standard{{"lo", 1, true}, {"eth0", 7, true}, {"ppp0", 8, true}};
    // Each refused row breaks one condition. The two ppp rows have the same name, kind and links
    // and differ just in the set of physical interfaces. In the last row eth0 is listed twice,
    // down with index 3 and up with index 7, and the connects must carry 7.
    const Row rows[] = {
        {"Ethernet", "eth0", "", {}, standard, 443, 12, 7},
        {"port 0", "eth0", "", {}, standard, 0, std::nullopt, 0},
        {"no default route", std::nullopt, "", {}, standard, 443, std::nullopt, 0},
        {"loopback", "lo", "", {}, standard, 443, std::nullopt, 0},
        {"a name beginning lo", "lo2", "", {}, std::vector<NetworkLink>{{"lo2", 4, true}}, 443, std::nullopt, 0},
        {"utun", "utun3", "", {}, std::vector<NetworkLink>{{"utun3", 5, true}}, 443, std::nullopt, 0},
        {"a tun device by kind",
         "tailscale0",
         "tun",
         {},
         std::vector<NetworkLink>{{"tailscale0", 5, true}},
         443,
         std::nullopt,
         0},
        {"WireGuard", "wg0", "wireguard", {}, std::vector<NetworkLink>{{"wg0", 5, true}}, 443, std::nullopt, 0},
        {"a VPN's ppp", "ppp0", "ppp", {}, standard, 443, std::nullopt, 0},
        {"a modem's ppp", "ppp0", "ppp", {"ppp0"}, standard, 443, 12, 8},
        {"no link dump", "eth0", "", {}, std::nullopt, 443, std::nullopt, 0},
        {"the uplink not listed", "eth1", "", {}, standard, 443, std::nullopt, 0},
        {"the uplink down", "eth0", "", {}, std::vector<NetworkLink>{{"eth0", 7, false}}, 443, std::nullopt, 0},
        {"the first of that name that is up",
         "eth0",
         "",
         {},
         std::vector<NetworkLink>{{"eth0", 3, false}, {"eth0", 7, true}},
         443,
         12,
         7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        routes->defaultInterface = row.uplink;
        if (row.uplink) {
            // Entries of earlier rows stay in the map, but a row sets the kind of its own uplink
            // before probing, so they do not matter.
            routes->kinds[*row.uplink] = row.kind;
        }
        ppp->names = row.physicalPPP;
        links->list = row.links;
        connects.calls.clear();
        EXPECT_EQ(TCPProbe::probe(facilities(), "entry.example", row.port), row.expected);
        if (row.expected) {
            // One connect for each of the three attempts. All go to the IPv4 address, because it
            // connects and IPv6 is then not tried.
            ASSERT_EQ(connects.calls.size(), 3u);
            for (const auto& call : connects.calls) {
                EXPECT_EQ(call.index, row.index);
                EXPECT_EQ(call.port, row.port);
                EXPECT_EQ(call.address, "203.0.113.7");
            }
        } else {
            // An unsuitable uplink has to be refused before connecting; a time measured through a
            // tunnel and thrown away afterwards would already have sent traffic.
            EXPECT_TRUE(connects.calls.empty());
        }
    }
}

TEST_F(TCPProbeTest, AHostCutByNULOrEmptyIsNeverProbed) {
    const std::string cut("203.0.113.7\0.example", 20);
    for (const std::string& host : {cut, std::string()}) {
        // The resolver would answer for both hosts, so the missing result has to come from the
        // check of the host and not from a failed look-up.
        resolver->answers[{host, AF_INET}] = {0, {"203.0.113.7"}};
        resolver->answers[{host, AF_INET6}] = {EAI_NONAME, {}};
    }
    EXPECT_EQ(TCPProbe::probe(facilities(), cut, 443), std::nullopt);
    EXPECT_EQ(TCPProbe::probe(facilities(), "", 443), std::nullopt);
    EXPECT_TRUE(connects.calls.empty());
}

TEST_F(TCPProbeTest, BestOfThree) {
    using Results = std::vector<std::optional<std::int64_t>>;
    struct Row {
        const char* name;
        Results results;
        std::optional<std::int64_t> expected;
    };
    // Zero is passed over like a failure, so {0, 0, 6} gives 6 and not 0.
    const Row rows[] = {
        {"the least", {5, 3, 7}, 3},
        {"a success does not stop the series", {2, 9, 9}, 2},
        {"failures are skipped", {std::nullopt, 4, std::nullopt}, 4},
        {"zero is no result", {0, 0, 6}, 6},
        {"nothing", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t calls = 0;
        // Each call takes the next prepared result. There are three, so a fourth call would read
        // past the end.
        EXPECT_EQ(TCPProbe::bestOfThree([&] { return row.results[calls++]; }), row.expected);
        EXPECT_EQ(calls, 3u);
    }
}

TEST_F(TCPProbeTest, OneAttempt) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::chrono::microseconds, bool>> script;
        std::vector<std::string> addresses; // asked for, in order
        std::optional<std::int64_t> expected;
    };
    // In the IPv6 row the IPv4 address fails after 30 ms and IPv6 connects after 5 ms; the result
    // is 35, not 5, because the clock runs from the start of the attempt. In the last row the
    // single entry repeats, so both addresses fail. 0.4 ms would round down to 0, which counts as
    // no result, and is therefore raised to 1.
    const Row rows[] = {
        {"0.4 ms counts as 1 ms", {{400us, true}}, {"203.0.113.7"}, 1},
        {"whole milliseconds rounded down", {{12'999us, true}}, {"203.0.113.7"}, 12},
        {"IPv6 after a failed IPv4 address, the time counted from the start",
         {{30'000us, false}, {5'000us, true}},
         {"203.0.113.7", "2001:db8::7"},
         35},
        {"neither connects", {{1'000us, false}}, {"203.0.113.7", "2001:db8::7"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connects.script = row.script;
        connects.calls.clear();
        EXPECT_EQ(TCPProbe::attempt(facilities(), "entry.example", 443, 7), row.expected);
        std::vector<std::string> asked;
        for (const auto& call : connects.calls) {
            asked.push_back(call.address);
            // A connect may be given at most the time of the whole attempt, and not zero or less,
            // even when an earlier address has used some of it.
            EXPECT_LE(call.timeout, TCPProbe::attemptLimit);
            EXPECT_GT(call.timeout, 0ms);
        }
        EXPECT_EQ(asked, row.addresses);
    }
}

TEST_F(TCPProbeTest, ALookUpThatFailsOrNeverAnswersConnectsNothing) {
    resolver->answers[{"gone.example", AF_INET}] = {EAI_NONAME, {}};
    resolver->answers[{"gone.example", AF_INET6}] = {EAI_NONAME, {}};
    // Both families answer with an error, so this ends without the wait measured below.
    EXPECT_EQ(TCPProbe::attempt(facilities(), "gone.example", 443, 7), std::nullopt);

    // Only IPv4 answers: the attempt waits for IPv6 until its 4 s are up, then has no time left to connect.
    resolver->answers[{"half.example", AF_INET}] = {0, {"203.0.113.9"}};
    // Real time, because the wait for a missing answer does not move the manual clock.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(TCPProbe::attempt(facilities(), "half.example", 443, 7), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound sits slightly under the 4 s limit to allow for timer differences, and the
    // upper one leaves room for a busy machine.
    EXPECT_GE(waited, 3900ms);
    EXPECT_LT(waited, 6s);
    EXPECT_TRUE(connects.calls.empty());
    // The abandoned look-up may still answer.
    for (auto& found : resolver->unanswered) {
        // The attempt has already returned when these callbacks run, so what they write to must
        // not have ended with it.
        found({0, {"2001:db8::9"}});
    }
}

TEST(TCPProbeConnectTest, APinnedConnectReachesAListenerAndRefusesTheRest) {
    test::LoopbackServer listener([](int, std::stop_token) {});
    const unsigned loopback = if_nametoindex("lo");
    // 0 is what if_nametoindex returns for failure, and it would pin nothing, so the test cannot
    // go on with it.
    ASSERT_NE(loopback, 0u);
    EXPECT_TRUE(TCPProbe::connectPinned("127.0.0.1", listener.port(), loopback, 2s));

    // A closed port refuses; an index that names no interface pins nothing; a text that is no address is refused.
    test::LoopbackServer closed([](int, std::stop_token) {});
    // The port is taken while the server is running and the server is then stopped, which gives a
    // number that was free to use and has no listener.
    const std::uint16_t closedPort = closed.port();
    closed.stop();
    EXPECT_FALSE(TCPProbe::connectPinned("127.0.0.1", closedPort, loopback, 2s));
    // These three calls use the port that is listening, so their failure has to come from the
    // index or the address text and not from a refused connection.
    EXPECT_FALSE(TCPProbe::connectPinned("127.0.0.1", listener.port(), 0, 2s));
    EXPECT_FALSE(TCPProbe::connectPinned("localhost", listener.port(), loopback, 2s));
    // 9 characters, a NUL and an x make 11. Cut at the NUL, the text would be the loopback address
    // that connected above.
    EXPECT_FALSE(TCPProbe::connectPinned(std::string("127.0.0.1\0x", 11), listener.port(), loopback, 2s));
}

} // namespace
} // namespace quenvar
