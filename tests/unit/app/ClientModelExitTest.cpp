// The stop before exit and update against a scripted helper, and the update hooks of the shared updater.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/AppUpdater.h"
#include "tests/unit/app/ModelFixture.h"

#include <fstream>
#include <qcoro/qcorotask.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::helperAnswer;
using test::ModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;

// The refusal given while another operation runs. The update hook must pass it on unchanged.
constexpr std::string_view busyText = "Дождитесь завершения текущей операции и повторите установку.";
// Returned by the update hook once its model is gone. The text is also its own localization key,
// as the last test shows with a replaced lookup.
constexpr std::string_view goneText = "Установка обновления сейчас недоступна. Откройте приложение заново.";
constexpr std::string_view link = "https://sub.example/u/abc";

// How an awaited action ended, in one comparable line.
QCoro::Task<std::string> outcomeOf(std::function<QCoro::Task<void>()> action) {
    try {
        co_await action();
    } catch (const ClientError& error) {
        co_return "message: " + std::string(error.what());
    } catch (const NativeRoutingError& error) {
        co_return "routing: " + std::string(rawValue(error.code()));
    } catch (const HelperSocketConnectionFailure& error) {
        // The system error number is kept, so rows can tell a missing socket (2) from one that
        // nobody serves (111).
        co_return "socket errno=" + std::to_string(error.code());
    } catch (...) {
        co_return "another error";
    }
    co_return "done";
}

class ClientModelExitTest : public ModelFixture {
protected:
    std::vector<std::string> commands() const {
        std::vector<std::string> sent;
        // Some rows run without a helper; for them the list is empty.
        if (helper_) {
            for (const auto& request : helper_->requests()) {
                sent.push_back(request.command());
            }
        }
        return sent;
    }
    // The helper answers status with a running tunnel and stop with `stop`.
    void startHelper(HelperResponse stop = helperAnswer(true, "Xray TUN отключён.")) {
        // Frees the socket path before the next helper is built on it, since a plain assignment
        // would construct the new one first.
        helper_.reset();
        helper_ = std::make_unique<FakeHelper>(socketPath(), [stop](FakeHelperConnection& connection) {
            connection.reply(connection.request().command() == "stop" ? stop
                                                                      : helperAnswer(true, "Xray TUN запущен.", true));
        });
    }
    // A model that adopted the helper's tunnel at start-up, with a subscription link and a connected location.
    std::unique_ptr<ClientModel> connectedModel(HelperResponse stop = helperAnswer(true, "Xray TUN отключён.")) {
        startHelper(std::move(stop));
        auto model = makeModel();
        startUp(*model);
        EXPECT_EQ(model->state(), ConnectionState::connected());
        Access::setSubscriptionURL(*model, std::string(link));
        model->setConnectedProfile(germany_);
        Access::connectedSelectionID(*model) = germany_.id;
        // A value other than zero, so that the later check for 0 proves a reset.
        Access::setElapsed(*model, 12);
        return model;
    }
    static std::string exit(ClientModel& model, bool forUpdate) {
        // Blocks in an event loop until the preparation ends. It suits cases that need no advance
        // of the fake timers; the test with slow tasks starts the preparation in the background
        // instead.
        return QCoro::waitFor(outcomeOf([&model, forUpdate] { return model.prepareForExit(forUpdate); }));
    }
    // What a confirmed stop leaves behind.
    void expectStopped(ClientModel& model, std::int64_t revisionBefore) {
        EXPECT_EQ(model.state(), ConnectionState::disconnected());
        EXPECT_FALSE(model.helperStatusUncertain());
        EXPECT_EQ(model.elapsed(), 0);
        EXPECT_EQ(Access::connectedAt(model), std::nullopt);
        EXPECT_FALSE(Access::timerRunning(model));
        EXPECT_EQ(model.connectedProfile(), std::nullopt);
        // Unlike an ordinary disconnect, which remembers the last connected location, the stop
        // before an exit clears the selection too.
        EXPECT_EQ(Access::connectedSelectionID(model), std::nullopt);
        EXPECT_EQ(model.connectionRevision(), revisionBefore + 1);
        EXPECT_EQ(Access::preparedExitRevision(model), model.connectionRevision());
        EXPECT_FALSE(Access::preparingForExit(model));
        EXPECT_TRUE(model.isReadyToExit());
    }
    // What a failed preparation keeps.
    void expectKept(ClientModel& model) {
        EXPECT_EQ(model.state(), ConnectionState::connected());
        EXPECT_TRUE(model.helperStatusUncertain());
        EXPECT_EQ(model.connectedProfile(), germany_);
        EXPECT_TRUE(Access::connectedAt(model).has_value());
        EXPECT_EQ(Access::preparedExitRevision(model), std::nullopt);
        EXPECT_FALSE(Access::preparingForExit(model)) << "a retry is not refused as busy";
        EXPECT_FALSE(model.isReadyToExit());
        EXPECT_FALSE(defaults_->value("reconnectAfterUpdate").has_value());
    }

