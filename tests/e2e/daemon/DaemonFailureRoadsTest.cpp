// The installed daemon on the roads where a session does not come up or no longer holds: each answers its own text,
// and a start that launched a core tears everything down again. A wake check on a running session only reports.
#include "QuenvarCore/platform/UniqueFd.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"

#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// Runs a daemon inside a client namespace and checks the text and flags it answers when a start is
// refused, when a start fails after a core was launched, and when a running session is disturbed.
// The table tests build a new HelperDaemonWorld per row, so no row inherits devices, ports or
// journal lines from another. For failing starts, the fault is arranged before startHelper() and
// leftovers() is taken after it, which makes planted devices and routes part of the baseline for
// expectNothingLeft. The wake test takes its snapshot before the session and the disturbance, so
// it must undo or account for what it plants.
constexpr const char* tunnelNotReady = "Xray запущен, но интерфейс или системные маршруты туннеля не готовы.";
// The port is spelled out in the text, so it has to change together with the holdPort(10889) rows.
constexpr const char* socksPortTaken = "Локальный порт прокси занят. Закройте другой процесс, использующий порт 10889.";
constexpr const char* httpsFailed = "Туннель создан, но проверка HTTPS через VPN не прошла за 12 секунд. Соединение "
                                    "остановлено. Попробуйте другую локацию; причины проверки доступны в логах.";
constexpr const char* routesNotReady = "Маршруты VPN после сна не готовы.";
// What a core prints as it dies: the reply must carry it even when the core ends the moment it wrote it.
constexpr const char* lastWords = "Failed to start: app/proxyman/inbound: tun: device vanished";

// iproute2 in the client namespaces, as another program of the machine runs it.
::testing::AssertionResult ipInClient(const HelperDaemonWorld& daemon, std::vector<std::string> arguments) {
    // Declared outside the callback so that the outcome is still there once inClient returns.
    FixedCommandResult result;
    daemon.inClient([&] {
        FixedCommand command;
        command.executable = "/usr/bin/ip";
        command.arguments = arguments;
        // The environment is given in full, and LC_ALL=C keeps the messages of ip independent of
        // the machine's locale.
        command.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        result = runFixedCommand(command);
    });
    if (result.succeeded()) {
        return ::testing::AssertionSuccess();
    }
    std::string line;
    // Rebuilds the command for the failure text alone: {"link", "del", "tun7"} with exit status 2
    // reads "ip link del tun7 failed (2)".
    for (const std::string& argument : arguments) {
        line += " " + argument;
    }
    return ::testing::AssertionFailure() << "ip" << line << " failed (" << result.exitStatus << ")";
}

// Another VPN's tunnel device in the client namespace, with routes more specific than the default route.
::testing::AssertionResult addForeignVPN(const HelperDaemonWorld& daemon, const std::vector<std::string>& routes) {
    // The device must exist and be up before routes are added, because the kernel refuses a route
    // through a device that is down. A device made by ip tuntap is persistent: it needs no process
    // holding it and stays until it is deleted. The loop variable is a copy, so moving it into
    // ipInClient is harmless.
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"tuntap", "add", "dev", "tun7", "mode", "tun"}, {"link", "set", "tun7", "up"}}) {
        if (::testing::AssertionResult done = ipInClient(daemon, std::move(step)); !done) {
            return done;
        }
    }
    // The first route that fails ends the setup and its failure is returned, so a caller never
    // goes on with part of the routes. An empty list succeeds with the device alone.
    for (const std::string& route : routes) {
        if (::testing::AssertionResult done = ipInClient(daemon, {"route", "add", route, "dev", "tun7"}); !done) {
            return done;
        }
    }
    return ::testing::AssertionSuccess();
}

// A listener of another program on 127.0.0.1:`port` in the client namespace; it accepts nothing, which is enough for
// a connect to succeed.
UniqueFd listenInClient(const HelperDaemonWorld& daemon, std::uint16_t port) {
    // Stays empty if bind or listen fails, so callers must test the result. A socket belongs to
    // the namespace it was created in, so the port remains held there after the callback has
    // returned, for as long as the descriptor is open.
    UniqueFd listener;
    daemon.inClient([&] {
        UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // SO_REUSEADDR lets bind pass over connections lingering in TIME_WAIT; on Linux it still
        // fails while another socket listens on the port.
        const int one = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket.get(), 8) == 0) {
            // Ownership moves out only after both calls succeeded; otherwise the local descriptor
            // closes at the end of the callback.
            listener = std::move(socket);
        }
    });
    return listener;
}

