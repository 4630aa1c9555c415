// A start overtaken by what comes after it, in the installed daemon: a stop on another connection, a stop that
// came between the start's acceptance and its request, and SIGTERM.
#include "QuenvarCore/base/Base64.h"
#include "helper/HelperSession.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/DaemonConnection.h"

#include <future>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

HelperRequest startRequest() {
    return {"start", encodeBase64(startConfiguration(ConnectionBackend::xrayTUN))};
}

struct WaitingStart {
    std::unique_ptr<DaemonConnection> connection;
    int corePid = 0;
};

// A start whose Xray opens no port for a minute (with `scenario` besides), sent on its own connection; returns once
// the daemon has launched that core and sits in its wait for the health port (the stand-in's first journal lines
// come after its launch).
WaitingStart startWaitingForTheHealthPort(HelperDaemonWorld& daemon,
                                          nlohmann::json scenario = nlohmann::json::object()) {
    scenario["openLateMs"] = 60000;
    daemon.setScenario(StandInCore::xray, scenario);
    WaitingStart start{std::make_unique<DaemonConnection>(daemon)};
    start.connection->send(startRequest());
    const std::optional<StandInStart> core = daemon.coreStart(StandInCore::xray);
    EXPECT_TRUE(core.has_value()) << "the start launched no Xray: " << daemon.helperOutput();
    start.corePid = core ? core->pid : 0;
    EXPECT_TRUE(eventually([&] { return journal(daemon).find("A unified platform") != std::string::npos; }))
        << journal(daemon);
    return start;
}

std::future<std::string> replyOf(DaemonConnection& connection) {
    return std::async(std::launch::async, [&connection] { return connection.readToEnd(); });
}

// "stop" raises the generation on arrival: the start running in its health-port wait gives up with that wait's text
// long before the wait would end, a start queued behind it is cancelled before it launches anything, and the stop
// then finds nothing left to tear down.
TEST(DaemonCancellation, StopDuringAStartMakesItGiveUpAndCancelsTheStartQueuedBehindIt) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    const WaitingStart waiting = startWaitingForTheHealthPort(daemon);
    ASSERT_FALSE(HasFailure());
    DaemonConnection* const running = waiting.connection.get();
    // Accepted before the stop, so it carries the generation the stop overtakes.
    DaemonConnection queued(daemon);
    queued.send(startRequest());
    DaemonConnection stop(daemon);
    stop.send(HelperRequest{"stop", std::nullopt});

    std::future<std::string> runningReply = replyOf(*running);
    std::future<std::string> queuedReply = replyOf(queued);
    std::future<std::string> stopReply = replyOf(stop);

    EXPECT_EQ(decodeReply(runningReply.get()),
              HelperResponse::failure("Xray не открыл защищённую проверку VPN. Подробности доступны в логах."));
    EXPECT_LT(running->finished() - running->opened(), HelperSession::portWait) << "the wait was cut short";
    EXPECT_EQ(decodeReply(queuedReply.get()), HelperResponse::failure("Подключение отменено."));
    const HelperResponse stopped = decodeReply(stopReply.get());
    EXPECT_TRUE(stopped.ok);
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.message, "Xray TUN отключён.");

    const std::optional<StandInStart> last = daemon.coreStart(StandInCore::xray, 0ms);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->pid, waiting.corePid) << "the cancelled start launched no core";
    expectNothingLeft(daemon, before);
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
}

// A connection carries the generation of its acceptance. A start accepted before a stop, whose request comes only
// after a later start brought a session up, is cancelled before it touches anything: that session runs on.
TEST(DaemonCancellation, AStartAcceptedBeforeAStopLeavesTheSessionStartedSinceAlone) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    DaemonConnection early(daemon);
    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    const HelperDaemonWorld::Leftovers session = daemon.leftovers();
    ASSERT_THAT(session.links, ElementsAre("utun0"));
    ASSERT_LT(DaemonConnection::Clock::now() - early.opened(), 9s) << "the early caller's receive time-out is near";

    early.send(startRequest());
    EXPECT_EQ(decodeReply(early.readToEnd()), HelperResponse::failure("Подключение отменено."));

    const HelperResponse status = daemon.command("status");
    EXPECT_TRUE(status.ok);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.message, "Xray TUN работает.");
    const HelperDaemonWorld::Leftovers after = daemon.leftovers();
    EXPECT_EQ(after.processes, session.processes) << "the same core runs";
    EXPECT_EQ(after.links, session.links);
    EXPECT_EQ(after.routes, session.routes);
    EXPECT_EQ(after.resolvConf, session.resolvConf);
    EXPECT_TRUE(after.dnsRedirect);
    EXPECT_TRUE(after.leaseRecord);

    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(daemon, before);
}

// SIGTERM while a start waits for its core: the daemon stops the VPN (a core that ignores SIGTERM is killed), removes
// its socket and exits with status 0, leaving no core, tunnel or setting behind.
TEST(DaemonCancellation, SigtermDuringAStartExitsZeroAndLeavesNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    struct Row {
        const char* name;
        bool ignoreSigterm;
    };
    const std::vector<Row> rows = {
        {"a core that ends on SIGTERM", false},
        {"a core that ignores SIGTERM", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();

        const WaitingStart start = startWaitingForTheHealthPort(daemon, {{"ignoreSigterm", row.ignoreSigterm}});
        ASSERT_FALSE(HasFailure());
        std::future<std::string> startReply = replyOf(*start.connection);
        ASSERT_FALSE(daemon.leftovers().processes.empty()) << "the core runs when the signal comes";

        EXPECT_EQ(daemon.terminateHelper(), 0) << daemon.helperOutput();
        EXPECT_FALSE(daemon.clientFileExists(HelperDaemonWorld::socketPath));
        expectNothingLeft(daemon, before);
        // The start's connection ends with the process; whatever it got is no success.
        const std::string reply = startReply.get();
        if (!reply.empty()) {
            const HelperResponse answered = decodeReply(reply);
            EXPECT_FALSE(answered.ok) << answered.message;
        }
    }
}

// SIGTERM while a stop waits for a core that ignores SIGTERM (it is killed 3 s on): the daemon lets that teardown
// run to its end before it exits, so nothing of the session outlives it.
TEST(DaemonCancellation, SigtermDuringATeardownExitsOnlyAfterIt) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    daemon.setScenario(StandInCore::xray, {{"ignoreSigterm", true}});
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);

    DaemonConnection stop(daemon);
    stop.send(HelperRequest{"stop", std::nullopt});
    ASSERT_FALSE(stop.readable(500ms)) << "the stop waits for the core it cannot end with SIGTERM";
    const auto signalled = DaemonConnection::Clock::now();
    EXPECT_EQ(daemon.terminateHelper(), 0) << daemon.helperOutput();
    EXPECT_GE(DaemonConnection::Clock::now() - signalled, 1s) << "the daemon ended before the teardown did";
    EXPECT_FALSE(daemon.clientFileExists(HelperDaemonWorld::socketPath));
    expectNothingLeft(daemon, before);
}

} // namespace
} // namespace quenvar::test
