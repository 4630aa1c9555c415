/*
 * Follows the end of a core process from its watcher thread to the operations queue and on to the
 * session. SessionHarness starts the cores, records the calls of a start or stop and holds queued
 * blocks until runAll, so a test can kill a core and look at the state before and after the queue
 * runs. Only the exit of a current core tears the session down; one that a stop or a new start has
 * overtaken changes nothing.
 */
#include "tests/unit/helper/SessionTestSupport.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

using Calls = std::vector<std::string>;

HelperBackendSettings withBackend(ConnectionBackend backend) {
    HelperBackendSettings settings;
    settings.mode = backend;
    return settings;
}

// A core of a running session ends on its own: its handler hands one block to the operations queue, which stops
// the whole session there.
TEST(CoreExit, ACurrentCoresExitStopsTheSessionOnTheQueue) {
    struct Case {
        const char* name;
        ConnectionBackend backend;
        bool singBoxExits;
        Calls calls;
    };
    // In the sing-box row that core is retired before Xray, although it is the one that died; the
    // proxy and DNS steps come after the cores.
    const std::vector<Case> cases = {
        {"Xray",
         ConnectionBackend::xrayTUN,
         false,
         {"retire-retained", "routes-gone", "retire xray 3000/1000", "restore-proxy", "dns-remove", "dns-end"}},
        {"sing-box",
         ConnectionBackend::singBoxTUN,
         true,
         {"retire-retained", "routes-gone", "retire sing-box 2000/1000", "retire xray 3000/1000", "restore-proxy",
          "dns-remove", "dns-end"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        ASSERT_TRUE(harness.start(withBackend(row.backend)).ok);
        // Drops the calls that the start made, so that the list compared below holds the stop
        // alone.
        harness.calls.clear();
        const std::shared_ptr<CoreProcess> xray = harness.xray();
        const std::shared_ptr<CoreProcess> ending = row.singBoxExits ? harness.singBox() : xray;
        ASSERT_TRUE(ending->signal(SIGKILL));
        ASSERT_TRUE(harness.queue.waitForBlocks(1));
        EXPECT_TRUE(harness.calls.all().empty()) << "nothing happens on the watcher thread";

        harness.queue.runAll();
        EXPECT_EQ(harness.calls.all(), row.calls);
        EXPECT_FALSE(xray->isRunning());
        harness.service.withState([](const XrayServiceState& state) {
            EXPECT_FALSE(state.process || state.bridge || state.dnsLease || state.logHandle);
        });
        // The cores the stop retired report their own ends; those blocks find nothing current.
        harness.calls.clear();
        harness.queue.runAll();
        EXPECT_TRUE(harness.calls.all().empty());
    }
}

TEST(CoreExit, AnExitThatIsNoLongerCurrentIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> before;
    };
    const std::vector<Case> cases = {
        {"a stop arrived",
         [](SessionHarness& h) {
             h.service.raiseCancellationGeneration();
         }},
        {"a new start replaced the session",
         [](SessionHarness& h) {
             ASSERT_TRUE(h.start().ok);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        ASSERT_TRUE(harness.start().ok);
        const std::shared_ptr<CoreProcess> first = harness.xray();
        row.before(harness);
        const std::shared_ptr<CoreProcess> current = harness.xray();
        // The result is not asserted, because a new start may have ended the first core already,
        // and then no signal can be sent.
        first->signal(SIGKILL);
        ASSERT_TRUE(first->waitForExit(10s));
        ASSERT_TRUE(harness.queue.waitForBlocks(1));
        harness.calls.clear();

        harness.queue.runAll();
        EXPECT_TRUE(harness.calls.all().empty());
        EXPECT_EQ(harness.xray(), current);
        // After a raised generation the first core is still the stored one, though dead, so only a
        // replacement is expected to run.
        if (current != first) {
            EXPECT_TRUE(current->isRunning());
        }
    }
}

TEST(CoreExit, AGoneSessionIsNotKeptAliveByItsCores) {
    SessionHarness harness;
    ASSERT_TRUE(harness.start().ok);
    const std::shared_ptr<CoreProcess> xray = harness.xray();
    const std::weak_ptr<HelperSession> session = harness.session;
    harness.session.reset();
    // The test itself still holds the core, so this shows that a living core has no owning
    // reference to its session.
    EXPECT_TRUE(session.expired());

    xray->signal(SIGKILL);
    ASSERT_TRUE(xray->waitForExit(10s));
    // Gives a late handler time to queue a block before the queue is found empty.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(harness.queue.size(), 0u);
}

} // namespace
} // namespace quenvar
