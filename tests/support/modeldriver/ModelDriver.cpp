// The application's model as a program of its own, for the end-to-end tests: it runs the shared model's real
// facilities (the helper socket, the tunnel-address look-up, QTimers, the user's directories) in whatever namespaces
// it was started in, takes one command per line on standard input and reports what the views would see as one JSON
// object per line on standard output.
//
//   start         the start-up, as the main view runs it
//   disconnect    the connect button's stop
//   toggle        the connect button
//   validate L    the import sheet's check of the text L: {"event":"validated","outcome":...,"link":...}
//   import L      the user's confirmed import of the link L (the explicit-import refresh)
//   subscription  {"event":"subscription","profiles":[names],"title":...,"summary":...}: what the views show of it
//   exit          the stop before quitting; exit-update the stop before an update: {"event":"exited","outcome":...}
//   backend RAW   the connection method's save ("singBoxTUN"): {"event":"saved","outcome":...}
//   rules JSON    the routing save, {"mode":RAW,"paths":[...],"rules":[{"enabled","kind","value"}...]}: "saved"
//   remove        the subscription's removal: {"event":"removed","outcome":...}
//   store-link URL  the link into the credentials file, for the next driver in this home, as an import leaves it:
//                 {"event":"stored","outcome":...}
//   history       {"event":"history","text":...}: the diagnostics history, the log sink's lines included
//   quit          ends the program
//
// With the arguments "--direct-installation BUNDLE" the model installs the helper as the application installed at
// BUNDLE does, through its own installation gate, with the direct runner in place of the prompt (the driver runs as
// root).
//
// An outcome is "done" or the description of the error. The user defaults live in the settings file of the user's
// directories, so that a later driver in the same home reads what an earlier one stored.
//
// Reports: {"event":"state",...} whenever state, helperStatusUncertain, helperInstalled or the connected moment
// changed, or the connected location, a refresh or latency test running, the subscription refresh state or the count
// of reconnects for new settings (a report of a save comes after the states its reconnect went through);
// {"event":"diagnostics","text":...}
// at every assignment of the status line; {"event":"elapsed", "seconds":N} when the connected counter changes;
// {"event":"started"} once the start-up has ended.
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/ModelTask.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "tests/support/DirectInstallation.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace quenvar;

