// The installed daemon driven through its socket alone, for each backend: a start against the stand-in cores, HTTPS
// through what it set up, status and health, then a stop that leaves nothing but the working files, which go with
// "forget".
#include "helper/HelperSession.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Every row gets its own daemon world, so no backend sees what another left. The order within a
// row matters: the snapshot comes before the start, the checks of the running session before the
// stop, and the file checks on both sides of "forget".
TEST(DaemonBackends, EachBackendStartsCarriesHTTPSAndStopsLeavingOnlyItsFiles) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    struct Case {
        const char* name;
        ConnectionBackend backend;
        // MatchesRegex has to match the whole reply, so dots, brackets and plus signs of the text
        // are escaped, and only the millisecond figures may vary.
        const char* connectedPattern; // the start reply's text
        bool tunnel;
        // Whether a second core runs beside Xray, and so whether sing-box.json is written.
        bool singBox;
        const char* healthSource;
    };
    // Only the tunnel rows expect system-dns-ready in the reply: the proxy row leaves the system
    // resolver alone, as the resolv.conf check below confirms.
    const std::vector<Case> cases = {
        {"Xray TUN", ConnectionBackend::xrayTUN,
         "Xray TUN подключён\\.\n\\[Quenvar\\] previous-core-stopped=[0-9]+ms, core-launched=[0-9]+ms, "
         "system-dns-ready=[0-9]+ms, https-ready=[0-9]+ms",
         true, false, "startup-tun"},
        {"Xray + sing-box TUN", ConnectionBackend::singBoxTUN,
         "Xray \\+ sing-box TUN подключён\\.\n\\[Quenvar\\] previous-core-stopped=[0-9]+ms, core-launched=[0-9]+ms, "
         "system-dns-ready=[0-9]+ms, https-ready=[0-9]+ms",
         true, true, "startup-tun"},
        {"Системный прокси", ConnectionBackend::systemProxy,
         "Системный прокси подключён\\. Это не полный туннель\\.\n\\[Quenvar\\] previous-core-stopped=[0-9]+ms, "
         "core-launched=[0-9]+ms, https-ready=[0-9]+ms",
         false, false, "startup-proxy"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HelperDaemonWorld daemon;
        daemon.startHelper();
        // Taken with the daemon up but no session yet, so the comparison after the stop covers
        // just what the session added.
        const HelperDaemonWorld::Leftovers before = daemon.leftovers();

        const HelperResponse started = daemon.start(startConfiguration(row.backend));
        ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
        EXPECT_TRUE(started.running);
        EXPECT_THAT(started.message, MatchesRegex(row.connectedPattern));
        EXPECT_EQ(started.version, "1.0.0-app14");
        EXPECT_THAT(journal(daemon),
                    HasSubstr("tunnel.health; ok=true; core-running=true; source=" + std::string(row.healthSource)));

        const HelperDaemonWorld::Leftovers running = daemon.leftovers();
        if (row.tunnel) {
            EXPECT_THAT(running.links, ElementsAre("utun0")) << "one tunnel, the lowest free number";
            EXPECT_THAT(running.resolvConf, HasSubstr("nameserver 127.0.0.1"));
            EXPECT_TRUE(running.dnsRedirect);
            // By name through the session's resolver, as any program of the user.
            const CurlRun named = curlInClient(daemon, {"--noproxy", "*"}, daemon.world().endpoints()[1].url);
            EXPECT_EQ(named.status, 0) << named.errors;
            EXPECT_EQ(named.output, "204");
            const CurlRun tunnelled = curlInClient(daemon, tunnelOnly(daemon), daemon.world().endpoints()[0].url);
            EXPECT_EQ(tunnelled.status, 0) << "through the tunnel: " << tunnelled.errors;
            EXPECT_EQ(tunnelled.output, "204");
        } else {
            // Proxy mode adds no link and keeps resolv.conf as it was. What changes is the
            // desktop's proxy settings, with a snapshot present while it runs.
            EXPECT_THAT(running.links, IsEmpty());
            EXPECT_EQ(running.resolvConf, HelperDaemonWorld::resolvConfText);
            // The inner single quotes are part of the value as the settings tool prints strings.
            // The port is a number and has none.
            EXPECT_EQ(running.proxyMode, "'manual'");
            EXPECT_EQ(running.proxySocksHost, "'127.0.0.1'");
            EXPECT_EQ(daemon.proxySetting("org.gnome.system.proxy.socks", "port"), "10889");
            EXPECT_TRUE(running.proxySnapshot);
            // Through the local SOCKS port the proxy setting names, with the session's own password.
            const CurlRun https = curlInClient(daemon, {"--noproxy", "", "--proxy", "socks5h://127.0.0.1:10889"},
                                               daemon.world().endpoints()[1].url);
            EXPECT_EQ(https.status, 0) << https.errors;
            EXPECT_EQ(https.output, "204");
        }
        // The start has already been answered, so the launch record is there or never will be, and
        // a wait of 0 ms is enough.
        EXPECT_EQ(daemon.coreStart(StandInCore::singBox, std::chrono::milliseconds(0)).has_value(), row.singBox);
        // Every signal of the cores at its default and none blocked, the C library's internal ones included.
        for (const StandInCore core : {StandInCore::xray, StandInCore::singBox}) {
            const std::optional<StandInStart> start = daemon.coreStart(core, std::chrono::milliseconds(0));
            // A core that was not launched has no record, as with sing-box in the first and third
            // rows, and is skipped.
            if (start) {
                EXPECT_THAT(start->ignoredSignals, IsEmpty());
                EXPECT_THAT(start->blockedSignals, IsEmpty());
            }
        }

        const HelperResponse status = daemon.command("status");
        EXPECT_TRUE(status.ok) << status.message;
        EXPECT_TRUE(status.running);
        const HelperResponse health = daemon.command("health");
        EXPECT_TRUE(health.ok) << health.message;
        EXPECT_TRUE(health.running);

        const HelperResponse stopped = daemon.command("stop");
        EXPECT_TRUE(stopped.ok);
        EXPECT_FALSE(stopped.running);
        EXPECT_EQ(stopped.message, SessionMessages::stopped);
        expectNothingLeft(daemon, before);
        EXPECT_NE(curlInClient(daemon, tunnelOnly(daemon), daemon.world().endpoints()[0].url).status, 0)
            << "nothing is carried through a tunnel after the stop";
        // The one request in a tunnel row is the run made while connected. The run after the stop
        // must not add a second, and in the proxy row none may arrive at all.
        EXPECT_EQ(daemon.tunnelOnlyServer().requests().size(), row.tunnel ? 1u : 0u);
        for (const char* file : {"runtime.json", "xray.log"}) {
            EXPECT_TRUE(daemon.clientFileExists(stateFile(file))) << file << " stays until forget";
        }
        // Checked against the row's flag, because a session without sing-box must not leave its
        // configuration behind either.
        EXPECT_EQ(daemon.clientFileExists(stateFile("sing-box.json")), row.singBox);

        const HelperResponse forgotten = daemon.command("forget");
        EXPECT_TRUE(forgotten.ok) << forgotten.message;
        EXPECT_FALSE(forgotten.running);
        // All three names are checked for every backend. Where sing-box.json was never written,
        // its absence holds anyway.
        for (const char* file : {"runtime.json", "xray.log", "sing-box.json"}) {
            EXPECT_FALSE(daemon.clientFileExists(stateFile(file))) << file;
        }
        // The log went with "forget", so the daemon answers with its text for having no Xray log.
        EXPECT_EQ(daemon.command("logs").message, "Пока нет журнала Xray.");
        // Ended last, since the commands above need it running. A status of 0 means that it shut
        // down in order.
        EXPECT_EQ(daemon.terminateHelper(), 0) << daemon.helperOutput();
    }
}

} // namespace
} // namespace quenvar::test
