/*
 * Checks how TunnelInspector finds the tunnel device a capture process owns, decides whether a
 * route has left the tunnel, and waits for protected routes to go, all on in-memory fakes and a
 * manual clock. A test arranges the fakes' maps and the service state, calls an inspector built
 * over them, then compares the result with the recorded lookups, scans and releases. Time passes
 * in a wait only through the sleep callback, which advances the clock and then runs onTick, so the
 * world can change between two polls. Rows of a fixture test share one fixture, so whatever a row
 * changes must be put back before the next one acts.
 */
#include "helper/TunnelInspector.h"

#include "tests/support/ManualClock.h"
#include "tests/support/OpaqueHandle.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;
using test::opaqueHandle;

// Answers from two maps and logs each route lookup in order, which lets a test check how far a
// polling round got as well as its result.
class FakeRoutes final : public RouteInspector {
public:
    std::map<std::string, std::string> routes; // destination → interface; absent: no route
    std::map<std::string, unsigned> indexes;   // existing interfaces
    std::vector<std::string> lookups;

    std::optional<std::string> routeInterface(std::string_view destination) override {
        lookups.emplace_back(destination);
        const auto found = routes.find(std::string(destination));
        // The explicit optional gives both branches a common type, since nullopt and a plain
        // string have none.
        return found == routes.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::string> interfaceName(std::string_view) override { return std::nullopt; }
    unsigned interfaceIndex(std::string_view name) override {
        const auto found = indexes.find(std::string(name));
        // Zero stands for an interface that does not exist, so leaving a name out of indexes is
        // how a test removes a device.
        return found == indexes.end() ? 0 : found->second;
    }
    std::string linkKind(std::string_view) override { return {}; }
    std::optional<unsigned> linkType(std::string_view) override { return std::nullopt; }

    void routeAll(const std::string& interface) {
        // Only the probe destinations are overwritten; other entries in routes keep their value. A
        // test that wants one probe to differ must set it after this call.
        for (const std::string_view destination : routeProbeDestinations) {
            routes[std::string(destination)] = interface;
        }
    }
};

// Returns a prepared set of device names and logs the process asked about. The duringScan hook
// runs before the answer is returned, which places a change between the inspector's checks before
// and after the scan.
class FakeOwnership final : public TunnelOwnership {
public:
    // An empty set means the process holds no tunnel device, while nullopt means its descriptors
    // could not be read.
    std::optional<Names> names;
    std::vector<pid_t> asked;
    std::function<void()> duringScan;

    std::optional<Names> tunnelNames(pid_t pid) override {
        asked.push_back(pid);
        if (duringScan) {
            duringScan();
        }
        return names;
    }
};

class FakeProcesses final : public CoreProcessProbe {
public:
    // Keys compare by pointer, so a handle is found by identity and nothing behind it has to be
    // readable.
    std::map<std::shared_ptr<CoreProcess>, pid_t> running;

    std::optional<pid_t> runningProcessID(const std::shared_ptr<CoreProcess>& process) override {
        const auto found = running.find(process);
        return found == running.end() ? std::nullopt : std::optional<pid_t>(found->second);
    }
};

// Holds the service, the fakes and the hooks that every inspector of a test works on. The
// callbacks capture the fixture, so it must outlive the inspector, and a hook set before a call
// takes effect in that call.
class TunnelInspectorTest : public ::testing::Test {
protected:
    TunnelInspector inspector() {
        return TunnelInspector(service, {routes, ownership, processes,
                                         [this](const std::shared_ptr<SystemDNSLease>& lease) {
                                             released.push_back(lease);
                                             if (onRelease) {
                                                 onRelease();
                                             }
                                         },
                                         clock,
                                         [this](std::chrono::milliseconds duration, std::stop_token stop) {
                                             // The order matters: the clock moves first so onTick
                                             // sees the time after the sleep, and the stop is read
                                             // last so a request made in onTick already ends this
                                             // sleep with false.
                                             ++sleeps;
                                             clock.advance(duration);
                                             if (onTick) {
                                                 onTick(clock.monotonicNow() - started);
                                             }
                                             return !stop.stop_requested();
                                         },
                                         [this](const std::shared_ptr<SystemDNSLease>&) {
                                             return leaseOwned;
                                         }});
    }

