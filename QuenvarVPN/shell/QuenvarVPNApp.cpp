#include "QuenvarVPN/shell/QuenvarVPNApp.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/subscription/LocationCatalogCache.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "QuenvarVPN/shell/RenderPreview.h"
#include "QuenvarVPN/shell/SelfCheck.h"
#include "QuenvarVPN/shell/StartMode.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quenvar {
namespace {

constexpr int renderPreviewDelayMilliseconds = 800;

// The one user-defaults store of the process: two stores on one settings file would overwrite each other.
std::shared_ptr<KeyValueStore> makeUserDefaults() {
    const std::optional<UserPaths> paths = UserPaths::fromEnvironment(processEnvironment());
    if (!paths) {
        return std::make_shared<InMemoryKeyValueStore>();
    }
    return std::make_shared<JSONFileKeyValueStore>(paths->userDefaultsFile());
}

// A picture needs no screen: without a display the offscreen platform draws it.
void allowHeadlessRendering() {
    const EnvironmentLookup environment = processEnvironment();
    if (!environment("QT_QPA_PLATFORM") && !environment("DISPLAY") && !environment("WAYLAND_DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

// One line whatever the text holds: a path may contain line breaks.
void writeLine(std::FILE* stream, std::string line) {
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

int runQuenvarVPN(int& argc, char** argv) {
    const BundleInfo& bundle = BundleInfo::main();
    const StartMode mode =
        StartMode::decide(std::vector<std::string>(argv, argv + argc), bundle.identifier, processEnvironment());
    if (mode.verifyNativePilot) {
        const SelfCheckResult result = verifyNativePilot(bundle.nativeRoutingEnabled, systemRandomSource());
        writeLine(stdout, result.line);
        return result.status;
    }
    if (mode.renderPath) {
        allowHeadlessRendering();
    }
    // The picture shows what the software renderer draws: the solid fallback of every glass effect.
    if (mode.renderPath || prefersSoftwareSceneGraph(processEnvironment())) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }

    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("QuenvarVPN"));

    const std::shared_ptr<KeyValueStore> userDefaults = makeUserDefaults();
    installLanguageTables(std::make_shared<const LanguageTables>(LanguageTables::load(bundle)), userDefaults);
    // Once, before anything reads the catalog, on the same store as the model.
    LocationCatalogCache::prepareShared(userDefaults, std::make_shared<HTTPSClient>());
    // In render mode the shared model is a preview one: no log sink, no stored state, no helper.
    ClientModel& model = ClientModel::shared(ClientModelDependencies::standard(userDefaults, mode));

    Appearance appearance;
    applyAppearance(appearance, *userDefaults);
    Localization localization;
    DesktopUrlOpener urlOpener;
    HelpMenu helpMenu(HelpLinks::standard(), urlOpener);
    // The model's own work ends with the event loop; the helper and a running VPN are left as they are.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &model, &ClientModel::stop);

    int status = 0;
    {
        QQmlApplicationEngine engine;
        installApplicationContext(engine,
                                  {localization, appearance, helpMenu, model, readGnomeAccessibility, userDefaults});
        if (loadMainWindow(engine, mode.renderMode) == nullptr) {
            writeLine(stderr, "QuenvarVPN: the main window could not be loaded");
            status = 1;
        } else {
            if (mode.renderPath) {
                const QString path = QString::fromStdString(*mode.renderPath);
                QTimer::singleShot(renderPreviewDelayMilliseconds, &application, [&engine, &mode, path] {
                    const QString failure = renderPreviewSnapshot(path, engine, mode.darkPicture);
                    if (!failure.isEmpty()) {
                        writeLine(stderr, "QuenvarVPN: the render preview was not written to " + *mode.renderPath +
                                              ": " + failure.toStdString());
                    }
                    QCoreApplication::exit(0);
                });
            }
            status = QApplication::exec();
        }
    }
    setLocalizedLookup({});
    return status;
}

} // namespace quenvar
