// The allow-list bypass switch: the check before switching on, its confirmation, what voids a finished check, the
// refusals, and the look at an ordinary service route while connected.
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/routing/NativeRoute.h"
#include "tests/unit/app/ModelFixture.h"
#include "tests/unit/config/LocationFixtures.h"

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::helperAnswer;
using test::location;
using Access = ClientModelTestAccess;

// Two identifiers are needed so that a test can move the selection from one existing location to
// another while a check is under way.
constexpr std::string_view germany = "6B4D1E2A-0000-4000-8000-000000000001";
constexpr std::string_view netherlands = "6B4D1E2A-0000-4000-8000-000000000002";

// What the injected check answers, after how long on the model's timers, and how often it ran.
struct CheckPlan {
    bool answer = true;
    std::chrono::milliseconds delay = 1s;
    int runs = 0;
};

// The plan and the stop token come in by value and so live in the coroutine's frame for as long as
// it is suspended. The timers are a plain pointer and must outlive the check.
QCoro::Task<bool> plannedCheck(ModelTimers* timers, std::shared_ptr<CheckPlan> plan, std::stop_token stop) {
    // Counted before the first suspension, so a check that is cancelled later still shows up as a
    // run.
    ++plan->runs;
    co_await sleepFor(*timers, plan->delay, stop);
    // The answer is read after the delay, so the value that the plan holds at the end counts.
    co_return plan->answer;
}

class ClientModelBypassTest : public test::ModelFixture {
protected:
    // A model with two locations, a subscription and the planned check.
    std::unique_ptr<ClientModel> model(std::vector<std::string> arguments = {"QuenvarVPN"}, bool preview = false) {
        // Stays empty for a preview, which makes the model fall back on its built-in check.
        ClientModel::OrdinaryRouteCheck check;
        if (!preview) {
            // The lambda is no coroutine itself. It hands its captures as arguments to
            // plannedCheck, which keeps its own copies, so a suspended check does not depend on
            // the lambda staying alive.
            check = [timers = &timers_, plan = plan_](std::stop_token stop) {
                return plannedCheck(timers, plan, std::move(stop));
            };
        }
        auto made = std::make_unique<ClientModel>(dependencies(std::move(arguments)), preview, check);
        Access::setProfiles(
            *made, {location("Германия", std::string(germany)), location("Нидерланды", std::string(netherlands))});
        Access::setSelectedID(*made, std::string(germany));
        Access::setSubscriptionURL(*made, "https://sub.quenvar.net/Token123");
        return made;
    }

    // Asks for the switch and lets the check run to its end.
    void switchOnAndWait(ClientModel& m) {
        // The first drain gives the check the chance to arm its timer before the fake time moves;
        // the second lets the model apply the answer.
        m.requestBypassChange(true);
        test::drainEvents();
        timers_.advance(plan_->delay);
        test::drainEvents();
    }

    // Shared with the model's check, so a test can change the answer at any time before the delay
    // ends and read the number of runs afterwards.
    std::shared_ptr<CheckPlan> plan_ = std::make_shared<CheckPlan>();
};

TEST_F(ClientModelBypassTest, AWorkingRouteAsksFirstAndAnotherSwitchesOnAtOnce) {
    for (const bool works : {true, false}) {
        SCOPED_TRACE(works ? "the ordinary route works" : "it does not");
        // Both passes use the same settings store, and a value left by the first would hide
        // whether the second wrote anything.
        defaults_->remove("bypassEnabled");
        plan_->answer = works;
        const auto m = model();
        m->requestBypassChange(true);
        test::drainEvents();
        // Checking: the switch is disabled and shows its hint until the result is applied.
        EXPECT_TRUE(m->checkingBypassNetwork());
        EXPECT_TRUE(m->bypassToggleDisabled());
        EXPECT_FALSE(m->bypassEnabled());
        timers_.advance(plan_->delay);
        test::drainEvents();

        EXPECT_FALSE(m->checkingBypassNetwork());
        EXPECT_FALSE(Access::bypassCheckRunning(*m));
        // A working ordinary route makes the bypass unnecessary, so the user is asked; a route
        // that does not work switches it on without a question.
        EXPECT_EQ(m->showingWiFiConfirmation(), works);
        EXPECT_EQ(m->bypassEnabled(), !works);
        // While the confirmation is open nothing is stored yet, so dismissing it leaves no trace
        // in the settings.
        EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), works ? std::nullopt : std::optional(true));
        // The revision counts applied choices and not requests: it is still 0 while the question
        // is open and 1 once the switch is on.
        EXPECT_EQ(m->bypassChoiceRevision(), works ? 0 : 1);
        if (works) {
            // The confirmation's "enable anyway" while nothing changed.
            EXPECT_TRUE(m->isBypassCheckCurrent());
            m->enableBypassAnyway();
            EXPECT_FALSE(m->showingWiFiConfirmation());
            EXPECT_TRUE(m->bypassEnabled());
            EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), true);
            EXPECT_EQ(m->bypassChoiceRevision(), 1);
        }
        // Holds for both passes: once the choice is applied, the finished check is used up and
        // cannot confirm a second time.
        EXPECT_FALSE(m->isBypassCheckCurrent());
        // Switching off applies at once, without a check.
        m->requestBypassChange(false);
        EXPECT_FALSE(m->bypassEnabled());
        EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), false);
        EXPECT_EQ(m->bypassChoiceRevision(), 2);
        // Still one run after switching on and off again, which shows that switching off started
        // no check.
        EXPECT_EQ(plan_->runs, 1);
        plan_->runs = 0;
    }
}

