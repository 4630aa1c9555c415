/*
 * Checks tunnel ownership, route look-ups and the wait for a tunnel's routes to go against the
 * kernel's real state instead of fakes. The fixture builds a private network, a child process
 * opens the tunnel devices, and a test records that child's pid as the one of the protected
 * capture. The inspector then works from the service state, the recorded pids and the kernel's
 * routes, all of them shared fixture members. A tunnel therefore has to be up before it is
 * recorded, because the records hold its pid or interface index.
 */
#include "QuenvarCore/platform/NetworkInspection.h"
#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"
#include "helper/TunnelInspector.h"
#include "tests/e2e/routes/TunnelOwner.h"
#include "tests/support/OpaqueHandle.h"
#include "tests/support/PrivateNamespaces.h"
#include "tests/support/RequireRoot.h"

#include <chrono>
#include <map>
#include <memory>
#include <net/if.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;
using test::EnteredNetwork;
using test::PrivateNamespaces;
using test::TunnelOwner;

// Lets a test say which pid stands behind a process handle, so a tunnel owner child can play the
// core without being launched as one.
class RecordedProcesses final : public CoreProcessProbe {
public:
    // Keyed by the pointer itself: two handles are the same process only when they share one
    // object.
    std::map<std::shared_ptr<CoreProcess>, pid_t> running;
    std::optional<pid_t> runningProcessID(const std::shared_ptr<CoreProcess>& process) override {
        const auto found = running.find(process);
        // A handle that was never recorded reads as a process that is not running. The explicit
        // optional gives both arms of the conditional a common type.
        return found == running.end() ? std::nullopt : std::optional<pid_t>(found->second);
    }
};

// With no physical PPP names to exempt, the verdict in the tests rests on an interface's name and
// link kind alone.
class NoPhysicalPPP final : public PhysicalPPPInterfaces {
public:
    std::set<std::string> physicalPPPInterfaceNames() override { return {}; }
};

// Every test runs in a network namespace of its own, entered by the test's thread: a veth "eth0" stands for the
// physical uplink (its peer "peer0" holds the gateways), tunnels are tun devices held open by owner processes.
// Nothing leaves the namespace: route look-ups ask the kernel and send no packet.
class RoutesTest : public ::testing::Test {
protected:
    // The thread has to enter the namespace before the first ip call, and the tunnel owners forked
    // from it later inherit that namespace. Both ends of the veth are set up because eth0 has no
    // carrier while its peer is down.
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("private network namespaces and tun devices");
        namespaces_ = std::make_unique<PrivateNamespaces>();
        network_ = std::make_unique<EnteredNetwork>(*namespaces_);
        ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"});
        ip({"link", "set", "eth0", "up"});
        ip({"link", "set", "peer0", "up"});
        ip({"address", "add", "10.9.0.2/24", "dev", "eth0"});
        // Without nodad the address would stay tentative while duplicate detection runs, and
        // look-ups made right away could fail.
        ip({"-6", "address", "add", "2001:db8:9::2/64", "dev", "eth0", "nodad"});
    }

    // The owners end first, while their network still exists, then the thread leaves the network,
    // and the namespaces go last. When the root check ends SetUp early all three are empty and
    // this does nothing.
    void TearDown() override {
        owners_.clear();
        network_.reset();
        namespaces_.reset();
    }

    void ip(const std::vector<std::string>& arguments) { network_->ip(arguments); }

    // Metric 100 leaves room below it: a test's default with metric 10 wins over these, since the
    // lower metric is preferred.
    void defaultRoutesViaEth0() {
        ip({"route", "add", "default", "via", "10.9.0.1", "dev", "eth0", "metric", "100"});
        ip({"-6", "route", "add", "default", "via", "2001:db8:9::1", "dev", "eth0", "metric", "100"});
    }

    // The returned reference stays valid when more owners are added, because the vector moves the
    // pointers and not the owners. An owner lives until TearDown unless the test ends it.
    TunnelOwner& own(const std::vector<std::string>& devices, bool multiQueue = false,
                     TunnelOwner::Kind kind = TunnelOwner::Kind::tun) {
        owners_.push_back(std::make_unique<TunnelOwner>(devices, multiQueue, kind));
        // The set drops repeated names: {"utun7", "utun7"} opens two queues but sets one link up.
        // The link must be up before a route can point at it.
        for (const std::string& device : Names(devices.begin(), devices.end())) {
            ip({"link", "set", device, "up"});
        }
        return *owners_.back();
    }

    // A tunnel as a core brings it up: the tunnel address, and the probe destinations routed into it.
    TunnelOwner& bringUpTunnel(const std::string& device) {
        TunnelOwner& owner = own({device});
        ip({"address", "add", std::string(tunnelAddress) + "/32", "dev", device});
        // Host routes, /32 or /128 by whether the address has a colon, are more specific than a
        // default route and so win over it whatever the metrics are.
        for (const std::string_view destination : routeProbeDestinations) {
            const bool v6 = destination.find(':') != std::string_view::npos;
            ip({v6 ? "-6" : "-4", "route", "add", std::string(destination) + (v6 ? "/128" : "/32"), "dev", device});
        }
        return owner;
    }

    // Each call makes a new inspector over the same members, so what it answers depends on the
    // fixture's state and not on earlier inspectors. A released lease only lands in the fixture's
    // list, where a test can count it. The callback holds this fixture, so an inspector must not
    // outlive it.
    TunnelInspector inspector() {
        return TunnelInspector(service,
                               {routes,
                                ownership,
                                processes,
                                [this](const std::shared_ptr<SystemDNSLease>& lease) { released.push_back(lease); },
                                Clock::system(),
                                {},
                                {}});
    }

    // Ownership needs both records: the pid behind the handle, and the handle as the service's
    // protected capture.
    void recordCapture(pid_t pid) {
        processes.running[capture] = pid;
        service.withState([&](XrayServiceState& state) { state.protectedCapture = capture; });
    }

    XrayService service;
    LinuxRouteInspector routes;
    ProcTunnelOwnership ownership;
    RecordedProcesses processes;
    // The capture and the lease serve as identities only: the tests store and compare the pointers
    // and never use what is behind them.
    std::shared_ptr<CoreProcess> capture = test::opaqueHandle<CoreProcess>();
    std::shared_ptr<SystemDNSLease> lease = test::opaqueHandle<SystemDNSLease>();
    std::vector<std::shared_ptr<SystemDNSLease>> released;

