// The model's helper installation: the settings' action and its refusals, the forced installation's outcome and
// the adoption of a tunnel the helper already runs.
#include "QuenvarCore/base/ClientError.h"
#include "tests/unit/app/ModelFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::helperAnswer;
using test::ModelFixture;
using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;

constexpr std::string_view installedText = "Системный компонент установлен. Следующие подключения не потребуют пароль.";
constexpr std::string_view uncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";

// The installer double captures the fixture, so a model made here must not outlive it; the tests
// keep theirs as locals. failure_ and helperAfter_ are plain members that the installer reads, so
// they are set while no installation runs.
class ClientModelInstallationTest : public ModelFixture {
protected:
    // A model whose gate runs the installer double: it counts, fails when told to, and leaves a helper behind that
    // answers with `helperAfter` (none: no helper).
    std::unique_ptr<ClientModel> model(bool preview = false) {
        ClientModelDependencies deps = dependencies();
        deps.helperInstallation =
            std::make_shared<HelperInstallationGate>(defaults_, helperInstallationRevision(bundle_), [this] {
                // Counted before the failure check, so a failed attempt counts too: one failure
                // followed by one success gives 2.
                ++installs_;
                if (failure_) {
                    throw ClientError::message(*failure_);
                }
                if (helperAfter_) {
                    // The new double is built before the old one is destroyed, and both would use
                    // the same socket path, so helper_ has to be empty when an installation
                    // succeeds.
                    helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(*helperAfter_));
                }
            });
        return std::make_unique<ClientModel>(std::move(deps), preview);
    }

    static void awaitInstallation(ClientModel& model) {
        // The flag falls first, then the pool finishes, then the queued events are delivered, so
        // work that follows the installation gets its turn as well. A timeout here ends this
        // function but not the calling test.
        ASSERT_TRUE(test::pumpUntil([&] { return !model.isInstallingHelper(); }));
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }

    std::atomic<int> installs_{0};
    std::optional<std::string> failure_;
    std::optional<HelperResponse> helperAfter_ = helperAnswer(true);
    std::unique_ptr<FakeHelper> helper_;
};