    // An owner is looked for only when the capture is both running and recorded in the state, so
    // both are set here; tests then break one of the two.
    void recordCapture(pid_t pid) {
        processes.running[capture] = pid;
        service.withState([&](XrayServiceState& state) { state.protectedCapture = capture; });
    }

    // A protected tunnel on utun4 (index 9) with a DNS lease and the core's health proxy.
    void recordTunnel() {
        service.withState([&](XrayServiceState& state) {
            state.protectedTunnel = XrayServiceState::ProtectedTunnel{
                std::make_shared<const NativeDesktopTunnelWitness>("utun4", 9), {10890, "secret"}, true};
            state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "secret"};
            state.dnsLease = lease;
        });
        // Replaces the whole map, so a utun4 that an earlier row erased or gave index 12 is back
        // at 9, the index held by the recorded witness.
        routes.indexes = {{"eth0", 2}, {"utun4", 9}};
        routes.routeAll("utun4");
    }

    bool tunnelRecorded() {
        return service.withState([](const XrayServiceState& state) { return state.protectedTunnel.has_value(); });
    }

    XrayService service;
    FakeRoutes routes;
    FakeOwnership ownership;
    FakeProcesses processes;
    // Must stay declared ahead of started, whose initializer reads it; members are initialized in
    // declaration order.
    test::ManualClock clock;
    // Where the row under test began.
    Clock::MonotonicTime started = clock.monotonicNow();
    std::shared_ptr<CoreProcess> capture = opaqueHandle<CoreProcess>();
    std::shared_ptr<SystemDNSLease> lease = opaqueHandle<SystemDNSLease>();
    std::vector<std::shared_ptr<SystemDNSLease>> released;
    // Runs inside the release callback, after the lease has been logged.
    std::function<void()> onRelease;
    bool leaseOwned = true;
    std::function<void(Clock::MonotonicTime::duration)> onTick;
    int sleeps = 0;
};

// Each row is scanned exactly once under process 321, even when no owner results. Two valid
// devices are ambiguous and give none; tun0 is refused for its name alone, as it does have an
// index; utun4 without an index is not visible here and gives none as well.
TEST_F(TunnelInspectorTest, OwnerIsTheSingleValidTunnelDeviceOfTheCapture) {
    struct Row {
        const char* name;
        std::optional<Names> names;
        std::map<std::string, unsigned> indexes;
        std::optional<NativeDesktopTunnelWitness> owned;
    };
    const Row rows[] = {
        {"one device", Names{"utun4"}, {{"utun4", 9}}, NativeDesktopTunnelWitness("utun4", 9)},
        {"two tunnel devices", Names{"utun4", "utun5"}, {{"utun4", 9}, {"utun5", 10}}, std::nullopt},
        {"no device", Names{}, {}, std::nullopt},
        {"descriptors unreadable", std::nullopt, {}, std::nullopt},
        {"not a system tunnel name", Names{"tun0"}, {{"tun0", 9}}, std::nullopt},
        {"device in another namespace", Names{"utun4"}, {}, std::nullopt},
    };
    recordCapture(321);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ownership.names = row.names;
        ownership.asked.clear();
        routes.indexes = row.indexes;
        EXPECT_EQ(inspector().utunInterfaceOwned(capture), row.owned);
        EXPECT_EQ(ownership.asked, std::vector<pid_t>{321});
    }
}

