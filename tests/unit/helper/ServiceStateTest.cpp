/*
 * Tests the service's starting state and the cancellation generation, a counter that lets a stop
 * cancel a start still waiting in the queue. A start remembers the value it saw when accepted and
 * runs only if that value is still current. One test forces that overlap with a blocked
 * OperationsQueue; another raises the counter from several threads while a reader watches it.
 */
#include "helper/OperationsQueue.h"
#include "helper/XrayService.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(XrayService, StartsIdle) {
    XrayService service;
    service.withState([](const XrayServiceState& state) {
        EXPECT_EQ(state.cancellationGeneration, 0u);
        EXPECT_FALSE(state.protectedSession || state.joinedProtected || state.protectedTunnel ||
                     state.protectedWatchdog || state.coreHealthProxy);
        EXPECT_FALSE(state.process || state.bridge || state.protectedCapture || state.logHandle || state.dnsLease);
        EXPECT_EQ(state.backend, ConnectionBackend::xrayTUN);
        EXPECT_FALSE(state.retirementUnconfirmed);
    });
}

// A connection reads the generation when it is accepted; a "stop" raises it on arrival, before it waits for the
// queue; the start checks it when it runs. The start here is a stand-in that only makes that check.
TEST(XrayService, StopOvertakesAQueuedStart) {
    struct Case {
        const char* name;
        bool stopBeforeAccept;
        bool stopWhileQueued;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {"no stop", false, false, "started"},
        {"stop arrives while the start waits", false, true, "Подключение отменено."},
        {"stop arrived before the start was accepted", true, false, "started"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        XrayService service;
        OperationsQueue queue;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Holds the queue until release is set, so the start submitted below cannot run before the
        // stop has been raised.
        queue.post([released] { released.wait(); });

        if (row.stopBeforeAccept) {
            service.raiseCancellationGeneration();
        }
        // Read after the early stop, so that stop is already counted: 0 becomes 1, the start
        // remembers 1 and still runs. A stop raised later leaves it holding 0 against 1, and it is
        // cancelled.
        const std::uint64_t generation = service.cancellationGeneration();
        // submitAndWait blocks its caller, so it needs its own thread; this one must stay free to
        // raise the stop and release the queue.
        std::future<std::string> reply = std::async(std::launch::async, [&] {
            return queue.submitAndWait([&]() -> std::string {
                return service.isCurrentGeneration(generation) ? "started" : "Подключение отменено.";
            });
        });
        if (row.stopWhileQueued) {
            EXPECT_EQ(service.raiseCancellationGeneration(), generation + 1);
        }
        // Must come before reply.get(), which would otherwise wait forever on the held queue.
        release.set_value();
        EXPECT_EQ(reply.get(), row.reply);
    }
}

TEST(XrayService, GenerationOnlyGrowsUnderConcurrentStops) {
    XrayService service;
    constexpr int stoppers = 4;
    constexpr int stopsEach = 500;
    std::atomic<bool> stopping{true};
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (stopping) {
            const std::uint64_t now = service.cancellationGeneration();
            EXPECT_GE(now, last);
            last = now;
        }
    });
    std::vector<std::thread> threads;
    for (int index = 0; index < stoppers; ++index) {
        threads.emplace_back([&] {
            for (int stop = 0; stop < stopsEach; ++stop) {
                service.raiseCancellationGeneration();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Cleared only after the stoppers have joined, so the reader keeps checking while they run;
    // without it the reader would never end.
    stopping = false;
    reader.join();
    // 4 x 500 = 2000 from a start of 0; a lost increment would leave the total short.
    EXPECT_EQ(service.cancellationGeneration(), std::uint64_t(stoppers * stopsEach));
}

} // namespace
} // namespace quenvar