private:
    // Members are destroyed in reverse order, so this declaration order repeats the one TearDown
    // keeps: owners, network, namespaces.
    std::unique_ptr<PrivateNamespaces> namespaces_;
    std::unique_ptr<EnteredNetwork> network_;
    std::vector<std::unique_ptr<TunnelOwner>> owners_;
};

// Follows one tunnel along the whole path from handle to pid to device name to witness. The
// uplink's defaults are present, so the look-ups have a wrong answer they could give.
TEST_F(RoutesTest, TheTunnelOwnerIsFound) {
    defaultRoutesViaEth0();
    const TunnelOwner& owner = bringUpTunnel("utun7");
    recordCapture(owner.pid());

    EXPECT_EQ(ownership.tunnelNames(owner.pid()), Names{"utun7"});
    // An index of 0 means that no such interface exists; the test stops there, since a witness
    // built on it would prove nothing.
    const unsigned index = if_nametoindex("utun7");
    ASSERT_GT(index, 0u);
    EXPECT_EQ(inspector().utunInterfaceOwned(capture), NativeDesktopTunnelWitness("utun7", index));

    // What the start and configure checks ask of the same tunnel.
    EXPECT_EQ(routes.interfaceName(tunnelAddress), "utun7");
    for (const std::string_view destination : routeProbeDestinations) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(routes.routeInterface(destination), "utun7");
    }
    EXPECT_EQ(routes.interfaceIndex("utun7"), index);
    EXPECT_EQ(routes.linkKind("utun7"), "tun");

    // The same process that is not the recorded capture owns nothing for the helper.
    service.withState([](XrayServiceState& state) { state.protectedCapture.reset(); });
    // The pid is still recorded for the handle, so the refusal can only come from the cleared
    // service state.
    EXPECT_EQ(inspector().utunInterfaceOwned(capture), std::nullopt);
}

// The process holds two descriptors on one device. Names are collected as a set, so they count
// once and the tunnel still has a single clear owner.
TEST_F(RoutesTest, SeveralQueuesOfOneDeviceAreOneOwnedTunnel) {
    const TunnelOwner& owner = own({"utun7", "utun7"}, true);
    recordCapture(owner.pid());
    EXPECT_EQ(ownership.tunnelNames(owner.pid()), Names{"utun7"});
    EXPECT_EQ(inspector().utunInterfaceOwned(capture), NativeDesktopTunnelWitness("utun7", if_nametoindex("utun7")));
}

// Two different devices are both reported by name, but the inspector gives no witness instead of
// picking one of them.
TEST_F(RoutesTest, TwoTunnelDevicesGiveNoOwner) {
    const TunnelOwner& owner = own({"utun7", "utun8"});
    recordCapture(owner.pid());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(ownership.tunnelNames(owner.pid()), (Names{"utun7", "utun8"}));
    EXPECT_EQ(inspector().utunInterfaceOwned(capture), std::nullopt);
}