// The capture must be recorded and running with a nonzero number before the scan, and unchanged
// after it. For example, a scan made for 321 is discarded when the probe reports 322 afterwards,
// because the number may no longer belong to the same process.
TEST_F(TunnelInspectorTest, OwnerIsLookedForOnlyWhileTheCaptureRunsAndIsRecorded) {
    ownership.names = Names{"utun4"};
    routes.indexes = {{"utun4", 9}};
    const auto otherCapture = opaqueHandle<CoreProcess>();
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> duringScan;
        // Tells a refusal before the scan (false) from a result thrown away after it (true); the
        // returned value is nullopt in both cases.
        bool scanned;
    };
    const Row rows[] = {
        {"not recorded", [&] { processes.running[capture] = 321; }, nullptr, false},
        {"another capture recorded",
         [&] {
             recordCapture(321);
             service.withState([&](XrayServiceState& state) { state.protectedCapture = otherCapture; });
         },
         nullptr, false},
        {"not running", [&] { recordCapture(321), processes.running.clear(); }, nullptr, false},
        {"no process identifier", [&] { recordCapture(0); }, nullptr, false},
        {"ended during the scan", [&] { recordCapture(321); }, [&] { processes.running.clear(); }, true},
        {"replaced during the scan", [&] { recordCapture(321); },
         [&] { service.withState([&](XrayServiceState& state) { state.protectedCapture = otherCapture; }); }, true},
        {"number changed during the scan", [&] { recordCapture(321); }, [&] { processes.running[capture] = 322; },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row or its hook left behind; without this, "not recorded" could
        // pass or fail because of an older capture.
        processes.running.clear();
        service.withState([](XrayServiceState& state) { state.protectedCapture.reset(); });
        ownership.asked.clear();
        row.arrange();
        // Rows with nullptr leave the hook empty, which the fake tests for before calling it.
        ownership.duringScan = row.duringScan;
        EXPECT_EQ(inspector().utunInterfaceOwned(capture), std::nullopt);
        EXPECT_EQ(ownership.asked.size(), row.scanned ? 1u : 0u);
    }
    // The last row leaves a capture recorded and running, so the null argument alone accounts for
    // the missing owner.
    EXPECT_EQ(inspector().utunInterfaceOwned(nullptr), std::nullopt);
}

TEST_F(TunnelInspectorTest, RouteLeftOnlyThroughAnotherExistingInterface) {
    routes.indexes = {{"eth0", 2}, {"utun4", 9}};
    routes.routes = {
        {"1.1.1.1", "eth0"}, {"8.8.8.8", "utun4"}, {"2606:4700:4700::1111", "eth0"}, {"2606:4700:4700::1001", "utun4"},
        {"9.9.9.9", "eth1"}, {"9.9.9.10", ""}};
    struct Row {
        const char* destination;
        bool left;
    };
    const Row rows[] = {
        {"1.1.1.1", true},
        {"8.8.8.8", false},              // the tunnel's own interface
        {"2606:4700:4700::1111", true},  // IPv6
        {"2606:4700:4700::1001", false}, // IPv6 into the tunnel
        {"9.9.9.9", false},              // an interface that no longer exists
        {"9.9.9.10", false},             // an empty name
        {"192.0.2.1", false},            // no route, or unreachable
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.destination);
        EXPECT_EQ(inspector().routeLeftInterface(row.destination, "utun4"), row.left);
    }
}

// With no tunnel recorded the wait succeeds at once, and a lease or health proxy that happens to
// be present is left alone.
TEST_F(TunnelInspectorTest, WithoutAProtectedTunnelTheWaitTouchesNothing) {
    service.withState([&](XrayServiceState& state) {
        state.dnsLease = lease;
        state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "secret"};
    });
    EXPECT_TRUE(inspector().waitForProtectedRoutesGone());
    EXPECT_TRUE(routes.lookups.empty());
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(sleeps, 0);
    service.withState([&](const XrayServiceState& state) {
        EXPECT_EQ(state.dnsLease, lease);
        EXPECT_TRUE(state.coreHealthProxy.has_value());
    });
}

