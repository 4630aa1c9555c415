/*
 * Checks that TimedSemaphore and TaskGroup measure their timeouts on the clock they are given, and
 * that ManualClock wakes its waiters reliably. Waits run on a second thread while the test thread
 * advances the clock, signals or leaves. Short real waits of 50 ms show that a waiter is still
 * blocked, and real limits of 5 s keep a missed wake-up from passing unnoticed.
 */
#include "QuenvarCore/base/Synchronization.h"

#include "tests/support/ManualClock.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Starts `wait` on a thread of its own and hands back its answer.
std::future<bool> waiting(std::function<bool()> wait) {
    // The async policy forces a real thread; a deferred call would not start until its answer was
    // fetched. The future's destructor waits for that thread, so a wait that never ends also keeps
    // the test from returning.
    return std::async(std::launch::async, std::move(wait));
}

TEST(TimedSemaphoreTest, TimedWaitsEndOnTheInjectedClock) {
    ManualClock clock;
    TimedSemaphore semaphore(0, clock);
    // Real time, to show at the end that waits of 95 s and 180 s on the manual clock cost almost
    // nothing.
    const auto started = std::chrono::steady_clock::now();

    // Nothing comes: the wait ends when the manual clock reaches its deadline, not before.
    const Clock::MonotonicTime deadline = clock.monotonicNow() + 95s;
    std::future<bool> timedOut = waiting([&] { return semaphore.waitUntil(deadline); });
    clock.advance(94s);
    EXPECT_EQ(timedOut.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(timedOut.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(timedOut.get());

    // A signal ends the wait at once; counts are kept for later waits.
    std::future<bool> signalled = waiting([&] { return semaphore.waitFor(180s); });
    // The signal may come before the waiter has begun to wait; the kept count makes both orders
    // end in true.
    semaphore.signal();
    ASSERT_EQ(signalled.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(signalled.get());
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(0s));
    EXPECT_TRUE(semaphore.waitUntil(clock.monotonicNow()));
    // Two signals were stored and two waits took them, so this one finds a count of zero and a
    // deadline already reached.
    EXPECT_FALSE(semaphore.waitUntil(clock.monotonicNow()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(TimedSemaphoreTest, WaitsOnTheSystemClockTakeRealTime) {
    TimedSemaphore semaphore;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.waitFor(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    std::thread signaller([&] { semaphore.signal(); });
    semaphore.wait();
    signaller.join();
}

TEST(TaskGroupTest, AWaitEndsWhenTheLastWorkLeavesOrAtTheDeadline) {
    ManualClock clock;
    TaskGroup group(clock);
    EXPECT_TRUE(group.waitFor(0s)) << "an empty group is done";
    group.enter();
    group.enter();

    const Clock::MonotonicTime deadline = clock.monotonicNow() + 60s;
    std::future<bool> timedOut = waiting([&] { return group.waitUntil(deadline); });
    clock.advance(60s);
    ASSERT_EQ(timedOut.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(timedOut.get());

    // Nobody advances the clock from here on, so only the second leave can end this wait.
    std::future<bool> emptied = waiting([&] { return group.waitFor(60s); });
    group.leave();
    EXPECT_EQ(emptied.wait_for(50ms), std::future_status::timeout) << "one is still in";
    group.leave();
    ASSERT_EQ(emptied.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(emptied.get());
    group.wait();
    // The count is back at zero, and a leave without its enter is refused by an exception.
    EXPECT_THROW(group.leave(), std::logic_error);
}

// An advance taken between a waiter's look at the time and its sleep must still wake it.
TEST(ManualClockTest, NoAdvanceIsLostToAWaiterAboutToSleep) {
    // Each round lets the two threads meet in a slightly different order. There is only one
    // advance per round, so a lost wake-up leaves the answer unready.
    for (int round = 0; round < 200; ++round) {
        ManualClock clock;
        TimedSemaphore semaphore(0, clock);
        const Clock::MonotonicTime deadline = clock.monotonicNow() + 1s;
        std::future<bool> answer = waiting([&] { return semaphore.waitUntil(deadline); });
        clock.advance(1s);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(answer.get());
    }
}

TEST(ManualClockTest, WallAndMonotonicTimeMoveTogetherAndTheWallAlone) {
    ManualClock clock(Clock::WallTime(1'700'000'000s), Clock::MonotonicTime(100s));
    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow(), Clock::WallTime(1'700'000'001'500ms));
    EXPECT_EQ(clock.monotonicNow(), Clock::MonotonicTime(101'500ms));
    // Setting the wall clock must not shift the monotonic one, since deadlines are measured on the
    // latter.
    clock.setWall(Clock::WallTime(5s));
    EXPECT_EQ(clock.wallNow(), Clock::WallTime(5s));
    EXPECT_EQ(clock.monotonicNow(), Clock::MonotonicTime(101'500ms));
}

} // namespace
} // namespace quenvar