TEST_F(RoutesTest, AnOwnerThatIsGoneOwnsNothing) {
    TunnelOwner& owner = own({"utun7"});
    // The pid is copied first because end() resets the owner's own to -1.
    const pid_t pid = owner.pid();
    recordCapture(pid);
    owner.end();
    // A process that is gone gives no answer at all, which is not the same as an empty set of
    // names. The recorded pid is stale by now, so the inspector has to find this out itself.
    EXPECT_EQ(ownership.tunnelNames(pid), std::nullopt);
    EXPECT_EQ(inspector().utunInterfaceOwned(capture), std::nullopt);
}

TEST_F(RoutesTest, AForeignTunnelCarryingTheDefaultRouteIsAnotherVPN) {
    defaultRoutesViaEth0();
    NoPhysicalPPP ppp;
    // Puts the three inputs of the verdict together: the name, the physical PPP names and the
    // kernel's link kind.
    const auto tunnelBy = [&](const std::string& name) {
        return isTunnelInterface(name, ppp.physicalPPPInterfaceNames(), routes.linkKind(name));
    };
    // The uplink alone is no VPN.
    ASSERT_EQ(routes.routeInterface("default"), "eth0");
    EXPECT_FALSE(tunnelBy("eth0"));

    const struct {
        const char* name;
        TunnelOwner::Kind kind;
    } tunnels[] = {
        {"tun0", TunnelOwner::Kind::tun},
        {"wg0", TunnelOwner::Kind::tun},
        // Known by the kernel's link kind alone, as Tailscale's and OpenVPN's devices are.
        {"tailscale0", TunnelOwner::Kind::tun},
        {"tap0", TunnelOwner::Kind::tap},
    };
    // The devices stay up until TearDown, so by the fourth pass all four exist and only the routes
    // decide which one carries the traffic.
    for (const auto& [name, kind] : tunnels) {
        SCOPED_TRACE(name);
        own({name}, false, kind);
        // Tap devices come from the same kernel driver as tun devices, so tap0 reports the kind
        // "tun" too.
        EXPECT_EQ(routes.linkKind(name), "tun");
        // A lower metric than the uplink's: the kernel's choice and the lowest-metric default agree.
        ip({"route", "add", "default", "dev", name, "metric", "10"});
        ip({"-6", "route", "add", "default", "dev", name, "metric", "10"});
        EXPECT_EQ(routes.routeInterface("default"), name);
        EXPECT_EQ(routes.routeInterface("1.1.1.1"), name);
        EXPECT_EQ(routes.routeInterface("2606:4700:4700::1111"), name);
        EXPECT_TRUE(tunnelBy(name));
        // Both defaults go before the next pass: the kernel refuses a second IPv4 default with the
        // same metric 10, and the look-up has to fall back to eth0.
        ip({"route", "del", "default", "dev", name});
        ip({"-6", "route", "del", "default", "dev", name});
        EXPECT_EQ(routes.routeInterface("default"), "eth0");
    }
}

// Shows that a look-up takes the kernel's full decision and does not just read the main table.
TEST_F(RoutesTest, PolicyRulesAreFollowed) {
    defaultRoutesViaEth0();
    own({"wg0"});
    // Only one destination is steered into the foreign tunnel by a rule; the main table still says eth0.
    ip({"route", "add", "default", "dev", "wg0", "table", "100"});
    ip({"rule", "add", "to", "1.1.1.1", "lookup", "100", "priority", "100"});
    EXPECT_EQ(routes.routeInterface("1.1.1.1"), "wg0");
    EXPECT_EQ(routes.routeInterface("8.8.8.8"), "eth0");
    EXPECT_EQ(routes.routeInterface("default"), "eth0");
}

// The unreachable default has metric 10 and beats the uplink's 100. The kernel then answers with
// an error, and the look-up must not fall back to eth0, the route that lost.
TEST_F(RoutesTest, ADefaultThatDoesNotDeliverGivesNoInterface) {
    defaultRoutesViaEth0();
    ip({"route", "add", "unreachable", "default", "metric", "10"});
    EXPECT_EQ(routes.routeInterface("default"), std::nullopt);
    EXPECT_EQ(routes.routeInterface("1.1.1.1"), std::nullopt);
}

