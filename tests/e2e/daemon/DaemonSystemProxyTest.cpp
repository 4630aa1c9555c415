// The desktop proxy of "Системный прокси" as the installed daemon leaves it: GNOME's one mode after a stop, and
// the snapshot of a crashed session restored for the user it names, whoever sits at seat0 and whenever that user's
// session bus is back.
#include "helper/HelperMessages.h"
#include "helper/HelperSession.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"

#include <csignal>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* proxySchema = "org.gnome.system.proxy";
constexpr const char* socksSchema = "org.gnome.system.proxy.socks";

// A crash of the daemon mid-session, with its core gone too (as its start-up retires survivors): the desktop still
// points at the session's proxy and the snapshot stays.
void crashDuringASession(HelperDaemonWorld& daemon) {
    daemon.startHelper();
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::systemProxy));
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    daemon.killHelper();
    for (const std::string& process : daemon.leftovers().processes) {
        ::kill(std::stoi(process), SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return daemon.leftovers().processes.empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(daemon.proxySetting(socksSchema, "host"), "'127.0.0.1'");
    ASSERT_TRUE(daemon.leftovers().proxySnapshot);
}

TEST(DaemonSystemProxy, AStopLeavesModeNoneOverAKeptHTTPHost) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.setProxySetting("org.gnome.system.proxy.http", "host", "'192.0.2.8'");
    daemon.startHelper();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round)); // the second is not refused as a conflict
        const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::systemProxy));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        EXPECT_EQ(daemon.proxySetting(proxySchema, "mode"), "'manual'");
        const HelperResponse stopped = daemon.command("stop");
        EXPECT_TRUE(stopped.ok) << stopped.message;
        EXPECT_EQ(daemon.proxySetting(proxySchema, "mode"), "'none'");
        EXPECT_EQ(daemon.proxySetting("org.gnome.system.proxy.http", "host"), "'192.0.2.8'");
        EXPECT_EQ(daemon.proxySetting(socksSchema, "host"), "''");
        EXPECT_FALSE(daemon.leftovers().proxySnapshot);
    }
}

TEST(DaemonSystemProxy, StartUpRestoresTheEntryForItsUserWhoeverSitsAtSeat0) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    struct Case {
        const char* name;
        std::optional<uid_t> seatUser;
    };
    const std::vector<Case> cases = {
        {"another user at seat0", 1000},
        {"nobody at seat0", std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        crashDuringASession(daemon);
        daemon.setSeatUser(row.seatUser);
        daemon.startHelper();
        EXPECT_EQ(daemon.proxySetting(proxySchema, "mode"), "'none'");
        EXPECT_EQ(daemon.proxySetting(socksSchema, "host"), "''");
        EXPECT_FALSE(daemon.leftovers().proxySnapshot);
        EXPECT_THAT(daemon.helperOutput(), Not(HasSubstr(HelperMessage::proxyRestoreFailed)));
    }
}

// The daemon starts before anyone logs in: the entry waits, without failing the start-up or a stop, until the user's
// session bus is back, and is restored when logind announces the user or at the next stop.
TEST(DaemonSystemProxy, AnEntryWaitsForItsUsersBus) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    struct Case {
        const char* name;
        bool announced;
    };
    const std::vector<Case> cases = {
        {"logind announces the user", true},
        {"the next stop", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        crashDuringASession(daemon);
        daemon.stopSessionBus();
        LogindStandIn& logind = daemon.startSystemBus();
        daemon.startHelper();
        const HelperResponse stopped = daemon.command("stop");
        EXPECT_TRUE(stopped.ok) << stopped.message;
        EXPECT_EQ(stopped.message, SessionMessages::stopped);
        EXPECT_TRUE(daemon.leftovers().proxySnapshot) << "kept for its user";
        EXPECT_THAT(daemon.helperOutput(), Not(HasSubstr(HelperMessage::proxyRestoreFailed)));

        daemon.startSessionBus();
        if (row.announced) {
            logind.announceUser(0);
        } else {
            EXPECT_TRUE(daemon.command("stop").ok);
        }
        EXPECT_TRUE(eventually([&] { return !daemon.leftovers().proxySnapshot; }, std::chrono::seconds(10)));
        EXPECT_EQ(daemon.proxySetting(proxySchema, "mode"), "'none'");
        EXPECT_EQ(daemon.proxySetting(socksSchema, "host"), "''");
        EXPECT_EQ(daemon.terminateHelper(), 0) << daemon.helperOutput();
    }
}

} // namespace
} // namespace quenvar::test
