// The QML TestCase files: one QApplication on the offscreen platform with the software renderer and the Basic
// style, in a home of its own, the C locale's system texts; each file's engine gets a fresh world as `world`.
#include "tests/support/UiWorld.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class WorldSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // The previous file's engine is gone by now, and its world goes with the next.
        world_ = std::make_unique<quenvar::test::UiWorld>();
        world_->install(*engine);
    }
    void cleanupTestCase() { world_.reset(); }

private:
    std::unique_ptr<quenvar::test::UiWorld> world_;
};

std::string makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-qml-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

} // namespace

int main(int argc, char** argv) {
    const std::string home = makeHome();
    for (const char* directory : {"config", "data", "cache", "runtime"}) {
        std::filesystem::create_directories(home + "/" + directory);
    }
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    ::setenv("LC_ALL", "C", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);
    WorldSetup setup;
    const int status = quick_test_main_with_setup(argc, argv, "ui_qml", nullptr, &setup);
    std::filesystem::remove_all(home);
    return status;
}

#include "QmlTestMain.moc"
