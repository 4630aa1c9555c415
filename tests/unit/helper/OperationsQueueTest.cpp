/*
 * Drives the operations queue from outside: work is submitted or posted from one or several
 * threads, and the tests check which thread ran it, in what order, and how results, exceptions and
 * closing reach the caller. Each test builds its own queue. A blocking submit also serves as a
 * barrier, since its return means that everything queued earlier has run and plain locals can be
 * read without a lock. Closing and destruction still run what is queued, so anything captured by
 * reference has to outlive that drain or a wait before it.
 */
#include "helper/OperationsQueue.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "helper/HelperFailure.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(OperationsQueue, SubmitRunsOnTheOneWorkerAndReturnsTheReply) {
    OperationsQueue queue;
    const std::thread::id worker = queue.submitAndWait([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, std::this_thread::get_id());

    std::vector<std::thread> callers;
    std::vector<std::thread::id> seen(8);
    for (std::size_t index = 0; index < seen.size(); ++index) {
        // The index is captured by value because the loop variable changes while the threads run.
        // Each thread writes its own slot of the presized vector, so the writes need no lock.
        callers.emplace_back(
            [&, index] { seen[index] = queue.submitAndWait([] { return std::this_thread::get_id(); }); });
    }
    // Joining makes the writes to seen visible here, and a std::thread destroyed while still
    // joinable would terminate the program.
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (const std::thread::id& id : seen) {
        EXPECT_EQ(id, worker);
    }

    // A unique_ptr cannot be copied, so this holds only if the result is moved all the way to the
    // caller.
    EXPECT_EQ(*queue.submitAndWait([] { return std::make_unique<int>(7); }), 7);
    int touched = 0;
    queue.submitAndWait([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
}

// The record below is written without a lock: only the queue's one-at-a-time order keeps it sound, which the
// thread sanitizer checks.
TEST(OperationsQueue, WorkRunsOneAtATimeInSubmissionOrder) {
    OperationsQueue queue;
    constexpr int callers = 6;
    constexpr int perCaller = 200;
    std::vector<std::pair<int, int>> record;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            for (int step = 0; step < perCaller; ++step) {
                queue.submitAndWait([&, caller, step] {
                    // Counts the jobs between the increment and the decrement. Run one at a time,
                    // each job sees 1; a second job overlapping it would see 2.
                    const int now = ++inside;
                    mostInside = std::max(mostInside.load(), now);
                    record.emplace_back(caller, step);
                    --inside;
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mostInside.load(), 1);
    ASSERT_EQ(record.size(), std::size_t(callers * perCaller));
    // The callers interleave freely, so only each caller's own steps have a fixed order.
    // next[caller] is the step expected from it: (0,0), (3,0), (0,1) passes, while (0,1) before
    // (0,0) fails.
    std::vector<int> next(callers, 0);
    for (const auto& [caller, step] : record) {
        EXPECT_EQ(step, next[caller]++);
    }
}

TEST(OperationsQueue, PostedAndSubmittedWorkShareOneOrder) {
    OperationsQueue queue;
    std::vector<std::string> order;
    queue.post([&] { order.push_back("core exit"); });
    queue.post([&] { order.push_back("watchdog tick"); });
    // Queued behind both posts, so its return proves that they ran and the vector can be read
    // here.
    queue.submitAndWait([&] { order.push_back("status"); });
    EXPECT_EQ(order, (std::vector<std::string>{"core exit", "watchdog tick", "status"}));
}

TEST(OperationsQueue, ExceptionsReachTheCallerAndTheQueueGoesOn) {
    OperationsQueue queue;
    try {
        queue.submitAndWait([]() -> int { throw HelperFailure("Подключение отменено."); });
        ADD_FAILURE() << "no exception";
    } catch (const HelperFailure& failure) {
        EXPECT_STREQ(failure.what(), "Подключение отменено.");
    }
    // An int is no std::exception; the queue has to carry any thrown type across to the caller.
    EXPECT_THROW(queue.submitAndWait([] { throw 42; }), int);
    EXPECT_EQ(queue.submitAndWait([] { return 3; }), 3);
}

TEST(OperationsQueue, PostedFailureIsLoggedAndDropped) {
    // The sink is called from the worker while this thread owns the vector, hence the lock around
    // the append.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    DebugLog::setSink([&](DebugLog::Component, std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    {
        // The inner scope destroys the queue, and with it the worker, before the sink is removed
        // and the lines are read without the lock.
        OperationsQueue queue;
        queue.post([] { throw HelperFailure("boom"); });
        EXPECT_EQ(queue.submitAndWait([] { return 5; }), 5);
    }
    // The sink refers to locals of this test, so it is replaced before they go out of scope.
    DebugLog::setSink({});
    EXPECT_EQ(lines, std::vector<std::string>{"error; stage=operations-queue; boom"});
}

TEST(OperationsQueue, SynchronousSubmitFromTheWorkerIsRefused) {
    OperationsQueue queue;
    const auto code = queue.submitAndWait([&] {
        try {
            // Accepting this would deadlock: the worker would wait for a job that it alone can
            // run.
            queue.submitAndWait([] {});
        } catch (const OperationsQueueError& error) {
            EXPECT_STREQ(error.what(),
                         "A synchronous submit from the operations queue's own worker would never return.");
            return error.code();
        }
        // Reached only when the nested submit was accepted; the value differs from the expected
        // one, so the test then fails.
        return OperationsQueueError::Code::closed;
    });
    EXPECT_EQ(code, OperationsQueueError::Code::reentrant);
}

TEST(OperationsQueue, RunOnWorkerRunsThereFromAnyThread) {
    OperationsQueue queue;
    const std::thread::id worker = queue.submitAndWait([] { return std::this_thread::get_id(); });
    EXPECT_EQ(queue.runOnWorker([] { return std::this_thread::get_id(); }), worker) << "from another thread";
    const std::thread::id nested =
        queue.submitAndWait([&] { return queue.runOnWorker([] { return std::this_thread::get_id(); }); });
    EXPECT_EQ(nested, worker) << "on the worker itself, at once instead of a reentrant submit";
    EXPECT_THROW(queue.runOnWorker([]() -> int { throw HelperFailure("boom"); }), HelperFailure);
}

TEST(OperationsQueue, CloseRunsWhatIsQueuedThenRefuses) {
    OperationsQueue queue;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> ran;
    // Holds the worker until release is set, so the five jobs below are still waiting when they
    // are posted. The shared_future can be copied into the job, which a plain future cannot.
    queue.post([released] { released.wait(); });
    for (int index = 0; index < 5; ++index) {
        queue.post([&ran, index] { ran.push_back(index); });
    }
    // Closing waits for the drain, so it runs on its own thread: called here before set_value, it
    // would wait for a job that this thread has yet to release.
    std::thread closer([&] { queue.close(); });
    release.set_value();
    closer.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "submit" : "post");
        try {
            if (attempt == 0) {
                queue.submitAndWait([] {});
            } else {
                queue.post([] {});
            }
            ADD_FAILURE() << "accepted";
        } catch (const OperationsQueueError& error) {
            EXPECT_EQ(error.code(), OperationsQueueError::Code::closed);
            EXPECT_STREQ(error.what(), "The operations queue is closed.");
        }
    }
    // A second close of a closed queue has to return quietly.
    queue.close();
}

TEST(OperationsQueue, DestructionDrains) {
    // Declared outside the queue's scope because jobs still increment it while the queue is being
    // destroyed.
    std::atomic<int> ran{0};
    {
        OperationsQueue queue;
        for (int index = 0; index < 20; ++index) {
            queue.post([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 20);
}

} // namespace
} // namespace quenvar
