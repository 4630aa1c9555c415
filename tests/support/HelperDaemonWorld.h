#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestWorld.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar::test {

// The installed helper as a user's machine runs it (root only): the real QuenvarVPNHelper binary in the client
// namespaces of a TestWorld, with tmpfs over /run, /var/lib, /usr/local and /root, the stand-in cores in the
// helper-tools directory, the stand-in client (root-owned, at clientProgram) as the trusted client and its LD_PRELOAD
// library at clientPreload, a planted seat0 whose active session belongs to `seatOwner` (root by default), a private
// /etc/resolv.conf, and root's session bus (dbus-daemon, dconf through activation) for the GNOME proxy settings. The
// daemon gets an empty environment, as a service does. Requests are made from a thread inside the namespaces, so they
// reach the daemon's socket as the application does. Construction throws std::runtime_error naming the step that
// failed.
class HelperDaemonWorld {
public:
    static constexpr const char* toolsDirectory = "/usr/local/libexec/org.quenvar.vpn";
    static constexpr const char* stateDirectory = "/var/lib/QuenvarVPN";
    static constexpr const char* socketPath = "/var/run/org.quenvar.vpn.helper.sock";
    static constexpr const char* resolvConf = "/etc/resolv.conf";
    static constexpr const char* resolvConfText = "nameserver 198.51.100.1\n";
    static constexpr const char* clientProgram = "/usr/local/bin/quenvar-standin-client";
    static constexpr const char* clientPreload = "/usr/local/lib/quenvar-standin-client-preload.so";

    // `peerRelay`: the stand-ins' tunnels carry their packets to the internet namespace (the scenario key
    // "peerNamespace"), so that traffic routed into the tunnel reaches the endpoints. `moreTmpfs`: further existing
    // directories the world covers with a tmpfs of its own (an installation's /etc/systemd/system and /opt).
    // `moreServiceNames`: host names of further HTTPS fakes (world().startHTTPSService) besides the runtime's.
    explicit HelperDaemonWorld(bool peerRelay = true, uid_t seatOwner = 0,
                               std::vector<std::filesystem::path> moreTmpfs = {},
                               std::vector<std::string> moreServiceNames = {});
    ~HelperDaemonWorld();
    HelperDaemonWorld(const HelperDaemonWorld&) = delete;
    HelperDaemonWorld& operator=(const HelperDaemonWorld&) = delete;

    TestWorld& world() noexcept { return world_; }
    // An HTTPS server holding the first endpoint's name and certificate at an address of the internet namespace
    // that drops every packet arriving over the veth: only traffic carried through a tunnel reaches it.
    static constexpr const char* tunnelOnlyAddress = "203.0.113.80";
    ScriptedHTTPSServer& tunnelOnlyServer() noexcept { return *tunnelOnly_; }
    const NamespaceWorld& namespaces() const noexcept { return world_.namespaces(); }

    // An installation's own directories, for `moreTmpfs`: the systemd unit's and the installed bundle's.
    static std::vector<std::filesystem::path> installationTrees() { return {"/etc/systemd/system", "/opt"}; }
    static constexpr const char* installedBundle = "/opt/QuenvarVPN";
    static constexpr const char* systemctlLog = "/run/quenvar-test-systemctl.log";
    // Makes the client namespaces a machine the application installs its helper on (a world made with
    // installationTrees() among `moreTmpfs`): `bundle` copied to installedBundle, systemd taken as running, and a
    // systemctl stand-in that notes every call in systemctlLog and whose restart stops the helper it started before
    // and starts the installed one detached, with an empty environment, as the service manager would.
    void prepareInstallation(const std::filesystem::path& bundle);
    // The helper the systemctl stand-in started last, or -1 before any.
    pid_t installedHelperPid() const;

    // Starts the daemon and waits until its socket accepts a connection.
    void startHelper();
    // SIGTERM to the daemon; its exit status (as from waitpid), or -1 when it did not end within `timeout`.
    int terminateHelper(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGKILL to the daemon, as a crash ends it: nothing of its own teardown runs. Returns once it is reaped.
    void killHelper();
    bool helperRunning() const;
    pid_t helperPid() const noexcept { return helper_; }
    // What the daemon wrote to standard output and error (the installed one's too).
    std::string helperOutput() const;

    // One request and its reply over the socket; throws std::runtime_error when no reply line came.
    HelperResponse request(const HelperRequest& request);
    HelperResponse command(const std::string& name) { return request({name, std::nullopt}); }
    // A start with this configuration document, base64-coded as the application sends it.
    HelperResponse start(const std::string& configuration);
    // The raw bytes of one exchange: `bytes` sent (then the write side shut when `shutWrite`), everything the daemon
    // sent until it closed or `timeout` passed.
    std::string exchange(const std::string& bytes, bool shutWrite = false,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Installs the protected runtime this build made and its signature in the helper-tools directory, the runtime
    // with `mode` (the installation's is 0755). The test certificate also names the runtime's service host, whose
    // fake the test starts with world().startHTTPSService.
    void installProtectedRuntime(mode_t mode = 0755);

    // The scenario of a stand-in for its next starts (the peer relay added when the world has one). With
    // `relayFromTheSecondStart`, the next start has no relay, so its tunnel leads nowhere, and the starts after it
    // have one.
    void setScenario(StandInCore core, nlohmann::json scenario, bool relayFromTheSecondStart = false);
    std::optional<StandInStart> coreStart(StandInCore core,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::filesystem::path coreExecutable(StandInCore core) const;

    // Runs `work` inside the client namespaces (where the daemon's files, links and routes are).
    void inClient(const std::function<void()>& work) const { world_.namespaces().runInClient(work); }
    // A file of the client's mount namespace; empty when absent.
    std::string readClientFile(const std::filesystem::path& file) const;
    bool clientFileExists(const std::filesystem::path& file) const;

    // The client namespace's state the daemon may change: links other than lo and eth0, routes through them,
    // the resolver file and its nft redirect, the GNOME proxy mode and SOCKS host, the proxy snapshot, and the
    // processes running in the client namespace besides the daemon (started or installed) and the buses.
    struct Leftovers {
        std::vector<std::string> links;
        std::vector<std::string> routes;
        std::string resolvConf;
        bool dnsRedirect = false;
        bool leaseRecord = false;
        std::string proxyMode;
        std::string proxySocksHost;
        bool proxySnapshot = false;
        std::vector<std::string> processes; // "pid exe"
    };
    Leftovers leftovers() const;
    // The GNOME proxy keys as root's session sees them ("gsettings get"), and a change of root's own.
    std::string proxySetting(const std::string& schema, const std::string& key) const;
    void setProxySetting(const std::string& schema, const std::string& key, const std::string& value);

    // Who logind's seat0 record says is at the console: a user, or nobody.
    void setSeatUser(std::optional<uid_t> uid);
    // Root's session bus, with the dconf it activated: it ends and its socket goes, as at a logout, and comes back.
    void stopSessionBus();
    void startSessionBus();
    // A system bus at /run/dbus/system_bus_socket with a logind stand-in on it, for the daemon's watch of sessions.
    LogindStandIn& startSystemBus();

private:
    void killClientProcesses();

    TempDirectory files_;
    TestWorld world_;
    std::unique_ptr<ScriptedHTTPSServer> tunnelOnly_;
    bool peerRelay_;
    pid_t helper_ = -1;
    pid_t sessionBus_ = -1;
    std::unique_ptr<PrivateBus> systemBus_;
    std::unique_ptr<LogindStandIn> logind_;
};

} // namespace quenvar::test