void emitLine(const nlohmann::json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

nlohmann::json stateOf(const ClientModel& model) {
    return {{"event", "state"},
            {"phase", std::string(model.state().caseName())},
            {"message", model.state().message},
            {"uncertain", model.helperStatusUncertain()},
            {"installed", model.helperInstalled()},
            {"connected", model.isConnected()},
            {"starting", model.isStarting()},
            {"location", model.connectedProfile() ? model.connectedProfile()->name : std::string()},
            {"refreshing", model.isRefreshing()},
            {"testingLatency", model.isTestingLatency()},
            {"reconnects", model.reconnectRequests()},
            {"refresh", static_cast<int>(model.subscriptionRefreshState().kind)},
            {"refreshMessage", model.subscriptionRefreshState().message}};
}

// Runs an action of the model to its end and reports how it ended under `event`.
void reportOutcome(std::string event, std::function<QCoro::Task<>()> action) {
    ModelTask::start([event = std::move(event), action = std::move(action)](std::stop_token) -> QCoro::Task<> {
        std::string outcome = "done";
        try {
            co_await action();
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        emitLine({{"event", event}, {"outcome", outcome}});
    });
}

// A synchronous save, reported as "saved".
void reportSave(const std::function<void()>& save) {
    std::string outcome = "done";
    try {
        save();
    } catch (const std::exception& error) {
        outcome = error.what();
    }
    emitLine({{"event", "saved"}, {"outcome", outcome}});
}

} // namespace

int main(int argc, char** argv) {
    // As the application's own main does, and for the same reasons.
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCoreApplication application(argc, argv);

    const std::optional<UserPaths> paths = UserPaths::fromEnvironment(processEnvironment());
    std::shared_ptr<KeyValueStore> defaults =
        paths ? std::shared_ptr<KeyValueStore>(std::make_shared<JSONFileKeyValueStore>(paths->userDefaultsFile()))
              : std::make_shared<InMemoryKeyValueStore>();
    std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::filesystem::path> installedBundle;
    if (arguments.size() == 3 && arguments[1] == "--direct-installation") {
        installedBundle = arguments[2];
        arguments.resize(1);
    }
    ClientModelDependencies dependencies =
        ClientModelDependencies::standard(defaults, StartMode::decide(arguments, std::nullopt, processEnvironment()));
    if (installedBundle) {
        dependencies.helperInstallation = std::make_shared<HelperInstallationGate>(
            defaults, helperInstallationRevision(BundleInfo::read(*installedBundle)),
            [setup = test::directInstallerSetup(*installedBundle)] { installHelperTool(setup); });
    }
    dependencies.applicationActive = [] {
        return true;
    };
    // The world has no public resolvers: the check answers at once and nothing leaves the namespaces.
    dependencies.networkCheck = [](std::stop_token) {
        return std::string("network.diagnostics; route=system-default; sample=public-test-only");
    };
    ClientModel model(std::move(dependencies));

    nlohmann::json reported;
    const auto reportState = [&] {
        nlohmann::json state = stateOf(model);
        if (state != reported) {
            reported = state;
            emitLine(state);
        }
    };
    QObject::connect(&model, &ClientModel::modelChanged, reportState);
    QObject::connect(&model, &ClientModel::subscriptionRefreshStateChanged, reportState);
    // The imports run as the views' tasks do; each is kept until the program ends.
    std::vector<QCoro::Task<>> imports;
    QObject::connect(&model, &ClientModel::diagnosticsChanged, [&] {
        emitLine({{"event", "diagnostics"}, {"text", model.diagnostics()}});
    });
    // The tick counts from the moment the connection was taken as connected.
    int elapsed = 0;
    QObject::connect(&model, &ClientModel::elapsedChanged, [&] {
        if (model.elapsed() != elapsed) {
            elapsed = model.elapsed();
            emitLine({{"event", "elapsed"}, {"seconds", elapsed}});
        }
    });
    reportState();

    QTimer startupWatch;
    startupWatch.setInterval(20);
    QObject::connect(&startupWatch, &QTimer::timeout, [&] {
        if (!model.isStarting()) {
            startupWatch.stop();
            reportState();
            emitLine({{"event", "started"}});
        }
    });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "start") {
                model.start();
                reportState();
                // The end of the start-up is no published property: look for it.
                startupWatch.start();
            } else if (command == "disconnect") {
                model.disconnect();
            } else if (command.starts_with("validate ")) {
                std::string outcome = "done";
                std::string link;
                try {
                    link = model.validateImportLink(command.substr(9));
                } catch (const std::exception& error) {
                    outcome = error.what();
                }
                emitLine({{"event", "validated"}, {"outcome", outcome}, {"link", link}});
            } else if (command == "subscription") {
                nlohmann::json profiles = nlohmann::json::array();
                for (const ServerProfile& profile : model.profiles()) {
                    profiles.push_back(profile.name);
                }
                emitLine({{"event", "subscription"},
                          {"profiles", profiles},
                          {"title", model.subscriptionTitle()},
                          {"summary", model.subscriptionSummary().toJSON()}});
            } else if (command.starts_with("import ")) {
                imports.push_back(model.refreshSubscription(command.substr(7), true));
            } else if (command == "toggle") {
                model.toggleConnection();
            } else if (command == "exit" || command == "exit-update") {
                const bool forUpdate = command == "exit-update";
                reportOutcome("exited", [&model, forUpdate] { return model.prepareForExit(forUpdate); });
            } else if (command.starts_with("backend ")) {
                const auto backend = connectionBackendFromRawValue(command.substr(8));
                reportSave([&] { model.saveConnectionBackend(backend.value_or(ConnectionBackend::xrayTUN)); });
            } else if (command.starts_with("rules ")) {
                reportSave([&] {
                    const nlohmann::json settings = nlohmann::json::parse(command.substr(6));
                    model.saveRoutingSettings(appRoutingModeFromRawValue(settings.at("mode").get<std::string>())
                                                  .value_or(AppRoutingMode::all),
                                              settings.at("paths").get<std::vector<std::string>>(),
                                              settings.at("rules").get<std::vector<SiteRoutingRule>>());
                });
            } else if (command.starts_with("store-link ") && paths) {
                std::string outcome = "done";
                try {
                    KeychainStore store(paths->applicationSupportDirectory());
                    KeychainStore::Credentials credentials = store.loadCredentials();
                    credentials.subscriptionURL = command.substr(11);
                    store.saveCredentials(credentials);
                } catch (const std::exception& error) {
                    outcome = error.what();
                }
                emitLine({{"event", "stored"}, {"outcome", outcome}});
            } else if (command == "remove") {
                reportOutcome("removed", [&model] { return model.removeSubscription(); });
            } else if (command == "history") {
                emitLine({{"event", "history"}, {"text", model.diagnosticHistory().report()}});
            } else if (command == "quit") {
                QCoreApplication::exit(0);
            }
        }
    });
    return QCoreApplication::exec();
}