// Success needs every probe route outside the tunnel and the recorded device gone. A utun4 with
// index 12 counts as gone because the witness holds index 9, so name and index identify a device
// together.
TEST_F(TunnelInspectorTest, RoutesGoneReleasesTheLeaseOnceAndForgetsTheTunnel) {
    struct Row {
        const char* name;
        Clock::MonotonicTime::duration goneAfter;
        bool recreated; // the device comes back under its name with a new index
    };
    const Row rows[] = {
        {"already gone", 0ms, false},
        {"gone after 300 ms", 300ms, false},
        {"recreated with a new index", 500ms, true},
        {"gone just before the deadline", 990ms, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recordTunnel();
        released.clear();
        // The clock keeps running from row to row, so elapsed time has to be measured from here.
        started = clock.monotonicNow();
        const auto goAway = [&] {
            routes.routeAll("eth0");
            if (row.recreated) {
                routes.indexes["utun4"] = 12;
            } else {
                routes.indexes.erase("utun4");
            }
        };
        // The first onTick comes only after a first sleep, so a row expected to take 0 ms must
        // change the world before the wait begins.
        if (row.goneAfter == 0ms) {
            goAway();
        }
        // The hook refers to row and goAway, which end with this iteration; the next row replaces
        // it before waiting again.
        onTick = [&](Clock::MonotonicTime::duration elapsed) {
            if (row.goneAfter != 0ms && elapsed >= row.goneAfter) {
                goAway();
            }
        };
        EXPECT_TRUE(inspector().waitForProtectedRoutesGone());
        // Polls are 10 ms apart, so the change at 300 ms is noticed by the poll at that same
        // moment. 990 ms is the last poll before the 1000 ms deadline.
        EXPECT_EQ(clock.monotonicNow() - started, row.goneAfter);
        // Stops the test here if nothing was released, since the next line reads the first
        // element.
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0], lease);
        service.withState([](const XrayServiceState& state) {
            EXPECT_FALSE(state.protectedTunnel.has_value());
            EXPECT_FALSE(state.coreHealthProxy.has_value());
            EXPECT_EQ(state.dnsLease, nullptr);
        });
    }
}

