/*
 * Checks the teardown of a VPN session: which outside actions it takes, in which order, and what
 * it keeps when one cannot be confirmed. SessionHarness records those actions as short texts, so a
 * typical test starts a session, clears the record, stops and compares the list. Failures are
 * switched on after a good start and off again to try the retry. Further tests cover two teardowns
 * at once and the clearing of handles in the service state, which is called directly.
 */
#include "tests/unit/helper/SessionTestSupport.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using ::testing::IsEmpty;

using Calls = std::vector<std::string>;

// Settings for a start with the given backend; the rest stays at its defaults.
HelperBackendSettings withBackend(ConnectionBackend backend) {
    HelperBackendSettings settings;
    settings.mode = backend;
    return settings;
}

// Compares field by field, so a failure names the field that differs. A stop's reply also has to
// carry the fixed version text and no control data.
void expectReply(const HelperResponse& reply, bool ok, bool running, std::string_view message) {
    EXPECT_EQ(reply.ok, ok);
    EXPECT_EQ(reply.running, running);
    EXPECT_EQ(reply.message, message);
    EXPECT_EQ(reply.version, "1.0.0-app14");
    EXPECT_FALSE(reply.controlBase64);
}

// An idle service holds no process, lease, journal or health proxy and has no unconfirmed stop.
// The backend is left out on purpose, since it outlives the session.
void expectIdle(XrayService& service) {
    service.withState([](const XrayServiceState& state) {
        EXPECT_FALSE(state.process || state.bridge || state.dnsLease || state.logHandle || state.coreHealthProxy);
        EXPECT_FALSE(state.retirementUnconfirmed);
    });
}

// The retained child and the protected routes are dealt with even when no core is known, and the
// proxy is restored after them. No core is retired and no DNS step is taken.
TEST(StopCommand, WithNothingRunningItStillRestoresTheProxyAndAnswersStopped) {
    SessionHarness harness;
    expectReply(harness.session->stop(), true, false, "Xray TUN отключён.");
    EXPECT_EQ(harness.calls.all(), Calls({"retire-retained", "routes-gone", "restore-proxy"}));
    expectIdle(harness.service);
}

