#pragma once

#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {

// A network check text with a working resolver and every encrypted one.
inline constexpr std::string_view cannedNetworkReport =
    "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true\n"
    "network.dns; path=system; code=0; ipv4=1; ipv6=0; ms=3\n"
    "network.doh; path=cf-host; result=ok\nnetwork.doh; path=cf-ip; result=ok\nnetwork.doh; path=google-host; "
    "result=ok";

inline EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// A protected attempt that only counts its cancels.
class CountingAttempt final : public NativeDesktopImportAttempt {
public:
    void cancel() noexcept override { ++cancels; }
    std::atomic<int> cancels{0};
};

// Puts an attempt into the process's protected connection for the scope and takes it out again.
class RetainedAttempt {
public:
    RetainedAttempt()
        : attempt(std::make_shared<CountingAttempt>()) {
        std::lock_guard lock(NativeDesktopProtectedConnection::shared().lock);
        NativeDesktopProtectedConnection::shared().retained = attempt;
    }
    ~RetainedAttempt() {
        std::lock_guard lock(NativeDesktopProtectedConnection::shared().lock);
        NativeDesktopProtectedConnection::shared().retained.reset();
    }
    std::shared_ptr<CountingAttempt> attempt;
};

// The model's world: a manual clock and timers, in-memory user defaults, the user's directories and the helper
// socket in a temporary directory, an injected tunnel interface and a network check that answers at once and counts
// its runs. The model is not a preview unless asked.
class ModelFixture : public ::testing::Test {
protected:
    ModelFixture() {
        bundle_.shortVersion = "2.5.0";
        bundle_.version = "42";
        bundle_.identifier = "org.quenvar.vpn.macos";
    }
    // The models are gone by now; their tasks end here, while the timers they wait on still exist.
    ~ModelFixture() override {
        QThreadPool::globalInstance()->waitForDone(10'000);
        drainEvents();
    }

    ClientModelDependencies dependencies(std::vector<std::string> arguments = {"QuenvarVPN"},
                                         std::map<std::string, std::string> environment = {}) {
        ClientModelDependencies result;
        result.clock = &clock_;
        result.timers = &timers_;
        result.random = &random_;
        result.userDefaults = defaults_;
        result.bundle = bundle_;
        const std::filesystem::path home = directory_.path("home");
        result.paths = UserPaths{home, home / "data", home / "config", home / "cache", directory_.root()};
        result.helperSocket = socketPath();
        result.startMode = StartMode::decide(std::move(arguments), bundle_.identifier, environmentOf(environment));
        result.interfaceName = [tunnel = tunnelInterface_](std::string_view address) -> std::optional<std::string> {
            std::lock_guard lock(tunnel->mutex);
            return address == ClientModel::tunnelAddress ? tunnel->name : std::nullopt;
        };
        result.networkCheck = [runs = networkChecks_](std::stop_token) {
            ++*runs;
            return std::string(cannedNetworkReport);
        };
        return result;
    }

    std::unique_ptr<ClientModel> makeModel(std::vector<std::string> arguments = {"QuenvarVPN"},
                                           std::map<std::string, std::string> environment = {}, bool preview = false) {
        return std::make_unique<ClientModel>(dependencies(std::move(arguments), std::move(environment)), preview);
    }

    std::filesystem::path socketPath() const { return directory_.path("helper.sock"); }
    std::filesystem::path diagnosticsDirectory() const { return directory_.path("home/data/QuenvarVPN/Diagnostics"); }

    void setTunnelInterface(std::optional<std::string> name) {
        std::lock_guard lock(tunnelInterface_->mutex);
        tunnelInterface_->name = std::move(name);
    }

    // The run's lines in the history that carry the text, in order (without the failed attempt's copy of them).
    static std::vector<std::string> historyLines(ClientModel& model, std::string_view text) {
        std::vector<std::string> found;
        std::string report = model.diagnosticHistory().report();
        report = report.substr(0, report.find("\n\ndiagnostics.last-failed-attempt;"));
        std::size_t start = 0;
        while (start < report.size()) {
            const std::size_t end = std::min(report.find('\n', start), report.size());
            const std::string line = report.substr(start, end - start);
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
            start = end + 1;
        }
        return found;
    }

    // Runs the start-up to its end.
    static void startUp(ClientModel& model) {
        model.start();
        ASSERT_TRUE(pumpUntil([&] { return !model.isStarting(); })) << "the start-up did not end";
    }

    TempDirectory directory_;
    ModelClock clock_;
    ManualTimers timers_{clock_};
    FixedRandomSource random_;
    std::shared_ptr<InMemoryKeyValueStore> defaults_ = std::make_shared<InMemoryKeyValueStore>();
    BundleInfo bundle_;
    std::shared_ptr<std::atomic<int>> networkChecks_ = std::make_shared<std::atomic<int>>(0);

private:
    struct Tunnel {
        std::mutex mutex;
        std::optional<std::string> name;
    };
    std::shared_ptr<Tunnel> tunnelInterface_ = std::make_shared<Tunnel>();
};

inline ServerProfile location(std::string name, std::string id, std::optional<std::string> description = std::nullopt,
                              std::string flag = "🇩🇪") {
    ServerProfile profile;
    profile.id = std::move(id);
    profile.name = std::move(name);
    profile.flag = std::move(flag);
    profile.serverDescription = std::move(description);
    profile.configData = "{}";
    return profile;
}

} // namespace quenvar::test
