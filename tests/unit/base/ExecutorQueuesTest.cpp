/*
 * Checks the ordering, failure and shutdown rules of SerialQueue and ThreadPool on real threads. A
 * sync call doubles as a barrier: it returns after the blocks posted before it, so results those
 * blocks left in plain variables can be read on the test thread. Promises hold a queue back until
 * a test has set up its order of events, and the futures that could stay unready are given 5 s
 * before the test fails.
 */
#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/base/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, SyncAnswersOrRethrowsInPostedOrder) {
    SerialQueue queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    std::vector<int> order;
    for (int index = 0; index < 3; ++index) {
        // The index is captured by value because the loop variable has moved on or is gone by the
        // time the block runs.
        queue.post([&order, index] { order.push_back(index); });
    }
    // The block is handed over fourth, so 3 must land behind 0, 1 and 2. Its move-only result
    // shows that sync passes an answer on without copying it.
    EXPECT_EQ(*queue.sync([&] {
        order.push_back(3);
        return std::make_unique<int>(7);
    }),
              7);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // The return type is spelled out because a lambda that only throws would otherwise deduce
    // void.
    EXPECT_THROW(queue.sync([]() -> int { throw std::out_of_range("row"); }), std::out_of_range);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));

    // The error is caught inside the outer block and carried out as a plain value. Should the
    // inner sync return instead of throwing, the block answers closed and the comparison below
    // fails.
    const auto reentrant = queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const ExecutorError& error) {
            EXPECT_STREQ(error.what(), "A synchronous call from the queue's own thread would never return.");
            return error.code();
        }
        return ExecutorError::Code::closed;
    });
    EXPECT_EQ(reentrant, ExecutorError::Code::reentrant);
}

TEST(SerialQueueTest, WorkFromManyThreadsRunsOneAtATime) {
    SerialQueue queue("test.serial");
    // A plain int on purpose: only the queue's one-at-a-time rule protects it, so overlapping
    // blocks could lose increments and end below 4 * 200 = 800.
    int unguarded = 0;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < 4; ++caller) {
        threads.emplace_back([&] {
            for (int step = 0; step < 200; ++step) {
                queue.post([&] {
                    const int now = ++inside;
                    mostInside = std::max(mostInside.load(), now);
                    ++unguarded;
                    --inside;
                });
            }
        });
    }
    // Joining first puts all 800 posts ahead of the sync that reads the sum.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(queue.sync([&] { return unguarded; }), 800);
    EXPECT_EQ(mostInside.load(), 1);
}

TEST(SerialQueueTest, CloseRunsWhatIsQueuedThenRefuses) {
    SerialQueue queue("test.serial");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> ran;
    // Keeps the queue's thread busy so that the three blocks posted next pile up behind it.
    queue.post([released] { released.wait(); });
    for (int index = 0; index < 3; ++index) {
        queue.post([&ran, index] { ran.push_back(index); });
    }
    // Closing waits for queued work, which cannot end before the release, so it needs a thread of
    // its own; called here, it would block the line that sets the promise.
    std::thread closer([&] { queue.close(); });
    release.set_value();
    closer.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    try {
        queue.post([] {});
        ADD_FAILURE() << "accepted";
    } catch (const ExecutorError& error) {
        EXPECT_EQ(error.code(), ExecutorError::Code::closed);
        EXPECT_STREQ(error.what(), "The queue is closed.");
    }
    EXPECT_THROW(queue.sync([] {}), ExecutorError);
    // Where post throws on a closed queue, offer reports the refusal by returning false.
    std::function<void()> refused = [] {
    };
    EXPECT_FALSE(queue.sink()->offer(refused));
    queue.close();
}

TEST(SerialQueueTest, UncaughtFailuresGoToTheHandlerAndTheQueueGoesOn) {
    // Declared before the queue, so the mutex and the list are destroyed after it; the handler
    // uses both as long as the queue can run blocks.
    std::mutex mutex;
    std::vector<std::string> seen;
    SerialQueue queue("test.serial", [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex);
            seen.emplace_back(error.what());
        }
    });
    queue.post([] { throw std::runtime_error("first"); });
    queue.post([] { throw std::runtime_error("second"); });
    EXPECT_EQ(queue.sync([] { return 5; }), 5);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

// An owner whose queue runs the block that drops the owner's last reference: the queue cannot join its own thread,
// so it lets the thread finish what is queued.
TEST(SerialQueueTest, AQueueDestroyedByItsOwnBlockFinishesWhatIsQueued) {
    struct Owner {
        explicit Owner(std::promise<std::thread::id>& destroyed)
            : destroyedOn(destroyed) {}
        // The destructor body runs before the members are destroyed, so the thread is reported
        // before the queue begins to shut down.
        ~Owner() { destroyedOn.set_value(std::this_thread::get_id()); }
        std::promise<std::thread::id>& destroyedOn;
        SerialQueue queue{"test.owner"};
    };
    std::promise<std::thread::id> destroyedOn;
    std::promise<void> ranAfter;
    // Copies of the outer pointer share one inner pointer. Resetting that inner pointer in a block
    // therefore drops the owner's only reference, whoever else still holds the outer one.
    auto holder = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>(destroyedOn));
    Owner& owner = **holder;
    const std::thread::id queueThread = owner.queue.sync([] { return std::this_thread::get_id(); });
    std::promise<void> go;
    // Holds the queue until the other two blocks are posted; without it the owner could be gone
    // while this thread still posts through the reference.
    owner.queue.post([started = go.get_future().share()] { started.wait(); });
    owner.queue.post([holder] { holder->reset(); });
    owner.queue.post([&ranAfter] { ranAfter.set_value(); });
    holder.reset();
    go.set_value();
    auto destroyed = destroyedOn.get_future();
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(destroyed.get(), queueThread);
    // This block stood behind the one that destroyed the queue, so its running shows that the
    // thread outlived its queue object.
    EXPECT_EQ(ranAfter.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ThreadPoolTest, RunsWorkSideBySideUpToItsThreadsAndDrainsOnDestruction) {
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        // The inner scope ends the pool before the checks: its destructor has to finish all 30
        // blocks, and what they capture by reference lives outside the scope.
        ThreadPool pool(3);
        for (int index = 0; index < 30; ++index) {
            pool.post([&] {
                const int now = ++inside;
                mostInside = std::max(mostInside.load(), now);
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                // Keeps each block inside long enough for others to join it, which the lower bound
                // of 2 below relies on.
                std::this_thread::sleep_for(2ms);
                --inside;
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 30);
    EXPECT_LE(mostInside.load(), 3);
    EXPECT_GE(mostInside.load(), 2);
    EXPECT_LE(threads.size(), 3u);
}

TEST(ThreadPoolTest, TheSharedPoolRunsWork) {
    std::promise<std::thread::id> ran;
    ThreadPool::shared().post([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto answer = ran.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_NE(answer.get(), std::this_thread::get_id());
}

} // namespace
} // namespace quenvar
