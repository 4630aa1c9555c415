/*
 * Follows an import attempt from the capture of its physical interface, through its reads, to the
 * finish that ends the helper session. The path monitor is scripted, protected-end goes to a
 * recorder that can be told to fail, and a read can be held open on a second thread, so a test can
 * place a cancel or a finish at a chosen moment. A changed path cancels a captured attempt, and a
 * cancel stops the read in progress. Protected-end is due only after markBegun, never during a
 * read, and is not repeated once accepted.
 */
#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarVPN/protected/NativeDesktopReadPermit.h"
#include "QuenvarVPN/routing/NativeDesktopHTTPJoinFailure.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/Eventually.h"
#include "tests/unit/app/protected/ScriptedPathMonitor.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::link;
using test::PathScript;
using test::satisfiedPath;
using Type = InterfaceType;

// The index and the type count as much as the name: later tests change one of them and expect a
// cancel.
const NetworkPath ethernetPath = satisfiedPath({link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});

// protected-end as the helper answers it: each call takes the next scripted answer (accepted when none is left).
class EndSessions {
public:
    void failNext(int count) {
        std::lock_guard lock(mutex_);
        failures_ += count;
    }
    // The function keeps a pointer to this object, so the recorder must outlive the attempts that
    // were given it.
    std::function<void(const std::string&)> sender() {
        return [this](const std::string& attempt) {
            std::lock_guard lock(mutex_);
            // Recorded before a failure is thrown, so count() includes refused calls: two failures
            // and one success make 3.
            attempts_.push_back(attempt);
            if (failures_ > 0) {
                --failures_;
                throw NativeRoutingError(NativeRoutingError::Code::unavailable);
            }
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return attempts_.size();
    }
    std::vector<std::string> attempts() {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> attempts_;
    int failures_ = 0;
};

// A read operation the test releases by hand; it notes its start and whether its token was stopped.
class HeldRead {
public:
    // With honourStop either a release or a stop ends the wait; without it only a release does,
    // like an operation that ignores cancellation. An object serves one run: the start promise can
    // be fulfilled once, and a second run would throw.
    std::function<int(std::stop_token)> operation(bool honourStop = true) {
        return [this, honourStop](std::stop_token stop) {
            started_.set_value();
            std::unique_lock lock(mutex_);
            if (honourStop) {
                // This overload wakes on a stop request without any notify; released_ then still
                // tells the two causes apart.
                ended_.wait(lock, stop, [&] { return released_; });
            } else {
                ended_.wait(lock, [&] { return released_; });
            }
            stopped = stop.stop_requested();
            if (!released_) {
                throw NativeRoutingError(NativeRoutingError::Code::cancelled);
            }
            return 7;
        };
    }
    // The five seconds only bound a hang. Once this returns without a failure the operation is
    // running, so a cancel or finish that follows meets a read in progress.
    void waitStarted() { ASSERT_EQ(startedFuture_.wait_for(5s), std::future_status::ready); }
    void release() {
        {
            // The flag changes under the mutex, or a waiter that had just tested it and was about
            // to sleep could miss the notification.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        ended_.notify_all();
    }
    // Atomic because the read's thread writes it and the test's thread looks at it.
    std::atomic<bool> stopped{false};

private:
    std::promise<void> started_;
    // Initialised from started_, so it must stay declared after it.
    std::future<void> startedFuture_ = started_.get_future();
    std::mutex mutex_;
    std::condition_variable_any ended_;
    bool released_ = false;
};

class NativeDesktopImportAttemptTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeDesktopImportAttempt> makeAttempt() {
        NativeDesktopImportAttempt::Environment environment;
        // The lambda looks script_ up when the monitor is made, so the wanted script has to be in
        // place by then. Attempts of one test share ends_, and its count adds up across them.
        environment.makeMonitor = [this] {
            return script_->makeMonitor();
        };
        environment.endSession = ends_.sender();
        return std::make_shared<NativeDesktopImportAttempt>(std::move(environment));
    }
    // An attempt that captured eth0, on a fresh script that script_ then names.
    std::shared_ptr<NativeDesktopImportAttempt> capturedAttempt() {
        script_ = std::make_shared<PathScript>();
        script_->onStart = ethernetPath;
        auto attempt = makeAttempt();
        EXPECT_EQ(attempt->capturePhysicalInterface(), NativeDesktopPhysicalIdentity("eth0", 2));
        return attempt;
    }
    // Runs a read on a thread of its own.
    std::future<int> readAsync(const std::shared_ptr<NativeDesktopImportAttempt>& attempt,
                               std::function<int(std::stop_token)> operation) {
        // The lambda holds its own reference to the attempt. The future's destructor waits for the
        // thread, so a held read has to be released or stopped before the test leaves.
        return std::async(std::launch::async, [attempt, operation] { return attempt->read<int>(operation); });
    }

    std::shared_ptr<PathScript> script_ = std::make_shared<PathScript>();
    EndSessions ends_;
};

template <typename Error>
bool throws(const std::function<void()>& action) {
    // An error derived from Error counts as well. Another error and a normal return both give
    // false, so the result does not tell those two apart.
    try {
        action();
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

TEST_F(NativeDesktopImportAttemptTest, TheIdentifierIsACanonicalUpperCaseUUIDOfItsOwn) {
    const auto first = makeAttempt();
    const auto second = makeAttempt();
    EXPECT_TRUE(isCanonicalUUID(first->identifier(), UUIDLetters::upperCase));
    EXPECT_NE(first->identifier(), second->identifier());
}

// The candidate is the first listed link whose type the path uses and which is not an other link.
// With wlan0 and eth5 both in use, wlan0 wins by position; when only cellular is in use, a wired
// eth0 is passed over for wwan0.
TEST_F(NativeDesktopImportAttemptTest, TheFirstUpdateDecidesTheCapture) {
    struct Row {
        const char* name;
        NetworkPath first;
        std::optional<NativeDesktopPhysicalIdentity> captured; // none: unavailable
    };
    const Row rows[] = {
        {"the first listed of two used links",
         satisfiedPath({link("wlan0", 3, Type::wifi), link("eth5", 9, Type::wiredEthernet)},
                       {Type::wifi, Type::wiredEthernet}),
         NativeDesktopPhysicalIdentity("wlan0", 3)},
        {"a used cellular link after one whose type is not used",
         satisfiedPath({link("eth0", 2, Type::wiredEthernet), link("wwan0", 4, Type::cellular)}, {Type::cellular}),
         NativeDesktopPhysicalIdentity("wwan0", 4)},
        {"an other link is never a candidate",
         satisfiedPath({link("wg0", 5, Type::other), link("eth0", 2, Type::wiredEthernet)},
                       {Type::other, Type::wiredEthernet}),
         NativeDesktopPhysicalIdentity("eth0", 2)},
        {"only links whose types the path does not use",
         satisfiedPath({link("wlan0", 3, Type::wifi), link("eth0", 2, Type::wiredEthernet)}, {Type::cellular}),
         std::nullopt},
        {"only other links", satisfiedPath({link("wg0", 5, Type::other)}, {Type::other}), std::nullopt},
        {"an unsatisfied path with a usable link",
         {NetworkPath::Status::unsatisfied, {link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet}},
         std::nullopt},
        {"no links at all", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script_ = std::make_shared<PathScript>();
        script_->onStart = row.first;
        const auto attempt = makeAttempt();
        if (row.captured) {
            EXPECT_EQ(attempt->capturePhysicalInterface(), *row.captured);
            EXPECT_FALSE(attempt->isCancelled());
        } else {
            EXPECT_TRUE(throws<NativeRoutingError>([&] { attempt->capturePhysicalInterface(); }));
            // A failed capture cancels the attempt as well, so it cannot go on to read.
            EXPECT_TRUE(attempt->isCancelled());
        }
    }
}

TEST_F(NativeDesktopImportAttemptTest, CaptureRefusals) {
    // A name the identity refuses is its format failure.
    script_->onStart = satisfiedPath({link("eth0.100", 6, Type::wiredEthernet)}, {Type::wiredEthernet});
    EXPECT_TRUE(throws<NativeDesktopRuntimeFailure>([&] { makeAttempt()->capturePhysicalInterface(); }));

    // Cancelled before the capture reads what was captured.
    script_ = std::make_shared<PathScript>();
    const auto cancelled = makeAttempt();
    // The script gets a usable path only after this, so the refused capture can be due to nothing
    // but the cancel.
    cancelled->cancel();
    script_->onStart = ethernetPath;
    EXPECT_TRUE(throws<NativeRoutingError>([&] { cancelled->capturePhysicalInterface(); }));

    // Once per attempt.
    const auto attempt = capturedAttempt();
    EXPECT_TRUE(throws<NativeRoutingError>([&] { attempt->capturePhysicalInterface(); }));
}

// Runs in real time; the upper bound of 4 s leaves one second for slow scheduling. The path
// delivered afterwards finds an attempt that has already given up and must do no harm.
TEST_F(NativeDesktopImportAttemptTest, NoFirstUpdateWithinThreeSecondsIsUnavailableWhateverComesLater) {
    const auto attempt = makeAttempt();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(throws<NativeRoutingError>([&] { attempt->capturePhysicalInterface(); }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 4s);
    script_->deliver(ethernetPath);
    script_->drain();
    EXPECT_TRUE(script_->started());
}

// What counts is the link that carries the path, by name, index and type, and not the whole list:
// wlan0 added behind eth0 changes nothing, while eth0 with index 12 instead of 2 cancels.
TEST_F(NativeDesktopImportAttemptTest, AfterTheCaptureOnlyTheSamePathKeepsTheAttempt) {
    struct Row {
        const char* name;
        NetworkPath update;
        bool cancels;
    };
    const Row rows[] = {
        {"the same path", ethernetPath, false},
        {"another link added behind it",
         satisfiedPath({link("eth0", 2, Type::wiredEthernet), link("wlan0", 3, Type::wifi)}, {Type::wiredEthernet}),
         false},
        {"the same name with a new index",
         satisfiedPath({link("eth0", 12, Type::wiredEthernet)}, {Type::wiredEthernet}), true},
        {"another link taking the path",
         satisfiedPath({link("eth1", 4, Type::wiredEthernet), link("eth0", 2, Type::wiredEthernet)},
                       {Type::wiredEthernet}),
         true},
        {"from Ethernet to Wi-Fi",
         satisfiedPath({link("wlan0", 3, Type::wifi), link("eth0", 2, Type::wiredEthernet)}, {Type::wifi}), true},
        {"the path no longer using the link's type",
         satisfiedPath({link("eth0", 2, Type::wiredEthernet)}, {Type::cellular}), true},
        {"the link now of another type", satisfiedPath({link("eth0", 2, Type::wifi)}, {Type::wifi}), true},
        {"unsatisfied", {NetworkPath::Status::unsatisfied, {link("eth0", 2, Type::wiredEthernet)}, {}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto attempt = capturedAttempt();
        script_->deliver(row.update);
        script_->deliver(ethernetPath); // a path coming back does not undo a cancel
        // Draining the queue before the check makes sure that both updates were handled; otherwise
        // a row that expects no cancel could pass too early.
        script_->drain();
        EXPECT_EQ(attempt->isCancelled(), row.cancels);
    }
}

// A second read is refused at once instead of waiting its turn, and so is one under a stopped
// caller token or a cancelled attempt. The counter left at 0 shows that none of the refused
// operations began.
TEST_F(NativeDesktopImportAttemptTest, ReadsRunOneAtATimeAndNeverOnceCancelled) {
    const auto attempt = capturedAttempt();
    EXPECT_EQ(attempt->read<int>([](std::stop_token) { return 5; }), 5);

    HeldRead held;
    auto first = readAsync(attempt, held.operation());
    held.waitStarted();
    std::atomic<int> runs{0};
    const auto counted = [&](std::stop_token) {
        return ++runs;
    };
    EXPECT_TRUE(throws<CancellationError>([&] { attempt->read<int>(counted); }));
    held.release();
    EXPECT_EQ(first.get(), 7);

    // A caller that is cancelled, then an attempt that is.
    std::stop_source caller;
    caller.request_stop();
    EXPECT_TRUE(throws<CancellationError>([&] { attempt->read<int>(counted, caller.get_token()); }));
    attempt->cancel();
    EXPECT_TRUE(throws<CancellationError>([&] { attempt->read<int>(counted); }));
    EXPECT_EQ(runs, 0);

    // A read's own error passes through unchanged.
    const auto other = capturedAttempt();
    EXPECT_TRUE(throws<NativeRoutingError>([&] {
        other->read<int>(
            [](std::stop_token) -> int { throw NativeRoutingError(NativeRoutingError::Code::rateLimited); });
    }));
    // An ordinary error frees the place for the next read and leaves the attempt usable, unlike a
    // join failure.
    EXPECT_EQ(other->read<int>([](std::stop_token) { return 1; }), 1);
}

// The operation ignores its stop and returns 7 as usual, so read has to look at the cancel again
// afterwards and throw instead of handing the value on.
TEST_F(NativeDesktopImportAttemptTest, AResultThatArrivesAfterACancelIsDropped) {
    const auto attempt = capturedAttempt();
    HeldRead held;
    auto read = readAsync(attempt, held.operation(/*honourStop=*/false));
    held.waitStarted();
    attempt->cancel();
    held.release();
    EXPECT_TRUE(throws<CancellationError>([&] { read.get(); }));
    EXPECT_TRUE(held.stopped);
}

TEST_F(NativeDesktopImportAttemptTest, ACancelDuringAReadStopsItAndFinishSendsProtectedEndOnceAfterIt) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    HeldRead held;
    auto read = readAsync(attempt, held.operation());
    held.waitStarted();
    attempt->cancel();
    // The read ends with its own error; no protected-end while it ran.
    EXPECT_TRUE(throws<NativeRoutingError>([&] { read.get(); }));
    EXPECT_TRUE(held.stopped);
    // The end of the read does not send it either: after a cancel during a read it is left to
    // finish.
    EXPECT_EQ(ends_.count(), 0u);
    EXPECT_TRUE(attempt->finish());
    EXPECT_EQ(ends_.attempts(), std::vector<std::string>{attempt->identifier()});
    EXPECT_TRUE(script_->cancelled());
}

TEST_F(NativeDesktopImportAttemptTest, FinishWaitsForAReadThatIgnoresItsStop) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    HeldRead held;
    auto read = readAsync(attempt, held.operation(/*honourStop=*/false));
    held.waitStarted();
    // finish blocks until the read is over, so it needs a thread of its own; the timeout below
    // shows it still waiting.
    auto finished = std::async(std::launch::async, [&] { return attempt->finish(); });
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(ends_.count(), 0u);
    held.release();
    EXPECT_TRUE(finished.get());
    // finish cancels the attempt before it waits, so the 7 that the released operation returns is
    // dropped.
    EXPECT_TRUE(throws<CancellationError>([&] { read.get(); }));
    EXPECT_EQ(ends_.count(), 1u);
}

TEST_F(NativeDesktopImportAttemptTest, FinishSendsProtectedEndOnlyAfterBegunAndOnlyOnce) {
    // Never begun: nothing is sent, a drained queue is a clean end.
    const auto unbegun = capturedAttempt();
    EXPECT_TRUE(unbegun->finish());
    EXPECT_EQ(ends_.count(), 0u);
    // Not even captured.
    EXPECT_TRUE(makeAttempt()->finish());
    EXPECT_EQ(ends_.count(), 0u);

    const auto attempt = capturedAttempt();
    attempt->markBegun();
    EXPECT_TRUE(attempt->finish());
    // A repeated finish stays true without sending again, and the cancel after it adds nothing.
    EXPECT_TRUE(attempt->finish());
    attempt->cancel();
    EXPECT_EQ(ends_.count(), 1u);
}

TEST_F(NativeDesktopImportAttemptTest, ACancelWithoutAReadEndsABegunAttemptAtOnce) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    // Index 12 is not the captured 2, so the update itself cancels the attempt. With no read in
    // progress protected-end does not wait for finish, but it may go out after deliver returns,
    // hence the polling.
    script_->deliver(satisfiedPath({link("eth0", 12, Type::wiredEthernet)}, {Type::wiredEthernet}));
    ASSERT_TRUE(test::eventually([&] { return ends_.count() == 1; }));
    EXPECT_TRUE(attempt->finish());
    EXPECT_EQ(ends_.count(), 1u);
}

TEST_F(NativeDesktopImportAttemptTest, AFailedProtectedEndIsSentAgainByTheNextFinish) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    // Two refused sends give two false results, the third send is accepted and the fourth finish
    // sends nothing: 3 sends for four calls.
    ends_.failNext(2);
    EXPECT_FALSE(attempt->finish());
    EXPECT_FALSE(attempt->finish());
    EXPECT_TRUE(attempt->finish());
    EXPECT_TRUE(attempt->finish());
    EXPECT_EQ(ends_.count(), 3u);
}

TEST_F(NativeDesktopImportAttemptTest, AQueueThatDoesNotDrainWithinASecondIsNoCleanEnd) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    // The gate holds the monitor's queue until it is set. finish gives up on the queue after a
    // second and reports false; with the gate open the next one succeeds, and both together send a
    // single protected-end.
    const auto gate = script_->stall();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(attempt->finish());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    gate->set_value();
    EXPECT_TRUE(attempt->finish());
    EXPECT_EQ(ends_.count(), 1u);
}

// Later reads are refused without running, finish stays false however often it is called, and no
// protected-end goes out although the session had begun.
TEST_F(NativeDesktopImportAttemptTest, AJoinFailureClosesTheAttemptForGood) {
    const auto attempt = capturedAttempt();
    attempt->markBegun();
    EXPECT_TRUE(throws<NativeDesktopHTTPJoinFailure>(
        [&] { attempt->read<int>([](std::stop_token) -> int { throw NativeDesktopHTTPJoinFailure(); }); }));
    std::atomic<int> runs{0};
    EXPECT_TRUE(throws<CancellationError>([&] { attempt->read<int>([&](std::stop_token) { return ++runs; }); }));
    attempt->cancel();
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(attempt->finish());
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(ends_.count(), 0u);
    EXPECT_FALSE(script_->cancelled()); // the monitor keeps running
}

// A release that comes first is remembered, or early.wait() would block for good. The 50 ms
// timeout shows that the second waiter really was blocked before its release.
TEST(NativeDesktopReadPermitTest, AReleasedPermitLetsItsWaiterGoAtOnceAndAWaitingOneWhenReleased) {
    NativeDesktopReadPermit early;
    early.release();
    early.wait();

    NativeDesktopReadPermit late;
    auto waiting = std::async(std::launch::async, [&] { late.wait(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    late.release();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace quenvar
