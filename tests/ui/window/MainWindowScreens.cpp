// The product window in a real X server: starts its own Xvfb, builds the window the application builds, drives it
// through its states on the views' world and grabs each from the server into <build>/screens/. Each picture must be
// window-sized, not blank (luma standard deviation over 8) and unlike the others, with its status text in the tree.
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "tests/support/UiWorld.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs as a plain program: it exits with 0 when every check held, 1 on a failure and 77 when no X
// server can be had. The display and the environment come before QApplication, which reads them as
// it starts. The grab lambda then lets the window settle, saves its picture and checks it against
// the earlier ones. A failed check is counted and the run goes on, so the remaining pictures are
// still made. The states build on one another, so the first-run grabs must precede the stored
// subscription.
extern char** environ;

namespace {

// The exit status that test harnesses conventionally take as skipped, not failed.
constexpr int skipStatus = 77;

// An X server of our own on a free display; stopped when it goes.
class Xvfb {
public:
    // Returns once the server has reported its display or failed to. On failure display_ stays
    // empty, which is how main learns of it.
    Xvfb() {
        int pipeEnds[2];
        // Close-on-exec keeps both ends out of the child; the copy made by dup2 below loses that
        // flag and survives the exec.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            return;
        }
        const std::string fd = std::to_string(pipeEnds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end stays open in the child: Xvfb writes its display number there.
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 9);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // With -displayfd the server picks a free display itself and reports it on descriptor 9,
        // which must match the dup2 target. -noreset keeps it from resetting when its last client
        // leaves.
        std::vector<std::string> arguments{"Xvfb",        "-displayfd", "9",   "-screen", "0",
                                           "1280x900x24", "-nolisten",  "tcp", "-noreset"};
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn is done.
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        char number[32] = {};
        std::size_t length = 0;
        // The parent's write end is closed by now, so a server that dies gives end of file here
        // instead of an endless wait. The bound keeps the last byte of the buffer free.
        while (pid_ > 0 && length + 1 < sizeof(number)) {
            const ssize_t got = ::read(pipeEnds[0], number + length, 1);
            // The newline is not counted: "99\n" leaves length 2 and gives ":99".
            if (got <= 0 || number[length] == '\n') {
                break;
            }
            ++length;
        }
        ::close(pipeEnds[0]);
        if (length > 0) {
            display_ = ":" + std::string(number, length);
        }
    }
    ~Xvfb() {
        // Waiting after the signal reaps the child, so no zombie is left. A failed spawn left -1
        // and is skipped.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const noexcept { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Depth first, the root included; returns the first match, or null when there is none.
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = itemNamed(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// The root of the mean square less the squared mean, over every second pixel both ways. One flat
// colour gives 0; half black and half white gives 127.5.
double lumaDeviation(const QImage& image) {
    double sum = 0;
    double squares = 0;
    std::size_t count = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const double luma = qGray(image.pixel(x, y));
            sum += luma;
            squares += luma * luma;
            ++count;
        }
    }
    const double mean = sum / static_cast<double>(count);
    // Rounding can take a flat picture's variance slightly below zero, where sqrt would give NaN.
    return std::sqrt(std::max(0.0, squares / static_cast<double>(count) - mean * mean));
}

struct Screen {
    QString name;
    QImage picture;
};

int failures = 0;

void fail(const QString& what) {
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    ++failures;
}

} // namespace

