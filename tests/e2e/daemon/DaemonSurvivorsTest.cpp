// The installed daemon killed with SIGKILL in the middle of a session, as a crash ends it, and started again. Its
// cores go with it (their parent-death signal), or, when they outlive it, the next start-up retires them before it
// puts back the DNS setting and the proxy; then status, stop and a new start work as on a fresh machine.
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/e2e/daemon/FrozenGroup.h"

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected from a stop that cannot confirm the core's end, and from a start, which runs that same
// teardown first.
constexpr const char* stopUnconfirmed =
    "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";

// One kind of session and the traces it leaves: the two flags choose what expectSessionRunning
// looks for.
struct Backend {
    const char* name;
    ConnectionBackend backend;
    // True expects the utun0 device and a lease record, false a proxy switched to manual.
    bool tunnel;
    // True means a second core process runs beside the first.
    bool singBox;
};
// The order matters: the later tests pick rows by index, 0 for the tunnel with one core, 1 for the
// tunnel with two, 2 for the proxy.
const std::vector<Backend> backends = {
    {"Xray TUN", ConnectionBackend::xrayTUN, true, false},
    {"Xray + sing-box TUN", ConnectionBackend::singBoxTUN, true, true},
    {"Системный прокси", ConnectionBackend::systemProxy, false, false},
};

// What the session set while it ran: the tunnel or the proxy, the DNS lease and the cores.
void expectSessionRunning(const HelperDaemonWorld::Leftovers& now, const Backend& row) {
    // For example, the second backend must show two processes, the other two one each. An exact
    // count also catches a core left over from elsewhere.
    EXPECT_EQ(now.processes.size(), row.singBox ? 2u : 1u);
    if (row.tunnel) {
        EXPECT_THAT(now.links, ::testing::Contains("utun0"));
        EXPECT_TRUE(now.leaseRecord);
    } else {
        // The single quotes are part of the compared string.
        EXPECT_EQ(now.proxyMode, "'manual'");
    }
}

// After the restart: status, stop and a new start answer as on a machine where no session ever ran.
void expectFreshAfterRestart(HelperDaemonWorld& daemon, const HelperDaemonWorld::Leftovers& before,
                             const Backend& row) {
    // Callers pass the state recorded before the first session. The checks run in a fixed order:
    // status, leftovers, a stop with nothing running, then a complete start and stop.
    const HelperResponse status = daemon.command("status");
    EXPECT_TRUE(status.ok) << status.message;
    EXPECT_FALSE(status.running);
    // Compared before the stop below, so that this stop cannot take credit for cleaning up.
    expectNothingLeft(daemon, before);
    const HelperResponse stopped = daemon.command("stop");
    EXPECT_TRUE(stopped.ok) << stopped.message;
    EXPECT_FALSE(stopped.running);
    // The same text is expected for each backend, the proxy included, and although no session is
    // running.
    EXPECT_EQ(stopped.message, "Xray TUN отключён.");
    // A port or tunnel address still held by an old core would make this start fail, which the
    // leftovers alone might not show.
    const HelperResponse started = daemon.start(startConfiguration(row.backend));
    EXPECT_TRUE(started.ok) << "ports and tunnel address free again: " << started.message << "\n" << journal(daemon);
    EXPECT_TRUE(daemon.command("stop").ok);
    expectNothingLeft(daemon, before);
}

// Each backend gets a world of its own, so that nothing from one crash reaches the next.
TEST(DaemonSurvivors, CoresEndWithTheDaemonThatStartedThem) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    for (const Backend& row : backends) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();
        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        expectSessionRunning(daemon.leftovers(), row);

        // SIGKILL leaves the daemon no chance to clean up, so whatever disappears before the
        // restart went with the cores themselves.
        daemon.killHelper();
        // SIGTERM from the kernel: each core removes its own tunnel and routes and ends.
        EXPECT_TRUE(eventually([&] { return daemon.leftovers().processes.empty(); }, 5s))
            << ::testing::PrintToString(daemon.leftovers().processes);
        EXPECT_TRUE(eventually([&] { return daemon.leftovers().links.empty(); }, 5s));

        // Started only after the cores and links are gone, so this start-up has no survivors to
        // retire, only settings to put back.
        daemon.startHelper();
        expectFreshAfterRestart(daemon, before, row);
    }
}