TEST_F(ClientModelBypassTest, SwitchingOnClearsAShownBypassError) {
    // With a route that does not work the switch goes on without a confirmation, so the notice is
    // cleared by the switching itself.
    plan_->answer = false;
    const auto m = model();
    m->setBypassError("Защищённое подключение недоступно.");
    m->setConnectionNoticeDismissed(true);
    switchOnAndWait(*m);
    EXPECT_TRUE(m->bypassEnabled());
    EXPECT_EQ(m->bypassError(), std::nullopt);
    EXPECT_FALSE(m->connectionNoticeDismissed());
}

// What a change of the situation does to a check: one still running is voided (a result that would switch the switch
// on is dropped), one waiting for its confirmation lets "enable anyway" only close it.
TEST_F(ClientModelBypassTest, AChangedSituationVoidsTheCheck) {
    // Each entry alters one thing that the result was obtained for. The changes are made through
    // the test access; the next test takes the public selectProfile() instead.
    const struct {
        const char* name;
        std::function<void(ClientModel&)> change;
    } rows[] = {
        {"another connection revision",
         [](ClientModel& m) {
             Access::raiseConnectionRevision(m);
         }},
        {"another network",
         [](ClientModel& m) {
             Access::nativeNetworkSignature(m) = "wifi:other";
         }},
        {"another selection",
         [](ClientModel& m) {
             Access::setSelectedID(m, std::string(netherlands));
         }},
        {"no selection",
         [](ClientModel& m) {
             Access::setSelectedID(m, std::nullopt);
         }},
        {"another subscription",
         [](ClientModel& m) {
             Access::setSubscriptionURL(m, "https://sub.quenvar.net/New");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            SCOPED_TRACE("while the check runs");
            // This answer would switch the bypass on, so the switch staying off shows that the
            // result was dropped. A working route would leave it off anyway and prove nothing.
            plan_->answer = false;
            const auto m = model();
            m->requestBypassChange(true);
            test::drainEvents();
            row.change(*m);
            timers_.advance(plan_->delay);
            test::drainEvents();
            EXPECT_FALSE(m->bypassEnabled());
            EXPECT_FALSE(m->checkingBypassNetwork());
            EXPECT_FALSE(m->showingWiFiConfirmation());
            EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
        }
        {
            SCOPED_TRACE("while the confirmation shows");
            // Here the route has to work, because only then does a confirmation wait for the user.
            plan_->answer = true;
            const auto m = model();
            switchOnAndWait(*m);
            ASSERT_TRUE(m->showingWiFiConfirmation());
            row.change(*m);
            // The check no longer matches the situation, so this closes the question without
            // switching or storing anything.
            m->enableBypassAnyway();
            EXPECT_FALSE(m->showingWiFiConfirmation());
            EXPECT_FALSE(m->bypassEnabled());
            EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
        }
    }
}

TEST_F(ClientModelBypassTest, SelectingAnotherLocationCancelsTheRunningCheck) {
    // Chosen so that a result slipping past the cancellation would be visible as a switch turned
    // on.
    plan_->answer = false;
    const auto m = model();
    m->requestBypassChange(true);
    test::drainEvents();
    m->selectProfile(m->profiles()[1]);
    // Looked at before the fake time moves: the selection ends the check itself and does not wait
    // for its result.
    EXPECT_FALSE(m->checkingBypassNetwork());
    EXPECT_FALSE(Access::bypassCheckRunning(*m));
    // Runs past the moment when the cancelled check would have answered, to show that no late
    // result arrives.
    timers_.advance(plan_->delay);
    test::drainEvents();
    EXPECT_FALSE(m->bypassEnabled());
    EXPECT_FALSE(m->showingWiFiConfirmation());
}

TEST_F(ClientModelBypassTest, RefusalsAreSilentAndRunNoCheck) {
    // Each entry puts the model into one state in which the switch must not move in either
    // direction.
    const struct {
        const char* name;
        std::function<void(ClientModel&)> set;
    } rows[] = {
        {"no locations",
         [](ClientModel& m) {
             Access::setProfiles(m, {});
         }},
        {"the helper's status uncertain",
         [](ClientModel& m) {
             m.markHelperStatusUncertain();
         }},
        {"connecting",
         [](ClientModel& m) {
             m.setState(ConnectionState::connecting());
         }},
        {"disconnecting",
         [](ClientModel& m) {
             m.setState(ConnectionState::disconnecting());
         }},
        {"the helper installing",
         [](ClientModel& m) {
             Access::isInstallingHelper(m) = true;
         }},
        {"the exit being prepared",
         [](ClientModel& m) {
             Access::setPreparingForExit(m, true);
         }},
        {"a confirmation already shown",
         [](ClientModel& m) {
             Access::showingWiFiConfirmation(m) = true;
         }},
        {"the subscription revoked",
         [this](ClientModel& m) {
             // This goes into the settings store that the rows share and outlives the model, so
             // the loop removes it before the next row.
             defaults_->set("revokedSubscriptionContext", m.subscriptionContext());
         }},
        {"an account block",
         [](ClientModel& m) {
             Access::accountBlockedMessage(m) = "Подписка истекла.";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->remove("revokedSubscriptionContext");
        plan_->runs = 0;
        const auto m = model();
        row.set(*m);
        // Taken after the row's change, which may write diagnostics of its own; from here on the
        // refusals must add nothing.
        const std::string diagnostics = m->diagnostics();
        for (const bool enabled : {true, false}) {
            // The opposite position is set through the test access first, so both calls below ask
            // for a real change. It leaves the revision and the stored value alone, which the
            // checks after the loop rely on.
            Access::setBypassEnabled(*m, !enabled);
            // Both ways of asking are tried, since a refusal that covered just the request would
            // leave the direct setter open.
            m->requestBypassChange(enabled);
            m->setBypassEnabled(enabled);
            test::drainEvents();
            timers_.advance(plan_->delay);
            EXPECT_EQ(m->bypassEnabled(), !enabled);
        }
        EXPECT_EQ(plan_->runs, 0);
        EXPECT_FALSE(m->checkingBypassNetwork());
        EXPECT_EQ(m->bypassChoiceRevision(), 0);
        EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
        EXPECT_EQ(m->diagnostics(), diagnostics);
    }
    // The position already wanted.
    const auto m = model();
    plan_->runs = 0;
    // The switch is already on, so asking for the same position again is no choice: it runs no
    // check and leaves the revision at 0.
    Access::setBypassEnabled(*m, true);
    m->requestBypassChange(true);
    m->setBypassEnabled(true);
    test::drainEvents();
    EXPECT_EQ(plan_->runs, 0);
    EXPECT_EQ(m->bypassChoiceRevision(), 0);
}

// In render mode the check is the built-in one: with "--preview-ordinary-route-working" the confirmation comes after
// 2 s; without it the switch goes on at once. A preview stores nothing.
TEST_F(ClientModelBypassTest, ThePreviewConfirmsAfterTwoSecondsOrSwitchesOnAtOnce) {
    {
        // The true at the end makes it a preview and leaves out the planned check, so the argument
        // decides the answer.
        const auto m = model({"QuenvarVPN", "--render-preview", "--preview-ordinary-route-working"}, true);
        m->requestBypassChange(true);
        test::drainEvents();
        // Stops one millisecond short of the two seconds; the next step of 1 ms reaches them
        // exactly.
        timers_.advance(1999ms);
        test::drainEvents();
        EXPECT_TRUE(m->checkingBypassNetwork());
        EXPECT_FALSE(m->showingWiFiConfirmation());
        timers_.advance(1ms);
        test::drainEvents();
        EXPECT_FALSE(m->checkingBypassNetwork());
        EXPECT_TRUE(m->showingWiFiConfirmation());
        m->enableBypassAnyway();
        EXPECT_TRUE(m->bypassEnabled());
    }
    {
        const auto m = model({"QuenvarVPN", "--render-preview"}, true);
        // No time is advanced in this part, so the switch going on shows that the built-in check
        // answers without a delay.
        m->requestBypassChange(true);
        test::drainEvents();
        EXPECT_TRUE(m->bypassEnabled());
        EXPECT_FALSE(m->showingWiFiConfirmation());
    }
    EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
}

// A routing API that answers when the test says so, or never; it notes what it was asked and whether it was told to
// stop.
class RouteDouble {
public:
    // Sets the answer under the lock and wakes the waiting calls after releasing it. The answer
    // stays in place, so later calls return at once until another one replaces it.
    void answer(std::optional<NativeRoute::Role> role, std::exception_ptr error = nullptr) {
        {
            const std::lock_guard guard(mutex_);
            role_ = role;
            error_ = std::move(error);
            answered_ = true;
        }
        changed_.notify_all();
    }
    // The returned function refers back to this object, which therefore has to outlive the calls
    // made through it.
    std::function<NativeRoute(const NativeRoutingAPI&, const NativeRouteRequest&, std::stop_token)> resolve() {
        return [this](const NativeRoutingAPI& api, const NativeRouteRequest& request, std::stop_token stop) {
            std::unique_lock lock(mutex_);
            ++calls;
            seen = request;
            bootstrap = api.bootstrapConfiguration;
            // Waits until an answer is there or a stop is requested, and gives up the lock
            // meanwhile, so a test can read the counters while the call hangs.
            changed_.wait(lock, stop, [&] { return answered_; });
            // Without an answer the wait can have ended only through a stop. The call then fails
            // as cancelled, which the model must tell apart from a missing route.
            if (!answered_) {
                stopped = true;
                throw NativeRoutingError(NativeRoutingError::Code::cancelled);
            }
            if (error_) {
                std::rethrow_exception(error_);
            }
            NativeRoute route;
            // An error is handled first, so a role has to be set whenever no error is given;
            // reading the empty optional would be undefined.
            route.role = *role_;
            return route;
        };
    }

    // Open to the tests because they read the fields below while a resolving call may still be
    // writing them, and must hold it to do so.
    std::mutex mutex_;
    int calls = 0;
    NativeRouteRequest seen;
    std::optional<std::string> bootstrap;
    bool stopped = false;

private:
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    std::optional<NativeRoute::Role> role_;
    std::exception_ptr error_;
    // Kept apart from the role, since an answer that carries just an error has no role either and
    // must still end the wait.
    bool answered_ = false;
};

// The probe of a disconnected model: the routing API resolves the selected location, against a 12 s limit.
class OrdinaryRouteProbeTest : public test::ModelFixture {
protected:
    OrdinaryRouteProbeTest() {
        // The probe needs service routing switched on and an Xray file in the bundle's resources.
        // Both are set up here so that a test can take one of them away.
        bundle_.nativeRoutingEnabled = true;
        bundle_.directory = directory_.path("bundle");
        std::filesystem::create_directories(bundle_.directory / "resources");
        std::ofstream(bundle_.directory / "resources" / "xray") << "#!/bin/sh\n";
    }
    std::unique_ptr<ClientModel> model(std::vector<ServerProfile> locations = {}) {
        ClientModelDependencies made = dependencies();
        // Replaces the resolver before the model is built, so the probe asks the double and not a
        // real routing API.
        made.resolveRoute = routes_.resolve();
        auto m = std::make_unique<ClientModel>(std::move(made));
        // Without locations from the caller the model gets one with a complete configuration,
        // which the probe passes on to the API.
        if (locations.empty()) {
            ServerProfile germany = location("Германия", "6B4D1E2A-0000-4000-8000-000000000001");
            germany.configData = fixtures::realityXHTTPLocation().dump();
            locations.push_back(germany);
        }
        Access::setProfiles(*m, std::move(locations));
        Access::setSubscriptionURL(*m, "https://sub.quenvar.net/Token123");
        Access::setInstallationID(*m, "0123456789abcdef0123456789abcdef");
        return m;
    }
    // The resolver blocks while it waits, so its result cannot be had by advancing fake time
    // alone; events are pumped until the model has applied it.
    static void awaitResult(ClientModel& m) {
        ASSERT_TRUE(test::pumpUntil([&] { return !m.checkingBypassNetwork(); }));
    }

    RouteDouble routes_;
};

TEST_F(OrdinaryRouteProbeTest, TheResolvedRolesDecide) {
    // Only an ordinary route asks for confirmation. A restricted route, no route and an unknown
    // failure all count as not working and switch the bypass on. A required update is the
    // exception: it shows its notice and leaves the switch off, though it also arrives as an
    // error.
    const struct {
        const char* name;
        std::optional<NativeRoute::Role> role;
        std::exception_ptr error;
        bool confirmation;
        bool enabled;
        bool updateRequired;
    } rows[] = {
        {"an ordinary route: ask", NativeRoute::Role::ordinary, nullptr, true, false, false},
        {"only a restricted route: on at once", NativeRoute::Role::restricted, nullptr, false, true, false},
        {"no route: on at once", std::nullopt,
         std::make_exception_ptr(NativeRoutingError(NativeRoutingError::Code::noRoute)), false, true, false},
        {"an unknown failure: on at once", std::nullopt, std::make_exception_ptr(std::runtime_error("boom")), false,
         true, false},
        {"the client must be updated: the notice, the switch off", std::nullopt,
         std::make_exception_ptr(NativeRoutingError(NativeRoutingError::Code::updateRequired)), false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->remove("bypassEnabled");
        // Given before the request, so the double answers at once and the time limit plays no
        // part.
        routes_.answer(row.role, row.error);
        const auto m = model();
        m->requestBypassChange(true);
        awaitResult(*m);
        EXPECT_EQ(m->showingWiFiConfirmation(), row.confirmation);
        EXPECT_EQ(m->bypassEnabled(), row.enabled);
        EXPECT_EQ(m->clientUpdateRequired(), row.updateRequired);
        // A finished check stays current just while its confirmation is open; in the other rows
        // nothing is left to confirm.
        EXPECT_EQ(m->isBypassCheckCurrent(), row.confirmation);
    }
    // What the API was asked: this subscription and location, no preferred location, the bypass flag off.
    const std::lock_guard guard(routes_.mutex_);
    // One call for each of the five rows: an error is not answered with a second attempt.
    EXPECT_EQ(routes_.calls, 5);
    EXPECT_EQ(routes_.seen.subscriptionURL, "https://sub.quenvar.net/Token123");
    EXPECT_EQ(routes_.seen.installationID, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(routes_.seen.location, fixtures::realityXHTTPLocation().dump());
    EXPECT_EQ(routes_.seen.preferredLocationID, std::nullopt);
    EXPECT_FALSE(routes_.seen.bypass);
}

TEST_F(OrdinaryRouteProbeTest, ASilentAPIIsCutOffAfterTwelveSeconds) {
    const auto m = model();
    m->requestBypassChange(true);
    // The clock may move only after the call has reached the double; advancing earlier would not
    // show that a hanging call is cut off.
    ASSERT_TRUE(test::pumpUntil([&] {
        const std::lock_guard guard(routes_.mutex_);
        return routes_.calls == 1;
    }));
    // One millisecond short of the limit the check must still be running, which rules out a
    // shorter one.
    timers_.advance(11'999ms);
    test::drainEvents();
    EXPECT_TRUE(m->checkingBypassNetwork());
    timers_.advance(1ms);
    awaitResult(*m);
    // Silence counts like a route that does not work, so the switch goes on without a question.
    EXPECT_TRUE(m->bypassEnabled());
    EXPECT_FALSE(m->showingWiFiConfirmation());
    const std::lock_guard guard(routes_.mutex_);
    // The limit also reaches the call through its stop token; otherwise the thread would go on
    // waiting for an answer.
    EXPECT_TRUE(routes_.stopped);
}

TEST_F(OrdinaryRouteProbeTest, ACancelledCheckStopsTheRouteChildAndChangesNothing) {
    const auto m = model();
    m->requestBypassChange(true);
    // Waits for the call to be under way, so the cancellation meets a blocked resolver and not a
    // check that has yet to start.
    ASSERT_TRUE(test::pumpUntil([&] {
        const std::lock_guard guard(routes_.mutex_);
        return routes_.calls == 1;
    }));
    m->cancelBypassCheck();
    // The stop reaches the resolver on its own time, so the test waits for it and then drains
    // events to let a late result arrive.
    ASSERT_TRUE(test::pumpUntil([&] {
        const std::lock_guard guard(routes_.mutex_);
        return routes_.stopped;
    }));
    test::drainEvents();
    // Unlike a missing route, a cancelled call is no verdict on the route, so it must not switch
    // the bypass on.
    EXPECT_FALSE(m->bypassEnabled());
    EXPECT_FALSE(m->checkingBypassNetwork());
    EXPECT_FALSE(m->showingWiFiConfirmation());
}

// A probe that cannot run counts as a route that does not work; the API is not asked.
TEST_F(OrdinaryRouteProbeTest, AProbeThatCannotRunSwitchesOnAtOnce) {
    const struct {
        const char* name;
        // Runs before the model is built, because it changes the bundle; the other function
        // changes the finished model.
        std::function<void(BundleInfo&)> before;
        std::function<void(ClientModel&)> after;
    } rows[] = {
        {"service routing off", [](BundleInfo& bundle) { bundle.nativeRoutingEnabled = false; }, {}},
        {"no Xray in the bundle",
         [](BundleInfo& bundle) { std::filesystem::remove(bundle.directory / "resources" / "xray"); },
         {}},
        {"the CDN-fronted location",
         {},
         [](ClientModel& m) {
             ServerProfile cdn = location("CDN", "6B4D1E2A-0000-4000-8000-0000000000CD");
             cdn.configData = fixtures::cdnLocation().dump();
             Access::setProfiles(m, {cdn});
         }},
        {"a link that is no URL",
         {},
         [](ClientModel& m) {
             Access::setSubscriptionURL(m, "not a link");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before) {
            row.before(bundle_);
        }
        defaults_->remove("bypassEnabled");
        const auto m = model();
        if (row.after) {
            row.after(*m);
        }
        m->requestBypassChange(true);
        awaitResult(*m);
        EXPECT_TRUE(m->bypassEnabled());
        // The choice was applied exactly once, as after a probe that ran and found no working
        // route.
        EXPECT_EQ(m->bypassChoiceRevision(), 1);
        EXPECT_FALSE(m->showingWiFiConfirmation());
        // The bundle is shared by the rows, so the flag and the file are put back before the next
        // one; otherwise its result could come from the previous row's change.
        bundle_.nativeRoutingEnabled = true;
        std::ofstream(bundle_.directory / "resources" / "xray") << "#!/bin/sh\n";
    }
    const std::lock_guard guard(routes_.mutex_);
    EXPECT_EQ(routes_.calls, 0);
}

// While connected the switch applies through a reconnect; what a failed one leaves depends on where it failed.
class BypassReconnectTest : public test::ModelFixture {
protected:
    // A model that adopted the helper's running tunnel, with one location of its own configuration.
    std::unique_ptr<ClientModel> adopted(bool bypass) {
        // Stored before the model is built, so the model starts with the switch in this position.
        // The helper must already be answering, since the start-up adopts the tunnel it reports.
        defaults_->set("bypassEnabled", bypass);
        auto m = makeModel();
        startUp(*m);
        EXPECT_EQ(m->state(), ConnectionState::connected());
        ServerProfile germany = location("Германия", "6B4D1E2A-0000-4000-8000-000000000001");
        germany.configData = fixtures::realityXHTTPLocation().dump();
        Access::setProfiles(*m, {germany});
        return m;
    }
    // Keeps just the start commands out of what the helper received, so a test can tell a real
    // connection attempt from status requests.
    std::vector<std::string> starts() const {
        std::vector<std::string> sent;
        for (const auto& request : helper_->requests()) {
            if (request.command() == "start") {
                sent.push_back(request.command());
            }
        }
        return sent;
    }
    void awaitSettled(ClientModel& m) {
        ASSERT_TRUE(test::pumpUntil([&] { return !m.isBusy(); }));
        // The model may be done while pool threads are still finishing. Waiting for them and
        // draining once more delivers what they posted before the test looks at the result.
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }

    std::unique_ptr<FakeHelper> helper_;
};

TEST_F(BypassReconnectTest, SwitchingOnWhileConnectedOverTheOwnConfigurationReconnectsAndAFailurePutsItBack) {
    helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(helperAnswer(true, "", true)));
    const auto m = adopted(false);
    m->requestBypassChange(true);
    // No confirmation: the check takes a connection without a service route as one whose route does not work.
    ASSERT_TRUE(test::pumpUntil([&] { return m->bypassChoiceRevision() == 1; }));
    EXPECT_FALSE(m->showingWiFiConfirmation());
    awaitSettled(*m);
    // The protected connect does not take over a running tunnel: the switch goes back, the tunnel stays.
    EXPECT_EQ(m->state(), ConnectionState::connected());
    EXPECT_FALSE(m->bypassEnabled());
    // The stored value goes back together with the switch, or the next start would come up with a
    // bypass that could not be applied.
    EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), false);
    EXPECT_EQ(m->bypassError(), localized("ui.bypassChangeFailed"));
    EXPECT_TRUE(m->diagnostics().ends_with(" Прежний VPN не отключён.")) << m->diagnostics();
    // No start command went out, so the running tunnel was not touched.
    EXPECT_TRUE(starts().empty());
}

// Connected over a service route: an ordinary one is judged by the physical default route and the helper's health
// (a healthy tunnel asks first), a restricted one is taken as not working.
TEST_F(BypassReconnectTest, AServiceRouteIsJudgedByTheDefaultRouteAndTheTunnelsHealth) {
    for (const NativeRoute::Role role : {NativeRoute::Role::ordinary, NativeRoute::Role::restricted}) {
        const bool ordinary = role == NativeRoute::Role::ordinary;
        SCOPED_TRACE(ordinary ? "ordinary" : "restricted");
        // The old helper has to go first, since the new one listens on the same socket path.
        helper_.reset();
        helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(helperAnswer(true, "", true)));
        defaults_->set("bypassEnabled", false);
        ClientModelDependencies made = dependencies();
        // Three look-ups in order: the interface of a route, the list of PPP links and whether a
        // name belongs to a tunnel. Here the default route lies on an ordinary wlan0 and nothing
        // counts as a tunnel, so the outcome depends on the role and the helper.
        made.routeInspection = {[](std::string_view) { return std::optional<std::string>("wlan0"); },
                                [] { return std::vector<std::string>(); },
                                [](std::string_view, const std::vector<std::string>&) {
                                    return false;
                                }};
        const auto m = std::make_unique<ClientModel>(std::move(made));
        startUp(*m);
        ServerProfile germany = location("Германия", "6B4D1E2A-0000-4000-8000-000000000001");
        germany.configData = fixtures::realityXHTTPLocation().dump();
        Access::setProfiles(*m, {germany});
        auto route = std::make_shared<NativeRoute>();
        route->role = role;
        // Gives the adopted connection a service route; without one the check would take it for a
        // connection over its own configuration.
        Access::nativeActiveRoute(*m) = route;
        m->requestBypassChange(true);
        ASSERT_TRUE(test::pumpUntil([&] { return !m->checkingBypassNetwork(); }));
        EXPECT_EQ(m->showingWiFiConfirmation(), ordinary);
        EXPECT_EQ(m->bypassChoiceRevision(), ordinary ? 0 : 1);
        std::size_t health = 0;
        for (const auto& request : helper_->requests()) {
            health += request.command() == "health" ? 1 : 0;
        }
        // An ordinary route costs one health request. A restricted one is decided by its role
        // alone, so the helper is not asked.
        EXPECT_EQ(health, ordinary ? 1u : 0u);
        // The restricted pass has started a reconnect, which must end before the model and its
        // helper are torn down.
        awaitSettled(*m);
    }
}

// Switching off during a protected connection reconnects on the ordinary road. The helper still holds the protected
// session and refuses the start; its status says a tunnel runs, so the model stays connected with the status
// uncertain and the switch off, and the next connect is refused until a probe settles it.
TEST_F(BypassReconnectTest, SwitchingOffWhileProtectedLeavesTheTunnelUncertainAndTheSwitchOff) {
    const std::string refusal = "Остановка предыдущего соединения не подтверждена. Повторите отключение.";
    // Only a start is refused, and even that answer reports a running tunnel. Status requests
    // succeed, so the model learns that something is connected but not which connection it is.
    helper_ = std::make_unique<FakeHelper>(socketPath(), [refusal](test::FakeHelperConnection& connection) {
        if (connection.request().command() == "start") {
            connection.reply(helperAnswer(false, refusal, true));
        } else {
            connection.reply(helperAnswer(true, "", true));
        }
    });
    const auto m = adopted(true);
    m->setBypassEnabled(false);
    // The reconnect begins inside the call, so the state has changed before any events run.
    EXPECT_EQ(m->state(), ConnectionState::connecting());
    awaitSettled(*m);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(m->state(), ConnectionState::connected());
    EXPECT_TRUE(m->helperStatusUncertain());
    // The switch stays off although the reconnect failed. The start did go out, so the model
    // cannot claim that the old protected connection is untouched, as it does in the next test.
    EXPECT_FALSE(m->bypassEnabled());
    EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), false);
    EXPECT_EQ(m->bypassError(), std::nullopt);
    // A tunnel is running, but after the refused start it cannot be tied to a location, so none is
    // named.
    EXPECT_EQ(m->connectedProfile(), std::nullopt);
    EXPECT_TRUE(Access::timerRunning(*m));

    // The count of starts below stays at one: with an uncertain status this attempt ends before a
    // command reaches the helper.
    m->connect();
    awaitSettled(*m);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(m->state(), ConnectionState::connected());
}

// The same with the protected attempt still retained: its release is not confirmed, so no start goes out, the switch
// goes back on with the failure shown and the tunnel stays.
TEST_F(BypassReconnectTest, SwitchingOffWithAnUnreleasedProtectedAttemptPutsTheSwitchBack) {
    helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(helperAnswer(true, "", true)));
    const auto m = adopted(true);
    // Holds a protected attempt that does not confirm its release for as long as this object
    // lives.
    test::RetainedAttempt retained;
    m->setBypassEnabled(false);
    EXPECT_EQ(m->state(), ConnectionState::connecting());
    awaitSettled(*m);
    // The release comes before the start. Since it was not confirmed, the helper was not asked to
    // start anything, and so the old position can be restored.
    EXPECT_TRUE(starts().empty());
    // The attempt has been told to cancel at least once; the model may repeat it, so no exact
    // number is expected.
    EXPECT_GE(retained.attempt->cancels.load(), 1);
    EXPECT_EQ(m->state(), ConnectionState::connected());
    EXPECT_TRUE(m->bypassEnabled());
    EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), true);
    EXPECT_EQ(m->bypassError(), localized("ui.bypassChangeFailed"));
    EXPECT_EQ(m->diagnostics(), "Остановка защищённого соединения не подтверждена. Прежний VPN не отключён.");
}

