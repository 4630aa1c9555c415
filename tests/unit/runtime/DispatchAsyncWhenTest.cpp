#include "QuenvarCore/runtime/DispatchAsyncWhen.h"

#include "QuenvarCore/base/SerialQueue.h"

#include <atomic>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The condition is asked on the queue when the block runs, with the argument given at the post: a generation that
// moved on meanwhile skips the work, and the caller never waits for the queue.
TEST(DispatchAsyncWhen, AsksTheConditionOnTheQueueWhenTheBlockRuns) {
    SerialQueue queue("test.dispatch");
    std::latch held(1);
    queue.post([&] { held.wait(); });

    std::atomic<int> generation{1};
    std::vector<std::string> ran; // touched on the queue only
    std::atomic<int> askedOffQueue{0};
    const auto current = [&](int posted) {
        if (!queue.isCurrent()) {
            ++askedOffQueue;
        }
        return posted == generation.load();
    };
    dispatchAsyncWhen(queue, current, 1, [&] { ran.push_back("first"); });
    generation = 2;
    dispatchAsyncWhen(queue, current, 2, [&] { ran.push_back("second"); });
    dispatchAsyncWhen(queue, current, 1, [&] { ran.push_back("stale"); });

    held.count_down();
    queue.sync([] {});
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    EXPECT_EQ(askedOffQueue, 0);
}

TEST(DispatchAsyncWhen, AClosedQueueRefusesAndNothingRuns) {
    SerialQueue queue("test.dispatch.closed");
    queue.close();
    bool asked = false;
    try {
        dispatchAsyncWhen(
            queue,
            [&](int) {
                asked = true;
                return true;
            },
            0, [] {});
        ADD_FAILURE() << "a closed queue took the block";
    } catch (const ExecutorError& error) {
        EXPECT_EQ(error.code(), ExecutorError::Code::closed);
    }
    EXPECT_FALSE(asked);
}

} // namespace
} // namespace quenvar