// Each obstacle is in place before the daemon starts. Besides the reply text, a row proves that
// the refusal came early: no core start is recorded, no xray.log exists and the machine matches
// the snapshot.
TEST(DaemonFailureRoads, RefusalsBeforeTheLaunchStartNoCore) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    struct Case {
        const char* name;
        ConnectionBackend backend;
        // Puts any descriptor that must stay open into the vector, which outlives the start; a
        // failed arrangement aborts the test instead of passing for a refusal.
        std::function<::testing::AssertionResult(HelperDaemonWorld&, std::vector<UniqueFd>&)> arrange;
        const char* message;
    };
    // Builds an arrange function for one port. The inner lambda copies the port, since the
    // parameter is gone by the time the row runs.
    const auto holdPort = [](std::uint16_t port) {
        return [port](HelperDaemonWorld& daemon, std::vector<UniqueFd>& held) {
            held.push_back(listenInClient(daemon, port));
            return held.back() ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure() << "port " << port << " cannot be held";
        };
    };
    const std::vector<Case> cases = {
        {"another VPN's routes", ConnectionBackend::xrayTUN,
         [](HelperDaemonWorld& daemon, std::vector<UniqueFd>&) {
             return addForeignVPN(daemon, {"0.0.0.0/1", "128.0.0.0/1"});
         },
         "Обнаружен другой активный VPN. Отключите его и подключите Quenvar снова."},
        {"10889 taken, Xray + sing-box TUN", ConnectionBackend::singBoxTUN, holdPort(10889), socksPortTaken},
        {"10889 taken, system proxy", ConnectionBackend::systemProxy, holdPort(10889), socksPortTaken},
        {"10890 taken", ConnectionBackend::xrayTUN, holdPort(10890),
         "Локальный порт проверки VPN 10890 занят. Закройте использующее его приложение и повторите подключение."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        // Declared after the daemon, so the listeners close before the world is destroyed.
        std::vector<UniqueFd> held; // another program's listeners, for the row's life
        ASSERT_TRUE(row.arrange(daemon, held));
        daemon.startHelper();
        // Taken with the obstacle already present: tun7 and its routes must still be there after
        // the refusal.
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();

        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        EXPECT_FALSE(started.ok);
        EXPECT_FALSE(started.running);
        EXPECT_EQ(started.message, row.message);
        EXPECT_EQ(started.version, "1.0.0-app14");
        // A zero wait is enough, because the start has already answered.
        EXPECT_FALSE(daemon.coreStart(StandInCore::xray, std::chrono::milliseconds(0)).has_value());
        EXPECT_FALSE(daemon.clientFileExists(stateFile("xray.log"))) << "no journal without a core";
        expectNothingLeft(daemon, before);
        EXPECT_FALSE(daemon.command("status").running);
    }
}

// The counterpart of the refusal rows: the same listener on 10889 that stops the other two
// backends must not stop this one.
TEST(DaemonFailureRoads, XrayTUNStartsWithPort10889Taken) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    const UniqueFd listener = listenInClient(daemon, 10889);
    ASSERT_TRUE(listener);
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    EXPECT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    // Only the beginning is fixed; a journal line whose content varies follows after the line
    // break.
    EXPECT_THAT(started.message, StartsWith("Xray TUN подключён.\n[Quenvar] "));
    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(daemon, before);
}

