// The allow-list bypass switch: the check before switching on, its confirmation, what voids a finished check, the
// refusals, and the look at an ordinary service route while connected.
#include "tests/unit/app/ModelFixture.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::helperAnswer;
using test::location;
using Access = ClientModelTestAccess;

constexpr std::string_view germany = "6B4D1E2A-0000-4000-8000-000000000001";
constexpr std::string_view netherlands = "6B4D1E2A-0000-4000-8000-000000000002";

// What the injected check answers, after how long on the model's timers, and how often it ran.
struct CheckPlan {
    bool answer = true;
    std::chrono::milliseconds delay = 1s;
    int runs = 0;
};

QCoro::Task<bool> plannedCheck(ModelTimers* timers, std::shared_ptr<CheckPlan> plan, std::stop_token stop) {
    ++plan->runs;
    co_await sleepFor(*timers, plan->delay, stop);
    co_return plan->answer;
}

class ClientModelBypassTest : public test::ModelFixture {
protected:
    // A model with two locations, a subscription and the planned check.
    std::unique_ptr<ClientModel> model(std::vector<std::string> arguments = {"QuenvarVPN"}, bool preview = false) {
        ClientModel::OrdinaryRouteCheck check;
        if (!preview) {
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
        m.requestBypassChange(true);
        test::drainEvents();
        timers_.advance(plan_->delay);
        test::drainEvents();
    }

    std::shared_ptr<CheckPlan> plan_ = std::make_shared<CheckPlan>();
};

TEST_F(ClientModelBypassTest, AWorkingRouteAsksFirstAndAnotherSwitchesOnAtOnce) {
    for (const bool works : {true, false}) {
        SCOPED_TRACE(works ? "the ordinary route works" : "it does not");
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
        EXPECT_EQ(m->showingWiFiConfirmation(), works);
        EXPECT_EQ(m->bypassEnabled(), !works);
        EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), works ? std::nullopt : std::optional(true));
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
        EXPECT_FALSE(m->isBypassCheckCurrent());
        // Switching off applies at once, without a check.
        m->requestBypassChange(false);
        EXPECT_FALSE(m->bypassEnabled());
        EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), false);
        EXPECT_EQ(m->bypassChoiceRevision(), 2);
        EXPECT_EQ(plan_->runs, 1);
        plan_->runs = 0;
    }
}

TEST_F(ClientModelBypassTest, SwitchingOnClearsAShownBypassError) {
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
            plan_->answer = true;
            const auto m = model();
            switchOnAndWait(*m);
            ASSERT_TRUE(m->showingWiFiConfirmation());
            row.change(*m);
            m->enableBypassAnyway();
            EXPECT_FALSE(m->showingWiFiConfirmation());
            EXPECT_FALSE(m->bypassEnabled());
            EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
        }
    }
}

TEST_F(ClientModelBypassTest, SelectingAnotherLocationCancelsTheRunningCheck) {
    plan_->answer = false;
    const auto m = model();
    m->requestBypassChange(true);
    test::drainEvents();
    m->selectProfile(m->profiles()[1]);
    EXPECT_FALSE(m->checkingBypassNetwork());
    EXPECT_FALSE(Access::bypassCheckRunning(*m));
    timers_.advance(plan_->delay);
    test::drainEvents();
    EXPECT_FALSE(m->bypassEnabled());
    EXPECT_FALSE(m->showingWiFiConfirmation());
}

TEST_F(ClientModelBypassTest, RefusalsAreSilentAndRunNoCheck) {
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
        const std::string diagnostics = m->diagnostics();
        for (const bool enabled : {true, false}) {
            Access::setBypassEnabled(*m, !enabled);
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
        const auto m = model({"QuenvarVPN", "--render-preview", "--preview-ordinary-route-working"}, true);
        m->requestBypassChange(true);
        test::drainEvents();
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
        m->requestBypassChange(true);
        test::drainEvents();
        EXPECT_TRUE(m->bypassEnabled());
        EXPECT_FALSE(m->showingWiFiConfirmation());
    }
    EXPECT_FALSE(defaults_->value("bypassEnabled").has_value());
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
        if (row.health) {
            helper.emplace(directory.path("helper.sock"), FakeHelper::answering(*row.health));
        }
        auto lookups = std::make_shared<std::size_t>(0);
        RouteInspection routes{
            [lookups, answers = row.routes](std::string_view destination) -> std::optional<std::string> {
                EXPECT_EQ(destination, "default");
                return answers.at(std::min<std::size_t>((*lookups)++, answers.size() - 1));
            },
            [] { return std::vector<std::string>{"ppp0"}; },
            [](std::string_view name, const std::vector<std::string>& ppp) {
                return name.starts_with("wg") ||
                       (name.starts_with("ppp") && std::find(ppp.begin(), ppp.end(), name) == ppp.end());
            },
        };
        const HelperSocketClient client(directory.path("helper.sock"));
        EXPECT_EQ(ClientModel::activeOrdinaryRouteWorks(routes, client), row.works);
        if (helper) {
            ASSERT_EQ(helper->requests().size(), 1u);
            EXPECT_EQ(helper->requests()[0].command(), "health");
        }
    }
    // Without the system's look-ups there is no route.
    test::TempDirectory directory;
    FakeHelper helper(directory.path("helper.sock"), FakeHelper::answering(helperAnswer(true, "", true)));
    EXPECT_FALSE(ClientModel::activeOrdinaryRouteWorks(RouteInspection{}, HelperSocketClient(helper.socketPath())));
}

} // namespace
} // namespace quenvar