TEST(StopCommand, TearsEachBackendDownInOrderWithTheSameText) {
    struct Case {
        ConnectionBackend backend;
        Calls calls;
    };
    // Sing-box goes before the Xray core, and the DNS steps come last, after the cores and the
    // proxy. The system proxy backend has no DNS steps.
    const std::vector<Case> cases = {
        {ConnectionBackend::xrayTUN,
         {"retire-retained", "routes-gone", "retire xray 3000/1000", "restore-proxy", "dns-remove", "dns-end"}},
        {ConnectionBackend::singBoxTUN,
         {"retire-retained", "routes-gone", "retire sing-box 2000/1000", "retire xray 3000/1000", "restore-proxy",
          "dns-remove", "dns-end"}},
        {ConnectionBackend::systemProxy, {"retire-retained", "routes-gone", "retire xray 3000/1000", "restore-proxy"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(displayName(row.backend)));
        SessionHarness harness;
        ASSERT_TRUE(harness.start(withBackend(row.backend)).ok);
        // Taken before the stop, which clears the handles from the state; the copies let the test
        // ask afterwards whether the processes ended.
        const std::shared_ptr<CoreProcess> xray = harness.xray();
        const std::shared_ptr<CoreProcess> singBox = harness.singBox();
        // Drops the actions recorded by the start, so the list compared below belongs to the stop
        // alone.
        harness.calls.clear();

        expectReply(harness.session->stop(), true, false, "Xray TUN отключён.");
        EXPECT_EQ(harness.calls.all(), row.calls);
        EXPECT_FALSE(xray->isRunning());
        // Null for the backends that run no sing-box.
        if (singBox) {
            EXPECT_FALSE(singBox->isRunning());
        }
        expectIdle(harness.service);
        EXPECT_EQ(harness.lastJournalText(), "tunnel.stopped; user-or-cleanup=true");
        // The backend of the last session stays for status.
        harness.service.withState([&](const XrayServiceState& state) { EXPECT_EQ(state.backend, row.backend); });
    }
}

// A step that cannot be confirmed keeps everything after it, marks the service and answers running true; the
// next stop starts again from the beginning.
TEST(StopCommand, AnUnconfirmedStepKeepsWhatRemainsUntilARetrySucceeds) {
    struct Case {
        const char* name;
        ConnectionBackend backend;
        std::function<void(SessionHarness&)> fail;
        std::function<void(SessionHarness&)> heal;
        const char* message;
        Calls calls;
        const char* journalLine; // the journal's last line after the failure
    };
    const char* unconfirmed = "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";
    // The list of calls in a row ends at the step that fails. Where that step writes nothing to
    // the journal, the last line is still the health line from the start.
    const std::vector<Case> cases = {
        {"Xray survives its kill",
         ConnectionBackend::xrayTUN,
         [](SessionHarness& h) { h.surviving = {"xray"}; },
         [](SessionHarness& h) { h.surviving.clear(); },
         unconfirmed,
         {"retire-retained", "routes-gone", "retire xray 3000/1000"},
         "tunnel.stop-unconfirmed; owner=core"},
        {"sing-box survives its kill",
         ConnectionBackend::singBoxTUN,
         [](SessionHarness& h) { h.surviving = {"sing-box"}; },
         [](SessionHarness& h) { h.surviving.clear(); },
         unconfirmed,
         {"retire-retained", "routes-gone", "retire sing-box 2000/1000"},
         "tunnel.stop-unconfirmed; owner=capture"},
        {"the retained runtime child stays",
         ConnectionBackend::xrayTUN,
         [](SessionHarness& h) { h.retainedRetires = false; },
         [](SessionHarness& h) { h.retainedRetires = true; },
         unconfirmed,
         {"retire-retained"},
         "tunnel.health; ok=true; core-running=true; source=startup-tun"},
        {"the protected routes stay",
         ConnectionBackend::xrayTUN,
         [](SessionHarness& h) { h.routesGo = false; },
         [](SessionHarness& h) { h.routesGo = true; },
         "Остановка сетевых ресурсов ещё не подтверждена. Повторите отключение.",
         {"retire-retained", "routes-gone"},
         "tunnel.health; ok=true; core-running=true; source=startup-tun"},
        {"the proxy cannot be restored",
         ConnectionBackend::systemProxy,
         [](SessionHarness& h) { h.restoreProxyError = systemProxyError(-5); },
         [](SessionHarness& h) { h.restoreProxyError.reset(); },
         "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.",
         {"retire-retained", "routes-gone", "retire xray 3000/1000", "restore-proxy"},
         "tunnel.health; ok=true; core-running=true; source=startup-proxy"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        ASSERT_TRUE(harness.start(withBackend(row.backend)).ok);
        const std::shared_ptr<CoreProcess> xray = harness.xray();
        // Null for the system proxy backend. The later comparison then checks that the state still
        // has no lease.
        const std::shared_ptr<SystemDNSLease> lease =
            harness.service.withState([](const XrayServiceState& state) { return state.dnsLease; });
        harness.calls.clear();
        // Switched on after the start has succeeded, so it is the stop that meets the failure.
        row.fail(harness);

        expectReply(harness.session->stop(), false, true, row.message);
        EXPECT_EQ(harness.calls.all(), row.calls);
        EXPECT_EQ(harness.lastJournalText(), row.journalLine);
        harness.service.withState([&](const XrayServiceState& state) {
            EXPECT_TRUE(state.retirementUnconfirmed);
            // The handle stays even in the proxy row, where the core was already retired before
            // the restore failed, so the retry works on the same session.
            EXPECT_EQ(state.process, xray);
            EXPECT_EQ(state.dnsLease, lease);
            EXPECT_TRUE(state.logHandle);
        });
        if (lease) {
            EXPECT_TRUE(lease->isOwned()) << "the DNS setting stays behind a core that may still run";
        }

        // A start meanwhile runs this teardown again first and gives up with its text.
        harness.calls.clear();
        const HelperResponse restart = harness.start(withBackend(row.backend));
        EXPECT_FALSE(restart.ok);
        // A refused start says running = false, although the stop just before it answered true
        // with the same message.
        EXPECT_FALSE(restart.running);
        EXPECT_EQ(restart.message, row.message);
        // Still the old handle: no second core was started beside one that may be alive.
        EXPECT_EQ(harness.xray(), xray);

        row.heal(harness);
        harness.calls.clear();
        expectReply(harness.session->stop(), true, false, "Xray TUN отключён.");
        // The last action shows that the retry got through to the end: the DNS steps where there
        // is a lease, the proxy restore where there is none.
        EXPECT_EQ(harness.calls.all().back(), lease ? "dns-end" : "restore-proxy");
        expectIdle(harness.service);
        EXPECT_FALSE(xray->isRunning());
    }
}

// Without a core of its own a stop may still stand behind cores an earlier run left: it retires them first and
// restores nothing while one remains.
TEST(StopCommand, WithoutACoreOfItsOwnItRetiresTheSurvivorsBeforeAnyRestore) {
    const char* unconfirmed = "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";
    SessionHarness harness;
    bool remain = true;
    // Reads remain by reference, so flipping that variable later is enough to let the survivors
    // go. With this callback set, the record shows the extra "retire-survivors" step.
    harness.survivorsGone = [&] {
        return !remain;
    };
    expectReply(harness.session->stop(), false, true, unconfirmed);
    EXPECT_EQ(harness.calls.all(), Calls({"retire-retained", "routes-gone", "retire-survivors"}));
    harness.service.withState([](const XrayServiceState& state) { EXPECT_TRUE(state.retirementUnconfirmed); });

    harness.calls.clear();
    const HelperResponse start = harness.start();
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.message, unconfirmed) << "a start first runs the teardown again";
    // The start gave up in the teardown, before any core was launched.
    EXPECT_FALSE(harness.xray());

    remain = false;
    harness.calls.clear();
    expectReply(harness.session->stop(), true, false, "Xray TUN отключён.");
    EXPECT_EQ(harness.calls.all(), Calls({"retire-retained", "routes-gone", "retire-survivors", "restore-proxy"}));
    expectIdle(harness.service);

    // A stop of its own session retires its own cores instead.
    ASSERT_TRUE(harness.start().ok);
    harness.calls.clear();
    expectReply(harness.session->stop(), true, false, "Xray TUN отключён.");
    // The callback is still set, so the step is missing because the session has its own core and
    // not because the harness lacks an answer.
    EXPECT_THAT(harness.calls.all(), ::testing::Not(::testing::Contains("retire-survivors")));
}

// The start fails first and its cleanup then meets a core that will not die. The caller gets the
// stop's text with running = true, which tells it that a stop has to be repeated.
TEST(StopCommand, AFailingStartWhoseTeardownIsUnconfirmedAnswersTheStopsReply) {
    SessionHarness harness;
    harness.network.corePorts = {};
    harness.surviving = {"xray"};
    const HelperResponse reply = harness.start();
    expectReply(reply, false, true,
                "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.");
    EXPECT_EQ(harness.lastJournalText(), "tunnel.stop-unconfirmed; owner=core");
    harness.service.withState([](const XrayServiceState& state) { EXPECT_TRUE(state.retirementUnconfirmed); });
}

TEST(StopCommand, ASecondTeardownAnswersAtOnceWhileOneRuns) {
    SessionHarness harness;
    ASSERT_TRUE(harness.start().ok);
    harness.calls.clear();

    // The first promise reports that the teardown has reached the core, the second lets it go on.
    // Together they hold it in the middle without any timing.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    harness.onRetire = [&](const std::string&) {
        // A promise can be set once, so this relies on a session that retires a single core; a
        // second retirement would throw here.
        entered.set_value();
        released.wait();
    };
    // The async policy is needed: a deferred call would not run before get(), and the wait below
    // would not end.
    std::future<HelperResponse> first = std::async(std::launch::async, [&] { return harness.session->stop(); });
    entered.get_future().wait();

    // Returns while the first stop is still held, which proves that a second one does not wait for
    // it.
    expectReply(harness.session->stop(), false, true, "Остановка VPN ещё выполняется. Повторите отключение.");
    EXPECT_EQ(harness.calls.all(), Calls({"retire-retained", "routes-gone", "retire xray 3000/1000"}))
        << "the second teardown touched nothing";
    // Has to come before first.get(), or the two threads would wait for each other.
    release.set_value();
    expectReply(first.get(), true, false, "Xray TUN отключён.");
    expectIdle(harness.service);
}