TEST_F(TunnelInspectorTest, RoutesOrInterfaceStillInPlaceEndsFalseAfterOneSecond) {
    struct Row {
        const char* name;
        std::function<void()> world;
        // The destinations one round asks for, in order. A round ends early at a route that has
        // not left, so the list also shows which probe held it up.
        std::vector<std::string> lookupsPerRound;
    };
    // In the row without any route the device is already gone, yet the wait still fails: a missing
    // route is no proof of leaving. In the last row all three probes pass and only the unchanged
    // index 9 keeps the wait going.
    const Row rows[] = {
        {"every route still in the tunnel", [] {}, {"1.1.1.1"}},
        {"IPv6 route still in the tunnel",
         [&] {
             routes.routeAll("eth0");
             routes.routes["2606:4700:4700::1111"] = "utun4";
             routes.indexes.erase("utun4");
         },
         {"1.1.1.1", "8.8.8.8", "2606:4700:4700::1111"}},
        {"no route at all",
         [&] {
             routes.routes.clear();
             routes.indexes.erase("utun4");
         },
         {"1.1.1.1"}},
        {"routes gone, interface still there with its index",
         [&] { routes.routeAll("eth0"); },
         {"1.1.1.1", "8.8.8.8", "2606:4700:4700::1111"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recordTunnel();
        row.world();
        released.clear();
        routes.lookups.clear();
        started = clock.monotonicNow();
        sleeps = 0;
        EXPECT_FALSE(inspector().waitForProtectedRoutesGone());
        EXPECT_EQ(clock.monotonicNow() - started, 1000ms);
        // 100 sleeps of 10 ms make up the full second.
        EXPECT_EQ(sleeps, 100);
        // Each round stops at the first destination still in the tunnel.
        ASSERT_GE(routes.lookups.size(), row.lookupsPerRound.size());
        // Taking this range relies on the size check above, which ends the test when there are
        // fewer lookups.
        EXPECT_EQ(std::vector<std::string>(routes.lookups.begin(),
                                           routes.lookups.begin() + static_cast<long>(row.lookupsPerRound.size())),
                  row.lookupsPerRound);
        // Rounds run at 0, 10, up to 990 ms, which makes 100; the last sleep reaches the deadline
        // and no further round follows. Three lookups per round therefore give 300.
        EXPECT_EQ(routes.lookups.size(), row.lookupsPerRound.size() * 100);
        EXPECT_TRUE(released.empty());
        EXPECT_TRUE(tunnelRecorded());
    }
}

// The routes stay in the tunnel throughout, so only the stop can end the wait before one second.
// It is requested in the fifth sleep, at 50 ms, and the lease and tunnel stay recorded so that a
// later wait can still deal with them.
TEST_F(TunnelInspectorTest, AStopEndsTheWaitWithoutReleasing) {
    recordTunnel();
    std::stop_source stop;
    onTick = [&](Clock::MonotonicTime::duration elapsed) {
        if (elapsed >= 50ms) {
            stop.request_stop();
        }
    };
    EXPECT_FALSE(inspector().waitForProtectedRoutesGone(stop.get_token()));
    EXPECT_EQ(clock.monotonicNow() - started, 50ms);
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(tunnelRecorded());
}

// The state can change while the release callback runs. The tunnel is forgotten afterwards, but
// the lease field is cleared only if it still holds the lease that was released; otherwise the
// newer one would be lost without a release.
TEST_F(TunnelInspectorTest, ALeaseStoredDuringTheReleaseStays) {
    recordTunnel();
    routes.routeAll("eth0");
    routes.indexes.erase("utun4");
    const auto laterLease = opaqueHandle<SystemDNSLease>();
    onRelease = [&] {
        service.withState([&](XrayServiceState& state) { state.dnsLease = laterLease; });
    };
    EXPECT_TRUE(inspector().waitForProtectedRoutesGone());
    EXPECT_EQ(released, std::vector<std::shared_ptr<SystemDNSLease>>{lease});
    service.withState([&](const XrayServiceState& state) {
        EXPECT_EQ(state.dnsLease, laterLease);
        EXPECT_FALSE(state.protectedTunnel.has_value());
    });
}

// The tunnel and health proxy are cleared in every row, whatever happens to the lease. A recorded
// lease survives both when a different one was released and when none was.
TEST(ForgetProtectedTunnelTest, ClearsTheLeaseOnlyWhenItIsTheReleasedOne) {
    const auto held = opaqueHandle<SystemDNSLease>();
    const auto other = opaqueHandle<SystemDNSLease>();
    struct Row {
        const char* name;
        std::shared_ptr<SystemDNSLease> recorded;
        std::shared_ptr<SystemDNSLease> releasedLease;
        std::shared_ptr<SystemDNSLease> remaining;
    };
    const Row rows[] = {
        {"the released lease", held, held, nullptr},
        {"another lease", other, held, other},
        {"none released, one recorded", held, nullptr, held},
        {"both empty", nullptr, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state for each row, so nothing has to be reset between them.
        XrayServiceState state;
        state.dnsLease = row.recorded;
        state.protectedTunnel = XrayServiceState::ProtectedTunnel{
            std::make_shared<const NativeDesktopTunnelWitness>("utun4", 9), {10890, "secret"}, true};
        state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "secret"};
        forgetProtectedTunnel(state, row.releasedLease);
        EXPECT_EQ(state.dnsLease, row.remaining);
        EXPECT_FALSE(state.protectedTunnel.has_value());
        EXPECT_FALSE(state.coreHealthProxy.has_value());
    }
}

} // namespace
} // namespace quenvar
