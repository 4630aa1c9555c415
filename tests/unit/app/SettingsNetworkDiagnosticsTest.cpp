/*
 * Drives the network check through a collector that answers when the test tells it to, so each
 * moment between request and answer can be examined. A refresh starts a task that calls the
 * collector; the collector records a run and suspends, and finishing that run resumes the task,
 * which publishes a report, a summary, a time and a log line. Events have to be drained after a
 * refresh before its run can be counted, and after a finish before its result is read. Uptime and
 * wall clock are set by hand, so the age of a result does not depend on real time.
 */
#include "QuenvarVPN/model/SettingsNetworkDiagnostics.h"

#include "tests/unit/app/ModelTestSupport.h"

#include <coroutine>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Context = SettingsNetworkDiagnostics::Context;
using Source = SettingsNetworkDiagnostics::Source;

// One check the collector was asked for: it answers once the test finishes it.
struct CollectorRun {
    std::stop_token stop;
    bool finished = false;
    std::string text;
    std::coroutine_handle<> waiter;

    // The answer and the flag are set before the resume, because the resumed coroutine reads the
    // text at once, inside this call.
    void finish(std::string answer) {
        text = std::move(answer);
        finished = true;
        if (waiter) {
            // The handle is cleared before it is resumed, so a second finish cannot resume a
            // coroutine that has already moved on.
            std::exchange(waiter, {}).resume();
        }
    }
};

// Suspends the collector until its run is finished. Sharing ownership keeps the run alive while
// the coroutine waits, even if the list lets go of it.
class RunAwaiter {
public:
    explicit RunAwaiter(std::shared_ptr<CollectorRun> run)
        : run_(std::move(run)) {}
    // A run that is already finished does not suspend; its waiter would otherwise be stored after
    // the only resume had passed.
    bool await_ready() const noexcept { return run_->finished; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { run_->waiter = waiter; }
    std::string await_resume() const { return run_->text; }

private:
    std::shared_ptr<CollectorRun> run_;
};

constexpr std::string_view partialReport = "network.dns; path=system; code=0; ipv4=0; ipv6=2; ms=4\n"
                                           "network.doh; path=cf-host; result=ok\nnetwork.doh; path=cf-ip; result=ok";

class SettingsNetworkDiagnosticsTest : public ::testing::Test {
protected:
    // Every check the test left waiting ends, so that no task outlives the test.
    ~SettingsNetworkDiagnosticsTest() override {
        // By index: a finished check may start a parked one, which joins the list.
        for (std::size_t index = 0; index < runs_->size(); ++index) {
            // A copy of the pointer, not a reference into the list: finishing can append a run and
            // move the elements.
            const std::shared_ptr<CollectorRun> run = runs_->at(index);
            if (!run->finished) {
                run->finish({});
            }
            test::drainEvents();
        }
    }

    // The collector holds the list by shared pointer instead of reaching through the fixture. It
    // does not react to the stop token but stores it, so a cancelled check goes on waiting until
    // the test ends it, and the time between cancelling and ending can be tested.
    SettingsNetworkDiagnostics::Collector collector() {
        return [runs = runs_](std::stop_token stop) -> QCoro::Task<std::string> {
            auto run = std::make_shared<CollectorRun>();
            run->stop = stop;
            runs->push_back(run);
            co_return co_await RunAwaiter(run);
        };
    }

    // Finishes the run and lets the check's task go on.
    void finish(std::size_t index, std::string text = std::string(partialReport)) {
        runs_->at(index)->finish(std::move(text));
        test::drainEvents();
    }
    // Lets a started check reach its collector.
    static void settle() { test::drainEvents(); }

    std::size_t runCount() const { return runs_->size(); }

    // Phase and attempt are what the tests vary. Equal arguments give equal contexts, which is how
    // a repeated request for the same connection is made.
    static Context context(std::string phase = "connected", std::int64_t attempt = 1) {
        return {std::string(64, 'a'), std::move(phase), attempt, "5058F28D-1E1E-45CB-A03A-91851633999D", 0};
    }

