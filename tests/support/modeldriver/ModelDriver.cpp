// The application's model as a program of its own, for the end-to-end tests: it runs the shared model's real
// facilities (the helper socket, the tunnel-address look-up, QTimers, the user's directories) in whatever namespaces
// it was started in, takes one command per line on standard input and reports what the views would see as one JSON
// object per line on standard output.
//
//   start       the start-up, as the main view runs it
//   disconnect  the connect button's stop
//   history     {"event":"history","text":...}: the diagnostics history, the log sink's lines included
//   import L    the user's confirmed import of the link L (the explicit-import refresh)
//   quit        ends the program
//
// Reports: {"event":"state",...} whenever state, helperStatusUncertain, helperInstalled, the connected moment or the
// subscription refresh state changed; {"event":"diagnostics","text":...} at every assignment of the status line;
// {"event":"elapsed", "seconds":N} when the connected counter changes; {"event":"started"} once the start-up has ended.
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"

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
            {"refresh", static_cast<int>(model.subscriptionRefreshState().kind)},
            {"refreshMessage", model.subscriptionRefreshState().message}};
}

} // namespace

int main(int argc, char** argv) {
    // As the application's own main does, and for the same reasons.
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCoreApplication application(argc, argv);

    ClientModelDependencies dependencies = ClientModelDependencies::standard(
        std::make_shared<InMemoryKeyValueStore>(),
        StartMode::decide(std::vector<std::string>(argv, argv + argc), std::nullopt, processEnvironment()));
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
            } else if (command.starts_with("import ")) {
                imports.push_back(model.refreshSubscription(command.substr(7), true));
            } else if (command == "history") {
                emitLine({{"event", "history"}, {"text", model.diagnosticHistory().report()}});
            } else if (command == "quit") {
                QCoreApplication::exit(0);
            }
        }
    });
    return QCoreApplication::exec();
}