// The cores ignore SIGTERM and so outlive the daemon. Each row then changes how their executable
// can be recognised before the daemon is started again.
TEST(DaemonSurvivors, TheNextStartUpRetiresCoresThatOutlivedTheDaemonBeforeItRestores) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    const std::filesystem::path tools = HelperDaemonWorld::toolsDirectory;
    struct Row {
        Backend backend;
        const char* how; // how the survivors are found
        // Runs between the kill and the restart, while the old cores are still running.
        std::function<void(HelperDaemonWorld&)> afterTheKill;
    };
    const std::vector<Row> rows = {
        {backends[0], "renamed while it runs: only as the owner of the tunnel device",
         [&](HelperDaemonWorld& daemon) {
             // The running core follows its file to xray.old, while a new file takes the installed
             // name. A search for the installed path therefore misses this core, and the tunnel
             // device is what still leads to it.
             daemon.inClient([&] {
                 std::filesystem::rename(tools / "xray", tools / "xray.old");
                 installStandIn(StandInCore::xray, tools);
             });
         }},
        {backends[1], "xray replaced while it runs (\" (deleted)\"), sing-box as it was",
         [&](HelperDaemonWorld& daemon) {
             // Removing the file leaves the running process alive on the unlinked program. The new
             // file at the same path is a different one, although the name matches.
             daemon.inClient([&] {
                 std::filesystem::remove(tools / "xray");
                 installStandIn(StandInCore::xray, tools);
             });
         }},
        {backends[2], "by its executable",
         [](HelperDaemonWorld&) {
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.backend.name) + ", " + row.how);
        HelperDaemonWorld daemon;
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();
        // Set before the start, so that the parent-death SIGTERM does not end the cores.
        daemon.setScenario(StandInCore::xray, {{"ignoreSigterm", true}});
        daemon.setScenario(StandInCore::singBox, {{"ignoreSigterm", true}});
        const HelperResponse started = daemon.start(startConfiguration(row.backend.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);

        daemon.killHelper();
        row.afterTheKill(daemon);
        // Gives a core that would end on the signal time to do so, so that the next look finds
        // real survivors.
        std::this_thread::sleep_for(300ms);
        const HelperDaemonWorld::Leftovers survived = daemon.leftovers();
        // The same check as for a live session: with the daemon dead, its cores and settings must
        // still be there, or the restart would have nothing to prove.
        expectSessionRunning(survived, row.backend);
        // Back to normal behaviour before the restart, since expectFreshAfterRestart starts and
        // stops new cores.
        daemon.setScenario(StandInCore::xray, nlohmann::json::object());
        daemon.setScenario(StandInCore::singBox, nlohmann::json::object());

        // Killed after their grace, then the DNS setting and the proxy go back.
        daemon.startHelper();
        // Looked at once, without waiting: the cores must be gone by the time startHelper returns.
        EXPECT_THAT(daemon.leftovers().processes, IsEmpty()) << "retired before the socket opened";
        expectFreshAfterRestart(daemon, before, row.backend);
    }
}

TEST(DaemonSurvivors, ACoreThatOutlivesItsRetirementKeepsTheRestoresUntilAStopFindsItGone) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts, cgroups and the daemon's system paths");
    // These two backends run a single core, so freezing one process holds the whole session. The
    // sing-box row would need two.
    for (const Backend& row : {backends[0], backends[2]}) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        FrozenGroup group; // after the world: thawed before the world kills what is left
        if (!group.usable()) {
            GTEST_SKIP() << noFreezer;
        }
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();
        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        const std::optional<StandInStart> core = daemon.coreStart(StandInCore::xray);
        ASSERT_TRUE(core.has_value());
        // Frozen before the daemon dies, the core can act neither on the parent-death signal nor
        // on the kill from the next start-up until it is thawed.
        ASSERT_TRUE(group.freeze(core->pid));
        daemon.killHelper();
        // The reference for the checks below: a daemon that holds back its restores must leave all
        // of this unchanged.
        const HelperDaemonWorld::Leftovers frozen = daemon.leftovers();

        daemon.startHelper();
        EXPECT_THAT(daemon.helperOutput(), HasSubstr("cores of an earlier run are still running"));
        const HelperDaemonWorld::Leftovers kept = daemon.leftovers();
        EXPECT_EQ(kept.processes, frozen.processes);
        EXPECT_EQ(kept.resolvConf, frozen.resolvConf) << "no DNS restore behind the core";
        EXPECT_EQ(kept.leaseRecord, frozen.leaseRecord);
        EXPECT_EQ(kept.proxyMode, frozen.proxyMode) << "no proxy restore behind the core";
        EXPECT_EQ(kept.proxySnapshot, frozen.proxySnapshot);
        const HelperResponse status = daemon.command("status");
        // Not ok and running together: the daemon has no session of its own, yet must not report
        // the machine as free.
        EXPECT_FALSE(status.ok);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.message, "Остановка VPN не подтверждена. Повторите отключение.");
        const HelperResponse stopped = daemon.command("stop");
        EXPECT_FALSE(stopped.ok);
        EXPECT_TRUE(stopped.running);
        EXPECT_EQ(stopped.message, stopUnconfirmed);
        // The failed stop must not restore DNS either while the core is still there.
        EXPECT_EQ(daemon.leftovers().resolvConf, frozen.resolvConf);
        const HelperResponse refused = daemon.start(startConfiguration(row.backend));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, stopUnconfirmed) << "a start runs the unconfirmed teardown first";

        ASSERT_TRUE(group.thaw());
        // The kernel removes the core's tunnel a moment after the core itself has gone.
        EXPECT_TRUE(eventually([&] {
            // Both conditions are read from one snapshot. The links are compared with the state
            // before the session, not with an empty list.
            const HelperDaemonWorld::Leftovers now = daemon.leftovers();
            return now.processes.empty() && now.links == before.links;
        })) << "the thawed core ends on the kill it was sent";
        // This stop has to succeed and leave nothing behind, as the next check confirms.
        const HelperResponse retried = daemon.command("stop");
        EXPECT_TRUE(retried.ok) << retried.message;
        EXPECT_EQ(retried.message, "Xray TUN отключён.");
        expectNothingLeft(daemon, before);
        EXPECT_TRUE(daemon.command("status").ok);
        // The daemon has not been restarted since its failed retirement, so this also shows that
        // the same process recovers fully and accepts a new session.
        expectFreshAfterRestart(daemon, before, row);
    }
}

} // namespace
} // namespace quenvar::test