TEST_F(ClientModelInstallationTest, TheSettingsActionIsRefusedWhileSomethingElseOwnsTheHelper) {
    struct Row {
        const char* name;
        std::function<void(ClientModel&)> prepare;
        bool preview;
        bool starts;
    };
    const Row rows[] = {
        {"idle", [](ClientModel&) {}, false, true},
        {"a preview", [](ClientModel&) {}, true, false},
        {"already installing", [](ClientModel& m) { Access::isInstallingHelper(m) = true; }, false, false},
        {"connecting", [](ClientModel& m) { m.setState(ConnectionState::connecting()); }, false, false},
        {"preparing to exit", [](ClientModel& m) { Access::setPreparingForExit(m, true); }, false, false},
        {"connected to an answering helper", [](ClientModel& m) { m.setState(ConnectionState::connected()); }, false,
         false},
        {"connected while the helper's status is uncertain",
         [](ClientModel& m) {
             // Being connected refuses the action in the row above; the uncertain status is the
             // one difference between the two rows, and it turns the refusal into a start.
             m.setState(ConnectionState::connected());
             m.markHelperStatusUncertain();
         },
         false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        installs_ = 0;
        const auto subject = model(row.preview);
        row.prepare(*subject);
        // Taken after prepare, so a message left by changing the state is not mistaken for one
        // from the refusal.
        const std::string before = subject->diagnostics();
        subject->requestHelperInstallation();
        if (row.starts) {
            EXPECT_TRUE(subject->isInstallingHelper());
            EXPECT_FALSE(subject->helperInstallationFailed());
            EXPECT_EQ(subject->diagnostics(), "Устанавливаю системный компонент…");
            awaitInstallation(*subject);
            EXPECT_EQ(installs_, 1);
        } else {
            // A refusal gives nothing to wait for, so the pool and the event queue are emptied
            // first; an installation started by mistake would then show in the count.
            QThreadPool::globalInstance()->waitForDone(10'000);
            test::drainEvents();
            EXPECT_EQ(installs_, 0);
            EXPECT_EQ(subject->diagnostics(), before) << "refused without a message";
        }
        helper_.reset();
    }
}

TEST_F(ClientModelInstallationTest, AFailureIsShownAndRecordedButDoesNotStopTheNextExplicitInstall) {
    failure_ = "Установка системного компонента отменена.";
    const auto subject = model();
    subject->requestHelperInstallation();
    awaitInstallation(*subject);
    EXPECT_FALSE(subject->isInstallingHelper());
    EXPECT_TRUE(subject->helperInstallationFailed());
    EXPECT_FALSE(subject->helperInstalled());
    EXPECT_EQ(subject->diagnostics(), *failure_);
    // The gate's record holds the failure text itself. It does not block the explicit request
    // below, whose success removes the key, so the same read then gives nullopt.
    EXPECT_EQ(defaults_->get<std::string>(HelperInstallationGate::key), *failure_);

    failure_.reset();
    subject->requestHelperInstallation();
    awaitInstallation(*subject);
    EXPECT_EQ(installs_, 2);
    EXPECT_FALSE(subject->helperInstallationFailed());
    EXPECT_TRUE(subject->helperInstalled());
    EXPECT_EQ(defaults_->get<std::string>(HelperInstallationGate::key), std::nullopt);
}

TEST_F(ClientModelInstallationTest, AfterInstallingARunningTunnelIsAdoptedWithItsEarlierStart) {
    helperAfter_ = helperAnswer(true, "", true);
    const auto subject = model();
    subject->setState(ConnectionState::connected());
    // Without this a connected model would refuse the request, as the first test's table shows.
    subject->markHelperStatusUncertain();
    const Clock::WallTime earlier = clock_.wallNow() - 600s;
    Access::connectedAt(*subject) = earlier;
    subject->requestHelperInstallation();
    awaitInstallation(*subject);
    // Adoption reports through its own message, which may come after the installation flag has
    // fallen, so it is awaited separately. By then it has replaced the installation text, which is
    // therefore looked for in the log.
    ASSERT_TRUE(test::pumpUntil([&] { return subject->diagnostics() == "Xray TUN уже работает."; }));
    EXPECT_EQ(subject->state(), ConnectionState::connected());
    EXPECT_FALSE(subject->helperStatusUncertain());
    EXPECT_TRUE(subject->helperInstalled());
    EXPECT_EQ(Access::connectedAt(*subject), earlier);
    EXPECT_TRUE(Access::timerRunning(*subject));
    EXPECT_THAT(subject->logEntries(), ::testing::Contains(::testing::HasSubstr(std::string(installedText))));
}

TEST_F(ClientModelInstallationTest, AdoptionHandsAQuietOrStoppedHelperToTheLinkWatchOnlyWhileConnected) {
    struct Row {
        const char* name;
        std::optional<HelperResponse> helper; // none: nothing answers
        bool connected;
        Phase phase;
        bool uncertain;
    };
    // Silence keeps a connected model connected but uncertain; an answer that the tunnel is
    // stopped makes it failed, with nothing uncertain. A disconnected model stays as it was in
    // both cases.
    const Row rows[] = {
        {"connected, no answer", std::nullopt, true, Phase::connected, true},
        {"connected, stopped", helperAnswer(true), true, Phase::failed, false},
        {"disconnected, no answer", std::nullopt, false, Phase::disconnected, false},
        {"disconnected, stopped", helperAnswer(true), false, Phase::disconnected, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Frees the socket path before the next double takes it, and leaves nothing answering for
        // the rows without a helper.
        helper_.reset();
        if (row.helper) {
            helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(*row.helper));
        }
        const auto subject = model();
        if (row.connected) {
            subject->setState(ConnectionState::connected());
        }
        subject->adoptRunningTunnel();
        if (helper_) {
            // The disconnected rows have their expected state from the start, so the wait for it
            // further down would pass at once; two journal entries show that the probe really
            // reached the helper.
            ASSERT_TRUE(test::pumpUntil([&] { return helper_->journal().size() >= 2; }));
        }
        QThreadPool::globalInstance()->waitForDone(10'000);
        ASSERT_TRUE(test::pumpUntil(
            [&] { return subject->state().phase == row.phase && subject->helperStatusUncertain() == row.uncertain; }));
        test::drainEvents();
        EXPECT_EQ(subject->state().phase, row.phase);
        EXPECT_EQ(subject->helperInstalled(), row.helper.has_value());
        if (row.uncertain) {
            EXPECT_EQ(subject->diagnostics(), uncertainText);
        }
    }
}

TEST_F(ClientModelInstallationTest, AConnectStartedDuringTheAdoptionProbeKeepsTheState) {
    helper_ = std::make_unique<FakeHelper>(socketPath(), FakeHelper::answering(helperAnswer(true, "", true)));
    const auto subject = model();
    subject->adoptRunningTunnel();
    // Stands in for a connect begun after the probe was sent. No event is pumped between the two
    // calls, so the probe's result arrives with an outdated revision and is dropped, though the
    // helper reports a running tunnel.
    Access::raiseConnectionRevision(*subject);
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->journal().size() >= 2; })) << "the probe was answered";
    QThreadPool::globalInstance()->waitForDone(10'000);
    test::drainEvents();
    EXPECT_EQ(subject->state(), ConnectionState::disconnected());
    EXPECT_NE(subject->diagnostics(), "Xray TUN уже работает.");
}

TEST_F(ClientModelInstallationTest, APreviewOnlyMarksTheHelperInstalled) {
    const auto subject = model(true);
    subject->adoptRunningTunnel();
    // No helper double exists here and no event has been pumped, so the mark cannot come from an
    // answer.
    EXPECT_TRUE(subject->helperInstalled());
    QThreadPool::globalInstance()->waitForDone(10'000);
    test::drainEvents();
    EXPECT_EQ(subject->state(), ConnectionState::disconnected());
}

} // namespace
} // namespace quenvar