    const ServerProfile germany_ = test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D");
    std::unique_ptr<FakeHelper> helper_;
};

// With nothing installed, no doubt and no socket file, the exit succeeds without a request. Any
// one of these signs is enough for the model to try the helper, and then a failed connection fails
// the exit.
TEST_F(ClientModelExitTest, TheHelperIsAskedToStopUnlessNothingCanRun) {
    struct Row {
        const char* name;
        bool installed;
        bool uncertain;
        bool socketFile; // a file at the socket's path that no helper serves
        bool helper;     // a helper serving the socket
        std::string outcome;
        std::vector<std::string> sent;
    };
    // Error 111 is a refused connection on Linux, where something exists at the path but nobody
    // listens; error 2 means that the path is missing.
    const Row rows[] = {
        {"nothing installed, nothing there", false, false, false, false, "done", {}},
        {"a helper serving the socket unannounced", false, false, false, true, "done", {"stop"}},
        {"a stale socket file", false, false, true, false, "socket errno=111", {}},
        {"installed, but no socket", true, false, false, false, "socket errno=2", {}},
        {"status uncertain, no socket", false, true, false, false, "socket errno=2", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        helper_.reset();
        // Clears the plain file that the stale-socket row leaves behind, which would change the
        // result of the rows after it.
        std::filesystem::remove(socketPath());
        if (row.helper) {
            startHelper();
        }
        if (row.socketFile) {
            std::ofstream(socketPath()) << "";
        }
        const auto model = makeModel();
        Access::setHelperInstalled(*model, row.installed);
        if (row.uncertain) {
            model->markHelperStatusUncertain();
        }
        // Read after the row's preparation, so the rise checked later belongs to the exit alone.
        const std::int64_t revision = model->connectionRevision();
        EXPECT_EQ(exit(*model, true), row.outcome);
        EXPECT_EQ(commands(), row.sent);
        if (row.outcome == "done") {
            expectStopped(*model, revision);
        } else {
            // The error of the failed request passes on; nothing counts as stopped.
            EXPECT_TRUE(model->helperStatusUncertain());
            EXPECT_EQ(Access::preparedExitRevision(*model), std::nullopt);
            EXPECT_FALSE(Access::preparingForExit(*model));
        }
        EXPECT_FALSE(defaults_->value("reconnectAfterUpdate").has_value()) << "nothing was connected";
    }
}

// In every row the stop is sent and confirmed; what differs is the stored wish to reconnect. It is
// kept for an update of a certain connection that has a link and neither an account block nor a
// revoked subscription.
TEST_F(ClientModelExitTest, TheReconnectAfterAnUpdateIsRememberedOnlyForAWorkingConnection) {
    struct Row {
        const char* name;
        bool forUpdate;
        std::function<void(ClientModel&)> prepare;
        bool remembered;
    };
    const Row rows[] = {
        {"an update while connected", true, [](ClientModel&) {}, true},
        {"a quit while connected", false, [](ClientModel&) {}, false},
        {"an update while the status is uncertain", true, [](ClientModel& m) { m.markHelperStatusUncertain(); }, false},
        {"an update without a subscription link", true, [](ClientModel& m) { Access::setSubscriptionURL(m, ""); },
         false},
        {"an update with an account block held", true,
         [](ClientModel& m) { Access::accountBlockedMessage(m) = "Подписка приостановлена."; }, false},
        {"an update with the subscription revoked", true,
         [this](ClientModel& m) { defaults_->set("revokedSubscriptionContext", m.subscriptionContext()); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Stored values outlive a row. A reconnect flag or a revoked context left from one row
        // would decide the next.
        defaults_->remove("reconnectAfterUpdate");
        defaults_->remove("revokedSubscriptionContext");
        const auto model = connectedModel();
        row.prepare(*model);
        const std::int64_t revision = model->connectionRevision();
        EXPECT_EQ(exit(*model, row.forUpdate), "done");
        EXPECT_THAT(commands(), ElementsAre("status", "stop")) << "the stop happens either way";
        expectStopped(*model, revision);
        // Where nothing is to be remembered the key must be absent; a stored false would not
        // match.
        EXPECT_EQ(defaults_->get<bool>("reconnectAfterUpdate"), row.remembered ? std::optional(true) : std::nullopt);
    }
}

TEST_F(ClientModelExitTest, AStopOrReleaseNotConfirmedKeepsTheConnection) {
    struct Row {
        const char* name;
        HelperResponse stop;
        bool retainedAttempt;
        std::string outcome;
        std::vector<std::string> sent;
    };
    // In the first row the helper reports success but still a running tunnel, which does not count
    // as stopped. In the last the stop answer is never used: the unreleased session ends the
    // preparation before the helper is asked, so the status from start-up stands alone.
    const Row rows[] = {
        {"the helper still runs the tunnel",
         helperAnswer(true, "", true),
         false,
         "routing: unavailable",
         {"status", "stop"}},
        {"the helper refuses the stop",
         helperAnswer(false, "Остановка VPN ещё выполняется. Повторите отключение.", true),
         false,
         "message: Остановка VPN ещё выполняется. Повторите отключение.",
         {"status", "stop"}},
        {"the protected session is not released", helperAnswer(true), true, "routing: unavailable", {"status"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto model = connectedModel(row.stop);
        // Created after the model has connected and destroyed at the end of the row, so the
        // retained attempt cannot affect the next one.
        std::optional<test::RetainedAttempt> retained;
        if (row.retainedAttempt) {
            retained.emplace();
        }
        EXPECT_EQ(exit(*model, true), row.outcome);
        EXPECT_EQ(commands(), row.sent);
        expectKept(*model);
    }
}

// Each row sets one sign of a running operation, and the exit must be refused before it touches
// anything: the settings stay open, the permit stays valid, and the state and revision stand.
TEST_F(ClientModelExitTest, ARefusalWhileAnotherOperationRunsChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(ClientModel&)> prepare;
    };
    const Row rows[] = {
        {"an exit preparation runs",
         [](ClientModel& m) {
             Access::setPreparingForExit(m, true);
         }},
        {"connecting",
         [](ClientModel& m) {
             m.setState(ConnectionState::connecting());
         }},
        {"disconnecting",
         [](ClientModel& m) {
             m.setState(ConnectionState::disconnecting());
         }},
        {"starting up",
         [](ClientModel& m) {
             Access::isStarting(m) = true;
         }},
        {"installing the helper",
         [](ClientModel& m) {
             Access::isInstallingHelper(m) = true;
         }},
        {"removing the subscription",
         [](ClientModel& m) {
             Access::isRemovingSubscription(m) = true;
         }},
        {"refreshing the subscription",
         [](ClientModel& m) {
             Access::isRefreshing(m) = true;
         }},
        {"testing latency",
         [](ClientModel& m) {
             Access::isTestingLatency(m) = true;
         }},
    };
    startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto model = makeModel();
        // Gives the exit a reason to contact the helper, so the empty command list at the end is
        // the refusal's doing.
        Access::setHelperInstalled(*model, true);
        model->setShowingSettings(true);
        const auto permit = std::make_shared<NativeOperationPermit>();
        Access::nativeSwitchPermit(*model) = permit;
        row.prepare(*model);
        const ConnectionState state = model->state();
        const std::int64_t revision = model->connectionRevision();
        EXPECT_EQ(exit(*model, true), "message: " + std::string(busyText));
        EXPECT_EQ(model->connectionRevision(), revision);
        EXPECT_EQ(model->state(), state);
        EXPECT_TRUE(model->showingSettings());
        EXPECT_FALSE(permit->cancelled());
        EXPECT_EQ(Access::preparedExitRevision(*model), std::nullopt);
    }
    EXPECT_THAT(commands(), IsEmpty());
}

// Four tasks end slowly in fake time while an exit is prepared. The stop must be sent after the
// last of them has ended, whichever kind it is.
TEST_F(ClientModelExitTest, EverythingInFlightIsCancelledAndEndsBeforeTheStop) {
    const auto model = connectedModel();
    model->setShowingSettings(true);
    Access::pendingLocationSwitch(*model) = true;
    Access::wakeRecoveryRequested(*model) = true;
    const auto permit = std::make_shared<NativeOperationPermit>();
    Access::nativeSwitchPermit(*model) = permit;
    // Each task, once asked to stop, takes a while to wind down; the route check takes longest.
    std::vector<std::string> ended;
    const auto task = [&](std::string name, std::chrono::milliseconds windDown) {
        // The name and the delay are copied because the outer call's parameters are gone while the
        // task runs. It polls every 0.1 s and then winds down, so a delay of 1 s ends at about 1.1
        // s after the request, 2 s at 2.1 and 3 s at 3.1.
        return ModelTask::start([&, name, windDown](std::stop_token stop) -> QCoro::Task<> {
            while (!stop.stop_requested()) {
                co_await sleepFor(timers_, 100ms, {});
            }
            co_await sleepFor(timers_, windDown, {});
            ended.push_back(name);
        });
    };
    Access::nativeConnectTask(*model) = task("connect", 1s);
    Access::nativeRecoveryTask(*model) = task("route check", 3s);
    Access::wakeRecovery(*model) = task("wake check", 2s);
    Access::accountTask(*model) = task("account", 1s);
    test::drainEvents();

    const std::int64_t revision = model->connectionRevision();
    std::optional<std::string> outcome;
    // Started in the background, because the tasks end when the test advances the timers; a
    // blocking wait here would never return.
    ModelTask::start([&](std::stop_token) -> QCoro::Task<> {
        outcome = co_await outcomeOf([&] { return model->prepareForExit(false); });
    });
    ASSERT_TRUE(test::pumpUntil([&] { return Access::preparingForExit(*model); }));
    EXPECT_FALSE(model->showingSettings());
    EXPECT_FALSE(Access::pendingLocationSwitch(*model));
    EXPECT_FALSE(Access::wakeRecoveryRequested(*model));
    EXPECT_TRUE(permit->cancelled());
    EXPECT_EQ(Access::nativeSwitchPermit(*model), nullptr);
    EXPECT_EQ(model->connectionRevision(), revision + 1) << "whatever is still in flight drops its result";
    EXPECT_TRUE(model->isBusy());

    // The tick still probes meanwhile; only the stop waits.
    const auto stops = [&] {
        const std::vector<std::string> sent = commands();
        return std::count(sent.begin(), sent.end(), "stop");
    };
    // At 2 s the two tasks with a delay of 1 s are over, while the wake check (2.1 s) and the
    // route check (3.1 s) still hold back the stop. The next 2 s cover both.
    timers_.advance(2s);
    EXPECT_THAT(ended, ElementsAre("connect", "account"));
    EXPECT_EQ(stops(), 0) << "the route check and the wake check have not ended yet";
    timers_.advance(2s);
    ASSERT_TRUE(test::pumpUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "done");
    EXPECT_THAT(ended, ElementsAre("connect", "account", "wake check", "route check"));
    EXPECT_EQ(stops(), 1);
    // The revision raised at the beginning is the only rise; the stop itself adds none.
    expectStopped(*model, revision);
}

// Connected and with a link, so an ordinary model would stop the tunnel and store the reconnect.
// The preview reports success and leaves both alone.
TEST_F(ClientModelExitTest, APreviewPreparesNothing) {
    startHelper();
    const auto preview = makeModel({"QuenvarVPN"}, {}, true);
    preview->setState(ConnectionState::connected());
    Access::setSubscriptionURL(*preview, std::string(link));
    EXPECT_EQ(exit(*preview, true), "done");
    EXPECT_EQ(preview->state(), ConnectionState::connected());
    EXPECT_FALSE(defaults_->value("reconnectAfterUpdate").has_value());
    EXPECT_THAT(commands(), IsEmpty());
}

TEST_F(ClientModelExitTest, TheUpdateHooksReachTheModelOnlyWhileItLives) {
    // One updater for the whole process, so its hooks stay installed after the model that set them
    // is destroyed.
    AppUpdater& updater = AppUpdater::shared();
    auto model = connectedModel();
    EXPECT_TRUE(updater.started()) << "the start-up installs the hooks and starts the updater";
    model->setShowingSettings(true);
    updater.dismissSettings();
    EXPECT_FALSE(model->showingSettings());

    EXPECT_EQ(QCoro::waitFor(outcomeOf(updater.prepareToInstall)), "done");
    EXPECT_THAT(commands(), ElementsAre("status", "stop"));
    EXPECT_EQ(defaults_->get<bool>("reconnectAfterUpdate"), true) << "the hook prepares for an update";
    // A refusal of the model passes through the hook.
    Access::isRefreshing(*model) = true;
    EXPECT_EQ(QCoro::waitFor(outcomeOf(updater.prepareToInstall)), "message: " + std::string(busyText));

    // From here the hooks have no model to reach: dismissing the settings does nothing, and
    // preparing an install fails with a message instead of using a destroyed object.
    model.reset();
    EXPECT_NO_THROW(updater.dismissSettings());
    EXPECT_EQ(QCoro::waitFor(outcomeOf(updater.prepareToInstall)), "message: " + std::string(goneText));
    // The replaced lookup puts brackets around its key, which shows that the text is translated
    // when the hook runs and not when it was installed.
    setLocalizedLookup([](std::string_view key) { return "[" + std::string(key) + "]"; });
    EXPECT_EQ(QCoro::waitFor(outcomeOf(updater.prepareToInstall)), "message: [" + std::string(goneText) + "]");
    // The lookup applies beyond this test, so it is put back before the test ends.
    setLocalizedLookup({});
    EXPECT_THAT(commands(), ElementsAre("status", "stop"));
}

} // namespace
} // namespace quenvar