int main(int argc, char** argv) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        std::puts("SKIP: /usr/bin/Xvfb is not installed");
        return skipStatus;
    }
    // Declared before the application, so it is destroyed after it and Qt never loses its display
    // while running.
    Xvfb server;
    if (server.display().empty()) {
        std::puts("SKIP: Xvfb did not start");
        return skipStatus;
    }
    const QString screensDirectory = QStringLiteral(QUENVAR_SCREENS_DIR);
    QDir().mkpath(screensDirectory);
    // A home of its own: the window's Qt reads the XDG directories too.
    std::string home = "/tmp/quenvar-window-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so home holds the real path from here
    // on.
    if (::mkdtemp(home.data()) == nullptr) {
        return 1;
    }
    for (const char* directory : {"config", "data", "cache", "runtime"}) {
        QDir().mkpath(QString::fromStdString(home + "/" + directory));
    }
    ::chmod((home + "/runtime").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1);
    ::setenv("LC_ALL", "C", 1);
    // The choice must be made before the first Qt Quick window sets up its scene graph.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);

    std::vector<Screen> screens;
    {
        // Declared before the engine, so it outlives the QML that uses it. The block ends both
        // before the application goes.
        quenvar::test::UiWorld world;
        QQmlApplicationEngine engine;
        world.install(engine);
        QQuickWindow* window = quenvar::loadMainWindow(engine, true);
        if (window == nullptr) {
            std::fputs("FAIL: the main window did not load\n", stderr);
            return 1;
        }
        window->show();
        // Before the window is exposed there is nothing rendered to grab.
        quenvar::test::pumpUntil([window] { return window->isExposed(); });

        auto grab = [&](const QString& name, const QString& statusItem, const QString& status) {
            // The condition never holds, so this handles events for the whole 400 ms and lets
            // rendering catch up with the last change.
            quenvar::test::pumpUntil([] { return false; }, std::chrono::milliseconds(400));
            const QImage picture = window->screen()->grabWindow(window->winId()).toImage();
            picture.save(screensDirectory + "/" + name + ".png", "PNG");
            // The window's size is in logical pixels: 1000x700 at a ratio of 2 must give a
            // 2000x1400 picture.
            if (picture.size() != window->size() * window->devicePixelRatio()) {
                fail(name + ": not window-sized");
            }
            if (lumaDeviation(picture) <= 8) {
                fail(name + ": blank");
            }
            // The new picture joins the list only after this loop, so it is never compared with
            // itself. A match means that a change of state did not reach the screen.
            for (const Screen& other : screens) {
                if (other.picture == picture) {
                    fail(name + ": the same as " + other.name);
                }
            }
            // Contains, not equals, so the item may say more than the status. A missing item is
            // reported as "none".
            QQuickItem* item = itemNamed(window->contentItem(), statusItem);
            if (item == nullptr || !item->property("text").toString().contains(status)) {
                fail(name + ": no " + statusItem + " saying " + status + " (" +
                     (item ? item->property("text").toString() : QStringLiteral("none")) + ")");
            }
            screens.push_back({name, picture});
        };

        grab("first-run", "welcome-title", "Добро пожаловать");
        QObject* controller = window->findChild<QObject*>(QStringLiteral("welcome-controller"));
        if (controller != nullptr) {
            controller->setProperty("url", QStringLiteral("https://t.me/quenvar_bot"));
            QMetaObject::invokeMethod(controller, "submit");
            // The error may arrive after submit has returned, so wait for its text before the
            // grab.
            quenvar::test::pumpUntil([controller] { return !controller->property("errorText").toString().isEmpty(); });
        }
        grab("first-run-telegram-error", "welcome-error-text", "Telegram");

        // Stored locations take the window from the welcome page to the list.
        world.storeSubscription(200);
        grab("list-ru-dark", "connection-status", "Не подключено");
        QObject* language =
            engine.rootContext()->contextProperty(QStringLiteral("InterfaceLanguage")).value<QObject*>();
        // From here the expected texts are English, until the language is set back before the last
        // grab.
        language->setProperty("language", QStringLiteral("en"));
        world.setDark(false);
        grab("list-en-light", "connection-status", "Not connected");
        world.setPhase("connecting");
        grab("connecting", "connection-status", "Connecting");
        world.setPhase("connected", QString(), 75);
        grab("connected", "connection-status", "Connected");
        // Here the status is expected to show the given message itself, unlike the earlier phases,
        // whose texts are the interface's own.
        world.setPhase("failed", QStringLiteral("Ошибка подключения"));
        language->setProperty("language", QStringLiteral("ru"));
        world.setDark(true);
        grab("error", "connection-status", "Ошибка подключения");
        window->close();
    }
    // Removed only after the window and engine are gone, as they may still use files there.
    QDir(QString::fromStdString(home)).removeRecursively();
    std::printf("%zu screens in %s, %d failed\n", screens.size(), qPrintable(screensDirectory), failures);
    return failures == 0 ? 0 : 1;
}