// The look at the route of a running ordinary connection: the default route's interface before and after the helper's
// health answer, and that answer.
TEST(ActiveOrdinaryRouteTest, OnlyTheSamePhysicalRouteWithAHealthyTunnelWorks) {
    struct Row {
        const char* name;
        std::vector<std::optional<std::string>> routes; // the answers of the two look-ups
        std::optional<HelperResponse> health;           // none: no helper
        bool works;
    };
    // All conditions must hold together: the same interface before and after, one that is neither
    // loopback nor tunnel, and a helper that accepts the request and reports a running tunnel. In
    // the wlan0 and eth0 row both links are physical and the tunnel is healthy, yet the change in
    // between makes the answer useless. ppp0 passes because it is on the list of ordinary PPP
    // links; ppp1 is not on it.
    const Row rows[] = {
        {"same Wi-Fi, healthy tunnel", {"wlan0", "wlan0"}, helperAnswer(true, "", true), true},
        {"an ordinary PPP link", {"ppp0", "ppp0"}, helperAnswer(true, "", true), true},
        {"the tunnel not running", {"wlan0", "wlan0"}, helperAnswer(true, "", false), false},
        {"a refused health request", {"wlan0", "wlan0"}, helperAnswer(false, "Нет сеанса.", true), false},
        {"no helper", {"wlan0", "wlan0"}, std::nullopt, false},
        {"no default route", {std::nullopt, "wlan0"}, helperAnswer(true, "", true), false},
        {"the route gone after the answer", {"wlan0", std::nullopt}, helperAnswer(true, "", true), false},
        {"another link after the answer", {"wlan0", "eth0"}, helperAnswer(true, "", true), false},
        {"the loopback", {"lo", "lo"}, helperAnswer(true, "", true), false},
        {"a loopback alias", {"lo0", "lo0"}, helperAnswer(true, "", true), false},
        {"a tunnel", {"wg0", "wg0"}, helperAnswer(true, "", true), false},
        {"another VPN's PPP link", {"ppp1", "ppp1"}, helperAnswer(true, "", true), false},
        {"a tunnel after the answer", {"wlan0", "wg0"}, helperAnswer(true, "", true), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDirectory directory;
        std::optional<FakeHelper> helper;
        // Without a health answer no helper is created, so nothing listens on the socket path and
        // the request itself fails.
        if (row.health) {
            helper.emplace(directory.path("helper.sock"), FakeHelper::answering(*row.health));
        }
        // Held through a shared pointer so that copies of the look-up function go on counting
        // together.
        auto lookups = std::make_shared<std::size_t>(0);
        RouteInspection routes{
            [lookups, answers = row.routes](std::string_view destination) -> std::optional<std::string> {
                EXPECT_EQ(destination, "default");
                // The first look-up gets the first answer and the second the other. The limit
                // makes a further one repeat the last answer instead of throwing out of at().
                return answers.at(std::min<std::size_t>((*lookups)++, answers.size() - 1));
            },
            [] { return std::vector<std::string>{"ppp0"}; },
            [](std::string_view name, const std::vector<std::string>& ppp) {
                // Knows only the tunnels, so lo and lo0 are not caught here; the function under
                // test has to refuse the loopback itself.
                return name.starts_with("wg") ||
                       (name.starts_with("ppp") && std::find(ppp.begin(), ppp.end(), name) == ppp.end());
            },
        };
        const HelperSocketClient client(directory.path("helper.sock"));
        EXPECT_EQ(ClientModel::activeOrdinaryRouteWorks(routes, client), row.works);
        if (helper) {
            // Holds for the rows without a first route as well: the helper is asked exactly once
            // whatever the look-ups say.
            ASSERT_EQ(helper->requests().size(), 1u);
            EXPECT_EQ(helper->requests()[0].command(), "health");
        }
    }
    // Without the system's look-ups there is no route.
    test::TempDirectory directory;
    FakeHelper helper(directory.path("helper.sock"), FakeHelper::answering(helperAnswer(true, "", true)));
    // The inspection has no functions set while the helper reports a healthy tunnel, so the
    // refusal comes from the missing look-ups, and calling an empty function would throw instead.
    EXPECT_FALSE(ClientModel::activeOrdinaryRouteWorks(RouteInspection{}, HelperSocketClient(helper.socketPath())));
}

} // namespace
} // namespace quenvar