    std::shared_ptr<std::vector<std::shared_ptr<CollectorRun>>> runs_ =
        std::make_shared<std::vector<std::shared_ptr<CollectorRun>>>();
    // Seconds. The start at 100 leaves room for a step back to 99.
    double uptime_ = 100;
    test::ModelClock wall_;
    std::vector<std::string> lines_;
    // Declared last because its initialiser calls collector(), which copies runs_, and because its
    // callbacks refer to uptime_ and lines_. Members are destroyed in reverse order, so the check
    // goes before what it refers to.
    SettingsNetworkDiagnostics check_{collector(), [this] { return uptime_; },
                                      [this](std::string_view line) { lines_.emplace_back(line); }, wall_};
};

TEST_F(SettingsNetworkDiagnosticsTest, AResultIsKeptForThirtySecondsOfItsContext) {
    check_.refresh(context(), Source::panel);
    // The object counts as checking from the request on, before the collector has been reached.
    EXPECT_TRUE(check_.checking());
    settle();
    ASSERT_EQ(runCount(), 1u) << "the first refresh always checks";
    finish(0);
    EXPECT_FALSE(check_.checking());
    EXPECT_EQ(check_.report(), partialReport);
    EXPECT_EQ(check_.summary(), NetworkDiagnosticsSummary::partial);
    // The time shown comes from the wall clock, while the age of the result is measured by
    // uptime_; setting one does not move the other.
    EXPECT_EQ(check_.checkedAt(), wall_.wallNow());
    EXPECT_THAT(lines_,
                ElementsAre("network.diagnostics.completed; trigger=diagnostics-open\n" + std::string(partialReport)));

    struct Step {
        double at;
        bool checks;
    };
    // 29.9 s later the result stands; at 30.0 s a new check starts; a clock that went back checks too.
    for (const Step& step : {Step{129.9, false}, Step{130.0, true}, Step{99.0, true}}) {
        SCOPED_TRACE(step.at);
        // The steps build on each other. The first result dates from 100, so 129.9 is within its
        // 30 s and 130.0 is not; the check at 130.0 dates the result anew, and 99.0 then lies
        // before it.
        uptime_ = step.at;
        const std::size_t before = runCount();
        const std::string shown = check_.report();
        check_.refresh(context(), Source::panel);
        settle();
        EXPECT_EQ(runCount(), before + (step.checks ? 1 : 0));
        if (step.checks) {
            EXPECT_EQ(check_.report(), shown) << "the old values stay until the new ones";
            finish(runCount() - 1, "network.dns; path=system; code=8; ipv4=0; ipv6=0; ms=1");
            EXPECT_EQ(check_.summary(), NetworkDiagnosticsSummary::unavailable);
        }
    }
}

TEST_F(SettingsNetworkDiagnosticsTest, AConnectedRequestJoinsARunningPanelCheck) {
    check_.refresh(context(), Source::panel);
    settle();
    // The second request has the same context, so it starts no run of its own but raises the
    // trigger of the running one. The line written at the end therefore says connected, not
    // diagnostics-open.
    check_.refresh(context(), Source::connected);
    settle();
    EXPECT_EQ(runCount(), 1u);
    finish(0);
    ASSERT_THAT(lines_, ::testing::SizeIs(1));
    EXPECT_THAT(lines_[0], ::testing::StartsWith("network.diagnostics.completed; trigger=connected\n"));
}

TEST_F(SettingsNetworkDiagnosticsTest, ANewContextCancelsTheRunningCheckAndParksItselfBehindIt) {
    check_.refresh(context("connected", 1), Source::connected);
    settle();
    // Run 0 completes normally and writes the first of the two lines counted at the end.
    finish(0);
    check_.refresh(context("connected", 2), Source::panel);
    settle();
    ASSERT_EQ(runCount(), 2u);
    check_.refresh(context("connected", 3), Source::connected);
    EXPECT_TRUE(runs_->at(1)->stop.stop_requested());
    EXPECT_EQ(check_.report(), "") << "cleared at once";
    EXPECT_EQ(check_.summary(), std::nullopt);
    EXPECT_EQ(check_.checkedAt(), std::nullopt);
    EXPECT_TRUE(check_.checking()) << "a request is parked";
    settle();
    EXPECT_EQ(runCount(), 2u) << "nothing starts before the cancelled check ends";

    // The cancelled run still delivers a text. It has to be dropped, since it describes attempt 2
    // while the current context is attempt 3.
    finish(1, "the cancelled check's text");
    EXPECT_EQ(check_.report(), "");
    settle();
    ASSERT_EQ(runCount(), 3u) << "the parked check runs once the cancelled one ended";
    EXPECT_TRUE(check_.checking());
    finish(2);
    EXPECT_EQ(check_.report(), partialReport);
    EXPECT_EQ(lines_.size(), 2u) << "the cancelled check wrote no line";
    EXPECT_THAT(lines_.back(), ::testing::StartsWith("network.diagnostics.completed; trigger=connected\n"));
}

TEST_F(SettingsNetworkDiagnosticsTest, AParkedConnectedRequestStaysConnected) {
    check_.refresh(context("a"), Source::panel);
    settle();
    check_.invalidate();
    check_.refresh(context("b"), Source::connected);
    // The panel asks for the same context as the parked request. It must not turn the parked
    // trigger back into diagnostics-open.
    check_.refresh(context("b"), Source::panel);
    // Ends the invalidated check, which lets the parked one start as run 1. The single line
    // expected below comes from run 1.
    finish(0);
    settle();
    ASSERT_EQ(runCount(), 2u);
    finish(1);
    EXPECT_THAT(lines_, ElementsAre(::testing::StartsWith("network.diagnostics.completed; trigger=connected\n")));
}

TEST_F(SettingsNetworkDiagnosticsTest, ClosingThePanelWithdrawsOnlyWhatThePanelAskedFor) {
    // A panel check and nothing parked: everything goes.
    check_.refresh(context(), Source::panel);
    settle();
    check_.closePanel();
    EXPECT_FALSE(check_.checking());
    EXPECT_TRUE(runs_->at(0)->stop.stop_requested());
    // The answer arrives after the withdrawal and must leave neither a report nor a line.
    finish(0);
    EXPECT_EQ(check_.report(), "");
    EXPECT_THAT(lines_, IsEmpty());

    // A connected check goes on.
    check_.refresh(context(), Source::connected);
    settle();
    check_.closePanel();
    EXPECT_TRUE(check_.checking());
    finish(1);
    EXPECT_EQ(check_.report(), partialReport);

    // A result the panel already got stays cached.
    uptime_ += 60;
    // 60 s is past the 30 s a result is kept, so this request starts run 2 instead of reusing the
    // connected result.
    check_.refresh(context(), Source::panel);
    settle();
    finish(2);
    check_.closePanel();
    EXPECT_EQ(check_.report(), partialReport);
}

TEST_F(SettingsNetworkDiagnosticsTest, ADestroyedObjectCancelsItsCheckAndPublishesNothing) {
    // Declared before the object, because the line callback refers to it.
    std::vector<std::string> lines;
    auto check = std::make_unique<SettingsNetworkDiagnostics>(
        collector(), [] { return 0.0; }, [&](std::string_view line) { lines.emplace_back(line); }, wall_);
    check->refresh(context(), Source::connected);
    settle();
    check.reset();
    EXPECT_TRUE(runs_->at(0)->stop.stop_requested());
    // The collector answers when the object no longer exists, so the resumed task has to end
    // without publishing through it.
    finish(0);
    EXPECT_THAT(lines, IsEmpty());
}

} // namespace
} // namespace quenvar
