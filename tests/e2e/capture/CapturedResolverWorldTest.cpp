/*
 * Checks that a resolver captured on qvphy1 reaches hosts through that link, although the main
 * table prefers qvphy0. Each test enters runIsolated, builds a ResolverWorld, opens listeners on
 * one or both peers and calls resolve. Since both peers hold the same service addresses, the
 * accept counts show which link a connection took. The tests also compare the answer text, where
 * an empty string means no answer, and bound how long each call takes.
 */
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/runtime/NativeCapturedResolver.h"
#include "tests/e2e/capture/CaptureWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/RequireRoot.h"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::EnteredNetwork;
using test::TwoPeers;
using Steady = std::chrono::steady_clock;

// Each name stands for one way a host can answer: where the test listens (both families or one), nowhere (its
// addresses refuse), or not there at all (its packets vanish at the peer).
constexpr const char* hosts = "198.51.100.10 both.capture.test\n"
                              "2001:db8::10 both.capture.test\n"
                              "198.51.100.11 closed.capture.test\n"
                              "2001:db8::11 closed.capture.test\n"
                              "198.51.100.20 silent.capture.test\n"
                              "2001:db8::20 silent.capture.test\n";

const std::set<std::string> allowed{"both.capture.test", "closed.capture.test", "silent.capture.test"};

// The world of one test: two peers, the hosts file, and a resolver captured on qvphy1.
struct ResolverWorld {
    // The links must exist before their index and type are looked up. Link 1 has the worse metric,
    // 200 against 100, so a connection that merely followed the main table would land at peer 0.
    explicit ResolverWorld(EnteredNetwork& network)
        : peers(network) {
        test::bindHostsFile(hosts);
        LinuxInterfaceClassifier classifier(routes);
        captured = {"qvphy1", peers.index(1), classifier.type("qvphy1")};
        resolver = NativeCapturedResolver::create(captured, allowed);
    }

    // Declared first and so destroyed last: the resolver member is released while the peers still
    // exist.
    TwoPeers peers;
    LinuxRouteInspector routes;
    NativeCapturedInterface captured;
    std::shared_ptr<NativeCapturedResolver> resolver;
};

template <typename Work>
std::chrono::milliseconds timed(Work&& work) {
    const auto started = Steady::now();
    work();
    // The cast drops fractions, so 99.9 ms counts as 99 and passes a limit of 100.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
}

class CapturedResolverWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("private network namespaces, veth links, sysfs and a hosts file mounted over /etc/hosts");
    }
};

TEST_F(CapturedResolverWorldTest, AnswersThroughTheCapturedInterfaceWhileTheMainTablePrefersAnother) {
    test::runIsolated([](EnteredNetwork& network) {
        ResolverWorld world(network);
        ASSERT_EQ(world.captured.type, InterfaceType::wiredEthernet);
        ASSERT_NE(world.resolver, nullptr);
        // Establishes the premise: ordinary routing picks the other link for both families.
        EXPECT_EQ(world.routes.routeInterface("198.51.100.10"), "qvphy0");
        EXPECT_EQ(world.routes.routeInterface("2001:db8::10"), "qvphy0");
        test::Listener main4(world.peers, 0, "198.51.100.10");
        test::Listener main6(world.peers, 0, "2001:db8::10");
        test::Listener captured4(world.peers, 1, "198.51.100.10");
        test::Listener captured6(world.peers, 1, "2001:db8::10");

        EXPECT_EQ(world.resolver->resolve("both.capture.test"), R"(["198.51.100.10","2001:db8::10"])");
        // The acceptor threads record connections on their own time, so the counts may lag behind
        // the answer.
        EXPECT_TRUE(test::eventually([&] { return captured4.accepted() == 1 && captured6.accepted() == 1; }, 2s));
        EXPECT_EQ(main4.accepted(), 0);
        EXPECT_EQ(main6.accepted(), 0);
    });
}