TEST(DaemonFailureRoads, ReadinessFailuresAnswerTheirTextAndTearTheSessionDown) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    struct Case {
        const char* name;
        ConnectionBackend backend;
        nlohmann::json xray;
        nlohmann::json singBox;
        // A matcher instead of a string, because some replies are fixed texts while others carry a
        // journal line with a varying prefix.
        Matcher<const std::string&> message;
        // The defaults let a row stop after its message; a row that needs a later field must spell
        // out the ones before it, as the proxy row does with true.
        bool peerRelay = true;
        const char* journalLine = nullptr; // written by the start before its teardown
        std::function<void(HelperDaemonWorld&)> arrange = {};
    };
    const nlohmann::json none = nlohmann::json::object();
    // Accepts "[", any prefix, then "] " and the core's last words, so the bracketed part is left
    // unchecked.
    const Matcher<const std::string&> lastJournalLine = AllOf(StartsWith("["), EndsWith(std::string("] ") + lastWords));
    const std::vector<Case> cases = {
        {"Xray exits before opening 10890",
         ConnectionBackend::xrayTUN,
         {{"exitAtStart", 23}},
         none,
         Eq("Xray не открыл защищённую проверку VPN. Подробности доступны в логах.")},
        // Held in the tunnel wait by a tunnel without routes until the core ends.
        {"Xray exits after opening its ports, Xray TUN",
         ConnectionBackend::xrayTUN,
         {{"noRoutes", true}, {"exitAfterSeconds", 0.4}, {"exitLine", lastWords}},
         none,
         lastJournalLine},
        {"Xray exits after opening its ports, Xray + sing-box TUN",
         ConnectionBackend::singBoxTUN,
         {{"exitAfterSeconds", 0.5}, {"exitLine", lastWords}},
         {{"noRoutes", true}},
         lastJournalLine},
        {"no tunnel, Xray TUN", ConnectionBackend::xrayTUN, {{"noTunnel", true}}, none, Eq(tunnelNotReady)},
        {"no tunnel, Xray + sing-box TUN",
         ConnectionBackend::singBoxTUN,
         none,
         {{"noTunnel", true}},
         Eq(tunnelNotReady)},
        {"a tunnel not named utun", ConnectionBackend::xrayTUN, {{"tunnelName", "wrong7"}}, none, Eq(tunnelNotReady)},
        {"no routes into the tunnel", ConnectionBackend::singBoxTUN, none, {{"noRoutes", true}}, Eq(tunnelNotReady)},
        {"the tunnel leads nowhere, Xray TUN", ConnectionBackend::xrayTUN, none, none, Eq(httpsFailed), false,
         "tunnel.health; ok=false; core-running=true; source=startup-tun"},
        {"the tunnel leads nowhere, Xray + sing-box TUN", ConnectionBackend::singBoxTUN, none, none, Eq(httpsFailed),
         false, "tunnel.health; ok=false; core-running=true; source=startup-tun"},
        {"the endpoints fail behind the proxy", ConnectionBackend::systemProxy, none, none,
         Eq("Нет ответа через системный прокси. Настройки сети не изменены."), true,
         "tunnel.health; ok=false; core-running=true; source=startup-proxy",
         [](HelperDaemonWorld& daemon) {
             // Scripts every endpoint to answer 500, so that no check can succeed through a
             // remaining one.
             for (std::size_t index = 0; index < daemon.world().endpoints().size(); ++index) {
                 daemon.world().endpointServer(index).script(daemon.world().endpoints()[index].target, {.status = 500});
             }
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon(row.peerRelay);
        // Scenarios and the arrangement come before the helper and the start, so the cores find
        // them when they launch.
        daemon.setScenario(StandInCore::xray, row.xray);
        daemon.setScenario(StandInCore::singBox, row.singBox);
        if (row.arrange) {
            row.arrange(daemon);
        }
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();

        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        EXPECT_FALSE(started.ok);
        EXPECT_FALSE(started.running);
        EXPECT_THAT(started.message, row.message) << journal(daemon);
        EXPECT_TRUE(daemon.coreStart(StandInCore::xray, std::chrono::milliseconds(0)).has_value());
        // Read before the status command below, so the last line is the one the failed start left.
        const std::string lines = journal(daemon);
        if (row.journalLine != nullptr) {
            EXPECT_THAT(lines, HasSubstr(row.journalLine));
        }
        EXPECT_THAT(lines, EndsWith("] tunnel.stopped; user-or-cleanup=true\n")) << "the start tore its session down";
        expectNothingLeft(daemon, before);
        EXPECT_FALSE(daemon.command("status").running);
    }
}

// The scenario is set once and nothing is stopped or reset between the starts. The second start
// therefore also shows that the failed one left nothing in its way, and the third arrives while
// the second session is still running.
TEST(DaemonFailureRoads, AStartWithoutTheRelayFailsItsHTTPSCheckAndTheStartAfterItHasTheRelay) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.setScenario(StandInCore::xray, nlohmann::json::object(), true);
    daemon.startHelper();
    const HelperResponse first = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.message, httpsFailed) << journal(daemon);
    const HelperResponse second = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    EXPECT_TRUE(second.ok) << second.message << "\n" << journal(daemon);
    EXPECT_TRUE(second.running);
    const HelperResponse third = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    EXPECT_TRUE(third.ok) << "the relay stays for every later start: " << third.message;
}

