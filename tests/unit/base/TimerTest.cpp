#include "QuenvarCore/base/Timer.h"

#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/base/Synchronization.h"
#include "QuenvarCore/base/ThreadPool.h"
#include "tests/support/ManualClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Timers on a manual clock: the test moves time, lets the scheduler hand over what is due, then drains the queue.
class ManualTimerTest : public ::testing::Test {
protected:
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        timers.settle();
        queue.sync([] {});
        // A merged tick is posted when the tick before it finishes, behind the first drain.
        queue.sync([] {});
    }

    std::vector<std::string> fired() {
        std::lock_guard lock(mutex);
        return record;
    }

    void note(std::string what) {
        std::lock_guard lock(mutex);
        record.push_back(std::move(what));
    }

    ManualClock clock;
    TimerScheduler timers{clock};
    SerialQueue queue{"test.timers"};
    std::mutex mutex;
    std::vector<std::string> record;
};

TEST_F(ManualTimerTest, AdvancingFiresWhatIsDueInDueOrder) {
    Timer late = timers.once(queue, 3s, [this] { note("3s"); });
    Timer early = timers.once(queue, 1s, [this] { note("1s"); });
    Timer tieFirst = timers.once(queue, 2s, [this] { note("2s a"); });
    Timer tieSecond = timers.once(queue, 2s, [this] { note("2s b"); });
    Timer ticking = timers.repeating(queue, 1500ms, 1s, [this] { note("tick"); });

    advance(999ms);
    EXPECT_TRUE(fired().empty());
    advance(1ms);
    EXPECT_EQ(fired(), (std::vector<std::string>{"1s"}));
    for (int step = 0; step < 8; ++step) {
        advance(500ms);
    }
    EXPECT_EQ(fired(), (std::vector<std::string>{"1s", "tick", "2s a", "2s b", "tick", "3s", "tick", "tick"}));
}

TEST_F(ManualTimerTest, TicksMissedInOneJumpMergeIntoOne) {
    int ticks = 0;
    Timer ticking = timers.repeating(queue, 1s, 1s, [&] { ++ticks; });
    advance(10s);
    EXPECT_EQ(queue.sync([&] { return ticks; }), 2) << "the first due tick and one for all it missed";
    advance(1s);
    EXPECT_EQ(queue.sync([&] { return ticks; }), 3) << "then on its own schedule again";
}

// The 95 s and 180 s expiries of a protected session and the helper's 2 s watchdog, as they will use them.
TEST_F(ManualTimerTest, LongExpiriesAndAWatchdogPassWithoutRealWaiting) {
    const auto started = std::chrono::steady_clock::now();
    Timer importExpiry = timers.once(ThreadPool::shared(), 95s, [this] { note("import expired"); });
    Timer connectExpiry = timers.once(queue, 180s, [this] { note("connect expired"); });
    Timer watchdog = timers.repeating(queue, 2s, 2s, [this] { note("watchdog"); });
    std::promise<void> poolRan;
    Timer onPool = timers.once(ThreadPool::shared(), 95s, [&poolRan] { poolRan.set_value(); });
    for (int step = 0; step < 90; ++step) {
        advance(2s);
    }
    ASSERT_EQ(poolRan.get_future().wait_for(5s), std::future_status::ready);
    watchdog.cancel();
    advance(1s);
    const std::vector<std::string> seen = fired();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "watchdog"), 90);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect expired"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ManualTimerTest, ATimerCancelledAsItComesDueNeverRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.post([released] { released.wait(); });
    Timer once = timers.once(queue, 1s, [this] { note("once"); });
    Timer repeating = timers.repeating(queue, 1s, 1s, [this] { note("repeating"); });
    clock.advance(1s);
    // Both firings now wait behind the blocked block; cancelling must still keep them from running.
    timers.settle();
    once.cancel();
    repeating.cancel();
    release.set_value();
    advance(5s);
    EXPECT_TRUE(fired().empty());
}

