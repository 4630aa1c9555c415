// The installed daemon's teardown when a core survives its kill: a core frozen in a cgroup-v1 freezer cannot be
// ended even by SIGKILL until it is thawed. The stop then keeps what the session set, says so, and a later stop
// finishes the work; teardowns never run on top of each other.
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/e2e/daemon/FrozenGroup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr const char* stopUnconfirmed =
    "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";

// Signals sent to the whole process and not yet delivered (the ShdPnd mask of /proc/PID/status).
bool signalPending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
        }
    }
    return false;
}

// What the teardown may change, apart from the daemon's own process list.
void expectSameSessionState(const HelperDaemonWorld::Leftovers& now, const HelperDaemonWorld::Leftovers& running) {
    EXPECT_EQ(now.processes, running.processes) << "the core is still there";
    EXPECT_EQ(now.links, running.links);
    EXPECT_EQ(now.routes, running.routes);
    EXPECT_EQ(now.resolvConf, running.resolvConf);
    EXPECT_EQ(now.dnsRedirect, running.dnsRedirect);
    EXPECT_EQ(now.leaseRecord, running.leaseRecord);
    EXPECT_EQ(now.proxyMode, running.proxyMode);
    EXPECT_EQ(now.proxySocksHost, running.proxySocksHost);
    EXPECT_EQ(now.proxySnapshot, running.proxySnapshot);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(DaemonTeardown, ACoreThatSurvivesItsKillKeepsTheSessionUntilALaterStop) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts, cgroups and the daemon's system paths");
    struct Case {
        const char* name;
        ConnectionBackend backend;
        bool tunnel;
    };
    const std::vector<Case> cases = {
        {"Xray TUN", ConnectionBackend::xrayTUN, true},
        {"Системный прокси", ConnectionBackend::systemProxy, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        FrozenGroup group; // after the world: thawed before the world kills what is left
        if (!group.usable()) {
            GTEST_SKIP() << noFreezer;
        }
        daemon.setScenario(StandInCore::xray, {{"ignoreSigterm", true}});
        daemon.startHelper();
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();
        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        const HelperDaemonWorld::Leftovers running = daemon.leftovers();
        if (row.tunnel) {
            ASSERT_TRUE(running.leaseRecord);
        } else {
            ASSERT_EQ(running.proxyMode, "'manual'");
        }
        const std::optional<StandInStart> core = daemon.coreStart(StandInCore::xray);
        ASSERT_TRUE(core.has_value());
        ASSERT_TRUE(group.freeze(core->pid));

        const HelperResponse stopped = daemon.command("stop");
        EXPECT_FALSE(stopped.ok);
        EXPECT_TRUE(stopped.running);
        EXPECT_EQ(stopped.message, stopUnconfirmed);
        EXPECT_THAT(journal(daemon), EndsWith("] tunnel.stop-unconfirmed; owner=core\n"));
        // Neither the DNS setting nor the proxy goes back behind a core that may still run.
        expectSameSessionState(daemon.leftovers(), running);
        const HelperResponse status = daemon.command("status");
        EXPECT_FALSE(status.ok);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.message, "Остановка VPN не подтверждена. Повторите отключение.");
        const HelperResponse health = daemon.command("health");
        EXPECT_FALSE(health.ok);
        EXPECT_TRUE(health.running);
        EXPECT_EQ(health.message, "Остановка VPN не подтверждена. Проверка нового соединения недоступна.");

        ASSERT_TRUE(group.thaw());
        const HelperResponse retried = daemon.command("stop");
        EXPECT_TRUE(retried.ok) << retried.message;
        EXPECT_FALSE(retried.running);
        EXPECT_EQ(retried.message, "Xray TUN отключён.");
        expectNothingLeft(daemon, before);
        EXPECT_TRUE(daemon.command("status").ok);
    }
}

TEST(DaemonTeardown, TwoStopsAtOnceRunOneAfterTheOther) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts, cgroups and the daemon's system paths");
    HelperDaemonWorld daemon;
    FrozenGroup group;
    if (!group.usable()) {
        GTEST_SKIP() << noFreezer;
    }
    daemon.setScenario(StandInCore::xray, {{"ignoreSigterm", true}});
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    const std::optional<StandInStart> core = daemon.coreStart(StandInCore::xray);
    ASSERT_TRUE(core.has_value());
    ASSERT_TRUE(group.freeze(core->pid));

    // Both go to the one operations queue: the second teardown starts only when the first has given up, and retries
    // everything from the beginning instead of finding a half-done one.
    const auto sent = std::chrono::steady_clock::now();
    std::future<HelperResponse> first = std::async(std::launch::async, [&] { return daemon.command("stop"); });
    std::future<HelperResponse> second = std::async(std::launch::async, [&] { return daemon.command("stop"); });
    for (std::future<HelperResponse>* reply : {&first, &second}) {
        const HelperResponse stopped = reply->get();
        EXPECT_FALSE(stopped.ok);
        EXPECT_TRUE(stopped.running);
        EXPECT_EQ(stopped.message, stopUnconfirmed);
    }
    const auto retirement = std::chrono::milliseconds(3000 + 1000); // Xray's grace and kill waits
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * retirement - 100ms) << "the teardowns did not overlap";
    EXPECT_EQ(occurrences(journal(daemon), "tunnel.stop-unconfirmed; owner=core"), 2u);

    ASSERT_TRUE(group.thaw());
    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(daemon, before);
}

TEST(DaemonTeardown, SigtermDuringAStopWaitsForItAndTheNextStartUpPutsTheDNSBack) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts, cgroups and the daemon's system paths");
    HelperDaemonWorld daemon;
    FrozenGroup group;
    if (!group.usable()) {
        GTEST_SKIP() << noFreezer;
    }
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    const std::optional<StandInStart> core = daemon.coreStart(StandInCore::xray);
    ASSERT_TRUE(core.has_value());
    ASSERT_TRUE(group.freeze(core->pid));

    std::future<std::string> stopping = std::async(std::launch::async, [&] {
        return daemon.exchange(HelperRequest{"stop", std::nullopt}.encodedLine(), false, 30s);
    });
    // The stop is in its retirement once the frozen core holds the SIGTERM it sent.
    ASSERT_TRUE(eventually([&] { return signalPending(core->pid, SIGTERM); }));
    // The signal's own stop waits for the running teardown instead of being refused beside it (which would end the
    // process halfway through), then tries again itself; neither can confirm the frozen core.
    EXPECT_EQ(daemon.terminateHelper(30s), 0) << daemon.helperOutput();
    const std::string reply = stopping.get();
    EXPECT_THAT(reply, HasSubstr(std::string(stopUnconfirmed))) << "the stop in flight finished before the exit";
    EXPECT_EQ(occurrences(journal(daemon), "tunnel.stop-unconfirmed; owner=core"), 2u);
    EXPECT_TRUE(daemon.leftovers().leaseRecord) << "the session's DNS stays behind the core";

    ASSERT_TRUE(group.thaw());
    // The kernel removes the core's tunnel a moment after the core itself has gone.
    EXPECT_TRUE(eventually([&] {
        const HelperDaemonWorld::Leftovers now = daemon.leftovers();
        return now.processes.empty() && now.links.empty();
    })) << "the thawed core ends on the SIGTERM it was sent";
    daemon.startHelper();
    expectNothingLeft(daemon, before);
}

} // namespace
} // namespace quenvar::test
