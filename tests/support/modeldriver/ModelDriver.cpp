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
// With "--window" the driver is the application's window too: on an X server of its own it shows the main window on
// its model, which runs the start-up itself ("start" then only waits for its end), and takes the person's input:
//   type TEXT     TEXT (ASCII) typed as key presses into the focused item
//   key KEYS      one key press, e.g. "Return", "Ctrl+Return"
//   click NAME I  a left click on the middle of the I-th visible item (top to bottom) named NAME
//   items NAME    {"event":"items","name":NAME,"items":[{"text","name","selected","y"}...]}: the visible items named
//                 NAME, top to bottom, with those of their properties they have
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
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/ModelTask.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "QuenvarVPN/shell/UrlOpener.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "tests/support/DirectInstallation.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeySequence>
#include <QQuickItem>
#include <QSocketNotifier>
#include <QTest>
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

void collectItems(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& found) {
    if (!item->isVisible()) {
        return;
    }
    if (item->objectName() == name) {
        found.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        collectItems(child, name, found);
    }
}

// The visible items named `name` in the window, top to bottom.
std::vector<QQuickItem*> itemsNamed(QQuickWindow& window, const QString& name) {
    std::vector<QQuickItem*> found;
    collectItems(window.contentItem(), name, found);
    std::stable_sort(found.begin(), found.end(), [](QQuickItem* left, QQuickItem* right) {
        return left->mapToScene({0, 0}).y() < right->mapToScene({0, 0}).y();
    });
    return found;
}

nlohmann::json describeItems(QQuickWindow& window, const QString& name) {
    nlohmann::json items = nlohmann::json::array();
    for (QQuickItem* item : itemsNamed(window, name)) {
        nlohmann::json described = {{"y", item->mapToScene({0, 0}).y()}};
        for (const char* property : {"text", "name", "profileId", "selected"}) {
            const QVariant value = item->property(property);
            if (value.typeId() == QMetaType::Bool) {
                described[property] = value.toBool();
            } else if (value.isValid()) {
                described[property] = value.toString().toStdString();
            }
        }
        items.push_back(described);
    }
    return {{"event", "items"}, {"name", name.toStdString()}, {"items", items}};
}

// The window's commands; false for a command that is none of them.
bool windowCommand(QQuickWindow& window, const std::string& command) {
    if (command.starts_with("type ")) {
        for (const char character : command.substr(5)) {
            QTest::keyClick(&window, character);
        }
    } else if (command.starts_with("key ")) {
        const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(command.substr(4)));
        if (!sequence.isEmpty()) {
            QTest::keyClick(&window, sequence[0].key(), sequence[0].keyboardModifiers());
        }
    } else if (command.starts_with("click ")) {
        const std::string rest = command.substr(6);
        const std::size_t space = rest.find(' ');
        const std::vector<QQuickItem*> items = itemsNamed(window, QString::fromStdString(rest.substr(0, space)));
        const std::size_t index = space == std::string::npos ? 0 : std::stoul(rest.substr(space + 1));
        if (index < items.size()) {
            QQuickItem* item = items[index];
            const QPointF middle = item->mapToScene({item->width() / 2, item->height() / 2});
            QTest::mouseClick(&window, Qt::LeftButton, {}, middle.toPoint());
        }
    } else if (command.starts_with("items ")) {
        emitLine(describeItems(window, QString::fromStdString(command.substr(6))));
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // As the application's own main does, and for the same reasons.
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::vector<std::string> arguments(argv, argv + argc);
    const auto windowFlag = std::find(arguments.begin(), arguments.end(), "--window");
    const bool withWindow = windowFlag != arguments.end();
    if (withWindow) {
        arguments.erase(windowFlag);
    }
    std::optional<test::XvfbServer> server;
    std::unique_ptr<QCoreApplication> application;
    if (withWindow) {
        server.emplace();
        if (server->display().empty()) {
            std::fputs("model driver: Xvfb did not start\n", stderr);
            return 1;
        }
        ::setenv("DISPLAY", server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }

    const std::optional<UserPaths> paths = UserPaths::fromEnvironment(processEnvironment());
    std::shared_ptr<KeyValueStore> defaults =
        paths ? std::shared_ptr<KeyValueStore>(std::make_shared<JSONFileKeyValueStore>(paths->userDefaultsFile()))
              : std::make_shared<InMemoryKeyValueStore>();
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

    // The window as the application shows it, on this model; its view runs the start-up.
    Appearance appearance;
    Localization localization;
    DesktopUrlOpener urlOpener;
    std::optional<HelpMenu> helpMenu;
    std::optional<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    if (withWindow) {
        installLanguageTables(
            std::make_shared<const LanguageTables>(LanguageTables::load(BundleInfo::read(QUENVAR_APP_BUNDLE))),
            defaults);
        helpMenu.emplace(HelpLinks::standard(), urlOpener);
        engine.emplace();
        installApplicationContext(*engine, {localization, appearance, *helpMenu, model, {}, defaults});
        window = loadMainWindow(*engine, false);
        if (window == nullptr) {
            std::fputs("model driver: the main window did not load\n", stderr);
            return 1;
        }
        window->show();
        window->requestActivate();
        // As the application's: the model's own work ends with the event loop.
        QObject::connect(application.get(), &QCoreApplication::aboutToQuit, &model, &ClientModel::stop);
    }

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
            if (window != nullptr && windowCommand(*window, command)) {
                continue;
            }
            if (command == "start") {
                if (window == nullptr) {
                    model.start();
                }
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
    const int status = QCoreApplication::exec();
    engine.reset();
    setLocalizedLookup({});
    // The window is gone: its X server goes now, before the model's end, which may wait out a look-up in flight
    // past the time the tests give a quit (and a driver killed then would leave the server behind).
    server.reset();
    return status;
}