TEST_F(ManualTimerTest, ACallbackMayCancelItsOwnTimer) {
    Timer self;
    int ticks = 0;
    self = timers.repeating(queue, 1s, 1s, [&] {
        if (++ticks == 3) {
            self.cancel();
        }
    });
    for (int step = 0; step < 6; ++step) {
        advance(1s);
    }
    EXPECT_EQ(queue.sync([&] { return ticks; }), 3);
}

// The owner holds its timer; the timer's callback holds the owner's last reference and drops it while it runs, so
// the owner (and the timer's handle, and the owner's own queue the timer fires on) is destroyed inside its own
// callback.
TEST_F(ManualTimerTest, AnOwnerWhoseLastReferenceItsCallbackHoldsIsDestroyedThere) {
    struct Owner {
        explicit Owner(std::promise<void>& destroyed)
            : destroyed(destroyed) {}
        ~Owner() { destroyed.set_value(); }
        std::promise<void>& destroyed;
        SerialQueue ownQueue{"test.owner"};
        Timer timer;
    };
    for (const bool repeating : {false, true}) {
        SCOPED_TRACE(repeating ? "repeating" : "once");
        std::promise<void> destroyed;
        auto holder = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>(destroyed));
        Owner& owner = **holder;
        auto callback = [holder] {
            holder->reset();
        };
        owner.timer =
            repeating ? timers.repeating(owner.ownQueue, 1s, 1s, callback) : timers.once(owner.ownQueue, 1s, callback);
        holder.reset();
        clock.advance(1s);
        EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
    }
}

TEST_F(ManualTimerTest, ARepeatingTimerNeverOverlapsItself) {
    ThreadPool pool(4);
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> runs{0};
    std::promise<void> firstEntered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Timer timer = timers.repeating(pool, 1s, 1s, [&] {
        const int now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        if (++runs == 1) {
            firstEntered.set_value();
            released.wait();
        }
        --inside;
    });
    clock.advance(1s);
    ASSERT_EQ(firstEntered.get_future().wait_for(5s), std::future_status::ready);
    // Ten ticks come due while the first still runs: the pool has threads to spare, yet none of them starts.
    for (int step = 0; step < 10; ++step) {
        clock.advance(1s);
        timers.settle();
    }
    EXPECT_EQ(runs.load(), 1);
    release.set_value();
    EXPECT_TRUE([&] {
        for (int wait = 0; wait < 500 && runs.load() < 2; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        return runs.load() == 2;
    }());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 2) << "the ticks missed meanwhile merge into one";
    EXPECT_EQ(mostInside.load(), 1);
    timer.cancel();
}

TEST_F(ManualTimerTest, ATimerOnAClosedQueueEndsWithoutFiring) {
    SerialQueue closing("test.closing");
    std::atomic<int> runs{0};
    Timer timer = timers.repeating(closing, 1s, 1s, [&] { ++runs; });
    closing.close();
    advance(3s);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ManualTimerTest, ReleasingTheSchedulerCancelsItsTimers) {
    std::atomic<int> runs{0};
    Timer timer;
    {
        TimerScheduler local(clock);
        timer = local.repeating(queue, 1s, 1s, [&] { ++runs; });
    }
    advance(3s);
    timer.cancel();
    EXPECT_EQ(runs.load(), 0);
}

// Real time: the scheduler only hands callbacks over, so one queue blocked for 2 s holds up no timer of another.
TEST(TimerSchedulerTest, ACallbackBlockingOneQueueDelaysNoTimerOfAnother) {
    TimerScheduler timers;
    SerialQueue blocked("test.blocked");
    SerialQueue other("test.other");
    std::promise<void> blockedStarted;
    Timer blocking = timers.once(blocked, 0ms, [&] {
        blockedStarted.set_value();
        std::this_thread::sleep_for(2s);
    });
    ASSERT_EQ(blockedStarted.get_future().wait_for(5s), std::future_status::ready);
    const auto set = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::time_point> fired;
    Timer onOther = timers.once(other, 100ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
    auto firedAt = fired.get_future();
    ASSERT_EQ(firedAt.wait_for(5s), std::future_status::ready);
    const auto late = firedAt.get() - set;
    EXPECT_GE(late, 100ms);
    EXPECT_LT(late, 1s);
}

} // namespace
} // namespace quenvar