TEST_F(RoutesTest, RouteLeftInterface) {
    bringUpTunnel("utun7");
    ip({"route", "add", "198.51.100.0/24", "via", "10.9.0.1", "dev", "eth0"});
    ip({"-6", "route", "add", "2001:db8:77::/48", "via", "2001:db8:9::1", "dev", "eth0"});
    ip({"route", "add", "unreachable", "192.0.2.0/25"});
    ip({"route", "add", "blackhole", "192.0.2.128/26"});
    ip({"route", "add", "prohibit", "192.0.2.192/26"});
    ip({"-6", "route", "add", "unreachable", "2001:db8:dead::/48"});
    struct Row {
        const char* destination;
        std::optional<std::string> routed;
        // True only when the look-up names an interface and it is not utun7; a destination with no
        // usable route has not left the tunnel.
        bool left;
    };
    const Row rows[] = {
        {"198.51.100.7", "eth0", true},
        {"1.1.1.1", "utun7", false}, // the tunnel's own interface
        {"192.0.2.7", std::nullopt, false},
        {"192.0.2.130", std::nullopt, false},
        {"192.0.2.200", std::nullopt, false},
        {"203.0.113.9", std::nullopt, false}, // no route at all
        {"2001:db8:77::1", "eth0", true},
        {"2606:4700:4700::1111", "utun7", false},
        {"2001:db8:dead::1", std::nullopt, false},
        {"2001:db8:ffff::1", std::nullopt, false},
    };
    TunnelInspector inspection = inspector();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.destination);
        EXPECT_EQ(routes.routeInterface(row.destination), row.routed);
        EXPECT_EQ(inspection.routeLeftInterface(row.destination, "utun7"), row.left);
    }
}

// Adds the service state of a running protected tunnel, which the wait for its routes checks and
// clears.
class RoutesGoneTest : public RoutesTest {
protected:
    // Call it while the device exists, since the witness keeps the device's current index. The
    // tunnel, the health proxy and the DNS lease are set in one state change, as the wait is
    // expected to clear them together.
    void recordProtectedTunnel(const std::string& device) {
        const unsigned index = if_nametoindex(device.c_str());
        ASSERT_GT(index, 0u);
        service.withState([&](XrayServiceState& state) {
            state.protectedTunnel = XrayServiceState::ProtectedTunnel{
                std::make_shared<const NativeDesktopTunnelWitness>(device, index), {10890, "secret"}, true};
            state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "secret"};
            state.dnsLease = lease;
        });
    }
};

TEST_F(RoutesGoneTest, RoutesGoneWithinTheWait) {
    defaultRoutesViaEth0();
    TunnelOwner& owner = bringUpTunnel("utun7");
    recordProtectedTunnel("utun7");

    const auto started = std::chrono::steady_clock::now();
    // The tunnel is ended from a second thread because the wait blocks the test's own, which is
    // the one that entered the namespace.
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        owner.end(); // the core's tunnel goes with it, and its routes with the tunnel
    });
    const bool gone = inspector().waitForProtectedRoutesGone();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Joined before the checks, so the owner is no longer in use by the other thread when they
    // run.
    closer.join();

    EXPECT_TRUE(gone);
    // The clock started before the closer's 200 ms sleep, so an earlier answer would mean the
    // tunnel was called gone while it was still up. The upper bound shows that the wait ends early
    // once the tunnel is gone.
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 1000ms);
    // Comparing the whole list checks that the lease was released exactly once and that it was the
    // recorded one.
    EXPECT_EQ(released, std::vector<std::shared_ptr<SystemDNSLease>>{lease});
    for (const std::string_view destination : routeProbeDestinations) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(routes.routeInterface(destination), "eth0");
    }
    service.withState([](const XrayServiceState& state) {
        EXPECT_FALSE(state.protectedTunnel.has_value());
        EXPECT_FALSE(state.coreHealthProxy.has_value());
        EXPECT_EQ(state.dnsLease, nullptr);
    });
}

// The wait runs its full second, with 500 ms allowed for slow scheduling, and then changes
// nothing: the tunnel stays recorded and the lease is kept.
TEST_F(RoutesGoneTest, ATunnelThatStaysIsReportedAfterTheWait) {
    defaultRoutesViaEth0();
    bringUpTunnel("utun7");
    recordProtectedTunnel("utun7");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(inspector().waitForProtectedRoutesGone());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(released.empty());
    service.withState([&](const XrayServiceState& state) {
        EXPECT_TRUE(state.protectedTunnel.has_value());
        EXPECT_EQ(state.dnsLease, lease);
    });
}

// With the host routes deleted the probe destinations already go through eth0, so only the
// interface that still exists can hold the answer back. Routes that moved away are not enough.
TEST_F(RoutesGoneTest, RoutesMovedAwayButTheInterfaceStillThereIsNotGone) {
    defaultRoutesViaEth0();
    bringUpTunnel("utun7");
    recordProtectedTunnel("utun7");
    for (const std::string_view destination : routeProbeDestinations) {
        const bool v6 = destination.find(':') != std::string_view::npos;
        // The prefix and device must match those bringUpTunnel added, or the kernel finds no route
        // to delete.
        ip({v6 ? "-6" : "-4", "route", "del", std::string(destination) + (v6 ? "/128" : "/32"), "dev", "utun7"});
    }
    EXPECT_FALSE(inspector().waitForProtectedRoutesGone());
    EXPECT_TRUE(released.empty());
}

} // namespace
} // namespace quenvar