TEST(StopCommand, TheRetirementLockHeldElsewhereChangesNothing) {
    SessionHarness harness;
    // Held for the whole test, so a stop that waited for the lock would hang here instead of
    // answering.
    std::lock_guard held(harness.service.retirementLock());
    expectReply(harness.session->stop(), false, true, "Остановка VPN ещё выполняется. Повторите отключение.");
    EXPECT_THAT(harness.calls.all(), IsEmpty());
    // Being turned away is not a failed teardown, so the flag that marks one stays clear.
    harness.service.withState([](const XrayServiceState& state) { EXPECT_FALSE(state.retirementUnconfirmed); });
}

TEST(StopCommand, ClearingKeepsHandlesALaterStartStored) {
    XrayService service;
    // Neither process is started; the two objects serve as different identities to compare.
    auto stopped = std::make_shared<CoreProcess>(CoreCommand{"/bin/true", {}, std::nullopt, {}});
    auto later = std::make_shared<CoreProcess>(CoreCommand{"/bin/true", {}, std::nullopt, {}});
    service.withState([&](XrayServiceState& state) {
        // A later start has put its own core here, while the remaining handles still belong to the
        // session being stopped.
        state.process = later;
        state.bridge = stopped;
        state.protectedSession = XrayServiceState::HeldProtectedSession{501, 4242, nullptr};
        state.protectedCapture = stopped;
        state.retirementUnconfirmed = true;
        state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "secret"};
        // Clears the handles that match the stopped session and leaves process alone, since it
        // holds another one. The health proxy and the unconfirmed flag are cleared all the same.
        XrayService::clearRunningState(state, stopped, stopped, nullptr);
        EXPECT_EQ(state.process, later);
        EXPECT_FALSE(state.bridge || state.protectedCapture || state.protectedSession || state.coreHealthProxy);
        // The protected session is not just dropped: its uid and pid, 501 and 4242, move on to
        // joinedProtected. The ASSERT guards the two lines that read it.
        ASSERT_TRUE(state.joinedProtected);
        EXPECT_EQ(state.joinedProtected->uid, 501u);
        EXPECT_EQ(state.joinedProtected->pid, 4242);
        EXPECT_FALSE(state.retirementUnconfirmed);
    });
}

} // namespace
} // namespace quenvar