TEST(DaemonFailureRoads, AWakeCheckReportsALostLeaseOrRoutesAndLeavesTheSessionRunning) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    // Both written by the disturbance and expected after the stop; the row's lambda holds it by
    // reference, so it must outlive the table.
    const std::string foreignResolvConf = "nameserver 198.51.100.53\n";
    struct Case {
        const char* name;
        ConnectionBackend backend;
        std::function<::testing::AssertionResult(HelperDaemonWorld&)> disturb;
        const char* message;
        bool theirResolvConf = false;          // the other program's resolv.conf stays its own after the stop
        std::vector<std::string> cleanUp = {}; // ip arguments removing what the test planted
    };
    const std::vector<Case> cases = {
        {"another program rewrote resolv.conf", ConnectionBackend::xrayTUN,
         [&](HelperDaemonWorld& daemon) {
             // The temporary stream is flushed and closed at the end of the statement, so the new
             // content is on disk before the health command runs.
             daemon.inClient(
                 [&] { std::ofstream(HelperDaemonWorld::resolvConf, std::ios::trunc) << foreignResolvConf; });
             return ::testing::AssertionSuccess();
         },
         "Системный DNS VPN не готов. Требуется переподключение.", true},
        {"the routes into the tunnel went", ConnectionBackend::singBoxTUN,
         [](HelperDaemonWorld& daemon) {
             // Both halves have to go; if one deletion fails, the row aborts rather than testing a
             // tunnel that kept half its routes.
             for (const char* route : {"0.0.0.0/1", "128.0.0.0/1"}) {
                 if (::testing::AssertionResult done = ipInClient(daemon, {"route", "del", route, "dev", "utun0"});
                     !done) {
                     return done;
                 }
             }
             return ::testing::AssertionSuccess();
         },
         routesNotReady},
        {"the routes lead into another VPN's tun7",
         ConnectionBackend::xrayTUN,
         [](HelperDaemonWorld& daemon) {
             return addForeignVPN(daemon, {"1.1.1.1/32", "8.8.8.8/32"});
         },
         routesNotReady,
         false,
         {"link", "del", "tun7"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        daemon.startHelper();
        // Not const: it describes the machine before the session, and the resolv.conf row amends
        // it below.
        HelperDaemonWorld::Leftovers expected = daemon.leftovers();
        const std::string display(displayName(row.backend));

        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        ASSERT_TRUE(row.disturb(daemon));

        const HelperResponse health = daemon.command("health");
        // The two flags differ on purpose: ok says the check was carried out, running says whether
        // the tunnel still holds. The status below reports running=true for the same session.
        EXPECT_TRUE(health.ok);
        EXPECT_FALSE(health.running);
        EXPECT_EQ(health.message, row.message);
        // Only a report: the session, its core and its tunnel stay until the application reconnects.
        EXPECT_THAT(journal(daemon), Not(HasSubstr("source=wake"))) << "no HTTPS check ran";
        const HelperResponse status = daemon.command("status");
        EXPECT_TRUE(status.ok);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.message, display + " работает.");
        EXPECT_THAT(daemon.leftovers().links, ::testing::Contains("utun0"));

        const HelperResponse stopped = daemon.command("stop");
        EXPECT_TRUE(stopped.ok);
        // The stop text is the same for both backends in the table, whereas the status text above
        // carries the backend's display name.
        EXPECT_EQ(stopped.message, "Xray TUN отключён.");
        // tun7 was planted after the snapshot, so it must go before the comparison; deleting the
        // device takes its routes along. The deleted utun0 routes need no such step, as they
        // belonged to the session.
        if (!row.cleanUp.empty()) {
            EXPECT_TRUE(ipInClient(daemon, row.cleanUp));
        }
        // The stop must not put the earlier resolv.conf back over content another program wrote,
        // so the expectation takes on that content.
        if (row.theirResolvConf) {
            expected.resolvConf = foreignResolvConf;
        }
        expectNothingLeft(daemon, expected);
    }
}

} // namespace
} // namespace quenvar::test
