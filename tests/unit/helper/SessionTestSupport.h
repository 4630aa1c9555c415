#pragma once

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "QuenvarCore/platform/NetworkInspection.h"
#include "helper/CoreProcess.h"
#include "helper/HelperSession.h"
#include "helper/LocalInbounds.h"
#include "helper/SystemDNSLease.h"
#include "helper/SystemProxy.h"
#include "helper/TunnelInspector.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/HelperTestSupport.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {

using namespace std::chrono_literals;

// The calls the doubles saw, in order, from every thread.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls from the start of the `index`-th teardown on (each teardown begins by retiring the retained
    // runtime child); empty when there was none.
    std::vector<std::string> fromTeardown(std::size_t index) const {
        std::lock_guard lock(mutex_);
        std::size_t seen = 0;
        for (std::size_t at = 0; at < calls_.size(); ++at) {
            if (calls_[at] == "retire-retained" && seen++ == index) {
                return {calls_.begin() + static_cast<std::ptrdiff_t>(at), calls_.end()};
            }
        }
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A DNS store holding one value per interface, as a per-link resolver does.
class LoggedDNSStore final : public SystemDNSStore {
public:
    LoggedDNSStore(CallLog& log, std::function<void()> onAdd, bool refuse)
        : log_(log)
        , onAdd_(std::move(onAdd))
        , refuse_(refuse) {}
    bool hasValue(const SessionDNSKey&) override { return false; }
    bool addTemporaryValue(const SessionDNSKey& key) override {
        log_.add("dns-add " + key.interfaceName);
        if (onAdd_) {
            onAdd_();
        }
        if (refuse_) {
            return false;
        }
        held_ = key.identifier;
        return true;
    }
    bool holdsSessionValue(const SessionDNSKey& key) override { return held_ == key.identifier; }
    void removeValue(const SessionDNSKey&) override {
        log_.add("dns-remove");
        held_.clear();
    }
    void endSession(const SessionDNSKey&) override { log_.add("dns-end"); }
    int lastStatus() const noexcept override { return refuse_ ? -13 : 0; }

private:
    CallLog& log_;
    std::function<void()> onAdd_;
    bool refuse_;
    std::string held_;
};

// The operations queue as the tests see it: blocks are kept and run when the test says so.
class HeldBlocks {
public:
    OperationsEnqueue enqueue() {
        return [this](std::function<void()> block) {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }
    bool waitForBlocks(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void runAll() {
        std::deque<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex_);
            blocks.swap(blocks_);
        }
        for (auto& block : blocks) {
            block();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> blocks_;
};

// What a stand-in script core does: its output, then either a long sleep or an exit. With `exitWhen` it first
// waits for that file to exist, so that a test decides the moment of the exit.
struct ScriptCore {
    std::string output;            // none by default, so that the journal holds only the helper's lines
    std::optional<int> exitStatus; // none: runs until stopped
    std::optional<std::filesystem::path> exitWhen;
    std::string script() const {
        std::string text = "#!/bin/sh\n";
        if (exitWhen) {
            text += "while [ ! -e '" + exitWhen->string() + "' ]; do /bin/sleep 0.01; done\n";
        }
        if (!output.empty()) {
            text += "echo '" + output + "'\n";
        }
        text += exitStatus ? "exit " + std::to_string(*exitStatus) + "\n" : "exec /bin/sleep 60\n";
        return text;
    }
};

inline const std::string sessionTunnel = "utun4";
inline const std::string physicalLink = "eth0";

// One helper session over doubles: the network, ports, DNS store, proxy, health check, retirement and the
// operations queue are the test's; the cores are small shell scripts in the helper-tools directory, started for
// real, so that their exits, the journal and the runtime files are real too.
class SessionHarness {
public:
    // The world the doubles show.
    struct Network {
        std::optional<std::string> defaultRoute = physicalLink;
        std::optional<std::string> probeRoute = physicalLink; // of the public destinations, outside the tunnel
        std::string tunnelName = sessionTunnel;
        std::optional<std::string> foreignTunnelAddress; // another interface holding 169.254.77.2 before start
        std::optional<std::string> otherVPN;             // the interface 1.1.1.1 leaves through, before start
        bool tunnelAppears = true;
        int tunnelPollsBeforeUp = 2;
        bool ipv6RouteLeaksOnRecheck = false;
        std::set<std::uint16_t> takenPorts;                                           // open before the core runs
        std::set<std::uint16_t> corePorts{localSocksPort, healthPort, systemDNSPort}; // opened by a running core
        std::function<void()> onTunnelLookup;
    };

    SessionHarness() {
        paths = SystemPaths::underRoot(directory.root());
        std::filesystem::create_directories(paths.helperToolsDirectory);
        setXray({});
        setSingBox({});
        rebuild();
    }

    void setXray(const ScriptCore& core) { directory.writeFile(relativeTool("xray"), core.script(), 0755); }
    void setSingBox(const ScriptCore& core) { directory.writeFile(relativeTool("sing-box"), core.script(), 0755); }
    void removeTool(std::string_view name) { std::filesystem::remove(paths.helperToolsDirectory / name); }

    // A new session object over the same service and doubles, for tests that change a facility first.
    void rebuild() { session = HelperSession::create(service, facilities()); }

    SessionFacilities facilities() {
        SessionFacilities made;
        made.paths = paths;
        made.stateDirectoryOwner = ::geteuid();
        made.helperEnvironment = {"PATH=/usr/bin:/bin"};
        made.clock = &clock;
        made.sleep = [this](std::chrono::milliseconds duration) {
            clock.advance(duration);
            // Real cores run beside the manual clock: give them a moment.
            std::this_thread::sleep_for(1ms);
        };
        made.isLocalPortOpen = [this](std::uint16_t port) {
            return portOpen(port);
        };
        made.interfaceName = [this](std::string_view address) -> std::optional<std::string> {
            if (address != tunnelAddress) {
                return std::nullopt;
            }
            if (network.onTunnelLookup) {
                network.onTunnelLookup();
            }
            if (tunnelUp()) {
                return network.tunnelName;
            }
            return network.foreignTunnelAddress;
        };
        made.routes.routeInterface = [this](std::string_view destination) {
            return route(destination);
        };
        made.routes.physicalPPPInterfaceNames = [] {
            return std::vector<std::string>{};
        };
        made.routes.isTunnelInterface = [](std::string_view name, const std::vector<std::string>&) {
            return isTunnelInterface(name, {}, name.substr(0, 2) == "wg" ? "wireguard" : "");
        };
        made.chooseTunnelInterface = [this] {
            return network.tunnelName;
        };
        made.random = std::make_shared<CountingRandomSource>();
        made.makeDNSStore = [this]() -> std::shared_ptr<SystemDNSStore> {
            return std::make_shared<LoggedDNSStore>(calls, onDNSAdd, refuseDNS);
        };
        made.applySystemProxy = [this] {
            calls.add("apply-proxy");
            if (applyProxyError) {
                throw *applyProxyError;
            }
        };
        made.restoreSystemProxy = [this] {
            calls.add("restore-proxy");
            if (restoreProxyError) {
                throw *restoreProxyError;
            }
        };
        made.healthCheck = [this](const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                                  std::uint16_t probePort, const std::optional<std::string>& password,
                                  double timeoutSeconds, const std::function<bool()>& shouldContinue) {
            healthCalls.push_back({interfaceName, capturePort, probePort, password, timeoutSeconds});
            return health(shouldContinue);
        };
        made.retireCore = [this](const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times) {
            const std::string name = core->command().executable.filename().string();
            calls.add("retire " + name + " " + std::to_string(times.graceMilliseconds) + "/" +
                      std::to_string(times.killMilliseconds));
            if (surviving.count(name) != 0) {
                return false; // it outlived its kill
            }
            if (onRetire) {
                onRetire(name);
            }
            return retireCoreProcess(core, times);
        };
        made.waitForProtectedRoutesGone = [this] {
            calls.add("routes-gone");
            return routesGo;
        };
        made.retireSurvivors = [this] {
            if (!survivorsGone) {
                return true;
            }
            calls.add("retire-survivors");
            return survivorsGone();
        };
        made.lastCoreLogLine = [this] {
            return lastJournalLine();
        };
        made.protectedRuntime.hasRetained = [this] {
            return retainedChild;
        };
        made.protectedRuntime.retireRetained = [this] {
            calls.add("retire-retained");
            return retainedRetires;
        };
        made.enqueue = queue.enqueue();
        made.onSpawnThread = onSpawnThread;
        return made;
    }

    std::string configuration(const HelperBackendSettings& backend = {},
                              const nlohmann::json& location = fixtures::routeConfiguration()) const {
        return encodeBase64(receivedDocument(location, backend).dump());
    }
    HelperResponse start(const HelperBackendSettings& backend = {}) {
        return session->start(configuration(backend), service.cancellationGeneration());
    }

    std::shared_ptr<CoreProcess> xray() {
        return service.withState([](const XrayServiceState& state) { return state.process; });
    }
    std::shared_ptr<CoreProcess> singBox() {
        return service.withState([](const XrayServiceState& state) { return state.bridge; });
    }
    std::filesystem::path journalFile() const { return paths.helperStateDirectory / "xray.log"; }
    std::vector<std::string> journalLines() const {
        std::ifstream in(journalFile());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The journal's last line without its time stamp.
    std::string lastJournalText() const {
        const std::vector<std::string> lines = journalLines();
        if (lines.empty()) {
            return {};
        }
        const std::size_t text = lines.back().find("] ");
        return text == std::string::npos ? lines.back() : lines.back().substr(text + 2);
    }
    std::string expectedPassword() const {
        CountingRandomSource random;
        return makeSessionPassword(random);
    }

    TempDirectory directory;
    SystemPaths paths;
    // Moves only when the session sleeps or a double says so.
    ManualClock clock{Clock::WallTime(), Clock::MonotonicTime(100s)};
    CallLog calls;
    HeldBlocks queue;
    Network network;
    // After what its leases and cores report to, so that it goes first.
    XrayService service;
    std::shared_ptr<HelperSession> session;

    // Health check: each attempt takes `healthAttempt` of manual time; `healthOutcome` decides, default a pass.
    struct HealthCall {
        std::optional<std::string> interfaceName;
        std::uint16_t capturePort;
        std::uint16_t healthPort;
        std::optional<std::string> password;
        double timeoutSeconds;
    };
    std::vector<HealthCall> healthCalls;
    std::chrono::milliseconds healthAttempt{120};
    std::function<TunnelHealth::Outcome()> healthOutcome;
    std::function<void()> onHealthCheck;

    bool refuseDNS = false;
    std::function<void()> onDNSAdd;
    std::optional<SystemError> applyProxyError;
    std::optional<SystemError> restoreProxyError;
    std::set<std::string> surviving; // core names that outlive their kill
    std::function<void(const std::string&)> onRetire;
    bool routesGo = true;
    bool retainedChild = false;
    bool retainedRetires = true;
    std::function<void(const std::function<void()>&)> onSpawnThread; // set before rebuild()
    // What an earlier run left: empty, nothing (and no call is logged); else whether none remains after a retirement.
    std::function<bool()> survivorsGone;

private:
    std::string relativeTool(std::string_view name) const {
        return (paths.helperToolsDirectory.lexically_relative(directory.root()) / name).string();
    }

    bool recordedAndRunning(const std::shared_ptr<CoreProcess>& core) const { return core && core->isRunning(); }

    bool portOpen(std::uint16_t port) {
        if (onPortPoll) {
            onPortPoll(port);
        }
        if (network.takenPorts.count(port) != 0) {
            return true;
        }
        const std::shared_ptr<CoreProcess> core = xray();
        return core && core->isRunning() && network.corePorts.count(port) != 0;
    }

    bool tunnelUp() {
        if (!network.tunnelAppears) {
            return false;
        }
        const ConnectionBackend backend =
            service.withState([](const XrayServiceState& state) { return state.backend; });
        const std::shared_ptr<CoreProcess> owner = backend == ConnectionBackend::singBoxTUN ? singBox() : xray();
        if (!recordedAndRunning(owner)) {
            return false;
        }
        if (tunnelPolls_ < network.tunnelPollsBeforeUp) {
            ++tunnelPolls_;
            return false;
        }
        return true;
    }

    std::optional<std::string> route(std::string_view destination) {
        if (destination == "default") {
            return network.defaultRoute;
        }
        if (tunnelPolls_ >= network.tunnelPollsBeforeUp && tunnelUpNow()) {
            if (destination == routeProbeDestinations[2] && network.ipv6RouteLeaksOnRecheck && ipv6Lookups_++ > 0) {
                return physicalLink;
            }
            return network.tunnelName;
        }
        if (network.otherVPN && destination == "1.1.1.1") {
            return network.otherVPN;
        }
        return network.probeRoute;
    }

    bool tunnelUpNow() {
        const ConnectionBackend backend =
            service.withState([](const XrayServiceState& state) { return state.backend; });
        const std::shared_ptr<CoreProcess> owner = backend == ConnectionBackend::singBoxTUN ? singBox() : xray();
        return network.tunnelAppears && recordedAndRunning(owner);
    }

    TunnelHealth::Outcome health(const std::function<bool()>& shouldContinue) {
        clock.advance(healthAttempt);
        if (onHealthCheck) {
            onHealthCheck();
        }
        if (healthOutcome) {
            return healthOutcome();
        }
        TunnelHealth::Outcome outcome;
        outcome.passedPaths = {TunnelHealth::Path::capture, TunnelHealth::Path::transport};
        outcome.ok = shouldContinue();
        outcome.details = "capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.01 0.02 0.03 0.04";
        return outcome;
    }

    // As the status command reads it: the journal's last non-empty line. The journal's readers run on their own
    // threads, so the core's last words may take a moment to land.
    std::optional<std::string> lastJournalLine() const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            std::vector<std::string> lines = journalLines();
            while (!lines.empty() && lines.back().empty()) {
                lines.pop_back();
            }
            if (!lines.empty() && lines.back().find(expectedLastWords) != std::string::npos) {
                return lines.back();
            }
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < deadline);
        const std::vector<std::string> lines = journalLines();
        return lines.empty() ? std::nullopt : std::optional<std::string>(lines.back());
    }

public:
    std::function<void(std::uint16_t)> onPortPoll;
    // The text the journal's last line is waited for (see lastJournalLine).
    std::string expectedLastWords;

private:
    int tunnelPolls_ = 0;
    int ipv6Lookups_ = 0;
};

} // namespace quenvar::test