TEST_F(CapturedResolverWorldTest, AHostWithOnlyAnIPv4ListenerAnswersItAfterTheGrace) {
    test::runIsolated([](EnteredNetwork& network) {
        ResolverWorld world(network);
        ASSERT_NE(world.resolver, nullptr);
        // qvphy0's peer would answer IPv6 too: a connection that left the captured interface would show.
        test::Listener main6(world.peers, 0, "2001:db8::10");
        // Peer 1 holds the IPv6 address too but nothing listens there, so only IPv4 can connect
        // through qvphy1.
        test::Listener captured4(world.peers, 1, "198.51.100.10");
        const std::string answer = world.resolver->resolve("both.capture.test");
        // Taken right after the call so that the checks below do not add to the measured wait.
        const Steady::time_point answered = Steady::now();
        EXPECT_EQ(answer, R"(["198.51.100.10"])");
        ASSERT_TRUE(captured4.firstAccepted());
        // Measured from the accepted connection, not from the start of the call, so the time to
        // connect is left out of the 200 to 500 ms window.
        const auto afterConnect = answered - *captured4.firstAccepted();
        EXPECT_GE(afterConnect, 200ms);
        EXPECT_LE(afterConnect, 500ms);
        EXPECT_EQ(main6.accepted(), 0);
    });
}

TEST_F(CapturedResolverWorldTest, RefusedAndSilentHostsAnswerNothing) {
    test::runIsolated([](EnteredNetwork& network) {
        ResolverWorld world(network);
        ASSERT_NE(world.resolver, nullptr);
        // A preset that resolve is not expected to return, so an empty answer must have come from
        // the call.
        std::string answer = "unset";
        const auto refused = timed([&] { answer = world.resolver->resolve("closed.capture.test"); });
        EXPECT_EQ(answer, "");
        EXPECT_LT(refused, 1s) << "nothing listening: both families are refused at once";

        answer = "unset";
        const auto silent = timed([&] { answer = world.resolver->resolve("silent.capture.test"); });
        EXPECT_EQ(answer, "");
        // No peer holds these addresses, so neither a connection nor a refusal comes back and the
        // call has to run into its time limit, expected between 2.9 and 3.5 seconds.
        EXPECT_GE(silent, 2900ms);
        EXPECT_LE(silent, 3500ms);
    });
}

TEST_F(CapturedResolverWorldTest, RefusalsAnswerAtOnceAndJoinWaitsAfterClose) {
    test::runIsolated([](EnteredNetwork& network) {
        ResolverWorld world(network);
        ASSERT_NE(world.resolver, nullptr);
        test::Listener captured4(world.peers, 1, "198.51.100.10");
        test::Listener captured6(world.peers, 1, "2001:db8::10");
        // The tasks below copy this shared pointer, so the resolver lives until the last of them
        // ends.
        const auto resolver = world.resolver;

        std::string answer = "unset";
        EXPECT_LT(timed([&] { answer = resolver->resolve("unlisted.capture.test"); }), 100ms);
        EXPECT_EQ(answer, "");

        std::vector<std::future<std::string>> silent;
        for (int index = 0; index < 4; ++index) {
            silent.push_back(
                std::async(std::launch::async, [resolver] { return resolver->resolve("silent.capture.test"); }));
        }
        // Gives the four calls time to start; each needs about three seconds, so all should still
        // be pending when the fifth arrives.
        std::this_thread::sleep_for(300ms);
        answer = "unset";
        // This host has listeners and would normally answer, so an empty answer within 100 ms,
        // with no connection accepted, shows the call was turned away because four are pending.
        EXPECT_LT(timed([&] { answer = resolver->resolve("both.capture.test"); }), 100ms) << "a fifth";
        EXPECT_EQ(answer, "");
        EXPECT_EQ(captured4.accepted(), 0);

        EXPECT_FALSE(resolver->join(100)) << "before close";
        resolver->close();
        answer = "unset";
        EXPECT_LT(timed([&] { answer = resolver->resolve("both.capture.test"); }), 100ms) << "after close";
        EXPECT_EQ(answer, "");
        EXPECT_FALSE(resolver->join(0));
        EXPECT_FALSE(resolver->join(60'001));
        // The silent calls have run for roughly 0.4 seconds and would need about 2.5 more, so
        // finishing within 2 seconds shows that close ended them early.
        EXPECT_TRUE(resolver->join(2000)) << "close cancels the silent tasks";
        for (std::future<std::string>& pending : silent) {
            EXPECT_EQ(pending.get(), "");
        }
    });
}

} // namespace
} // namespace quenvar
