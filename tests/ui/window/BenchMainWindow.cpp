// bench_MainWindow [STARTS], as root: ten starts (or STARTS) of the application under an X server of its own, each
// without network, on a stored subscription of 200 locations. For each start: the time from the process start to its
// first frame on the server (the first grab of the screen that is no longer the empty root), and its VmRSS after 10 s
// of idling. Prints the medians; exits 1 when the first frame's median is 1 s or more or an RSS reaches 120 MB.
#include "tests/support/TempDirectory.h"
#include "tests/support/UiWorld.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int starts = 10;
constexpr auto idle = std::chrono::seconds(10);
constexpr auto firstFrameLimit = std::chrono::seconds(20);

double lumaDeviation(const QImage& image) {
    double sum = 0;
    double squares = 0;
    std::size_t count = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            const double luma = qGray(image.pixel(x, y));
            sum += luma;
            squares += luma * luma;
            ++count;
        }
    }
    const double mean = sum / static_cast<double>(count);
    return std::sqrt(std::max(0.0, squares / static_cast<double>(count) - mean * mean));
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    quenvar::test::XvfbServer server;
    if (server.display().empty()) {
        std::fputs("bench_MainWindow: Xvfb did not start (install xvfb)\n", stderr);
        return 2;
    }
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);

    // The subscription as a finished import leaves it, in a home the application is started in.
    quenvar::test::TempDirectory bench;
    const std::filesystem::path home = bench.makeDirectory("home");
    {
        quenvar::test::UiWorld world;
        world.storeSubscription(200);
        std::filesystem::copy(world.home().path("home"), home, std::filesystem::copy_options::recursive);
    }
    for (const char* directory : {"cache", "runtime"}) {
        std::filesystem::create_directories(home / directory);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);

    std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                         "HOME=" + home.string(),
                                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                                         "XDG_DATA_HOME=" + (home / "data").string(),
                                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                                         "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                         "DISPLAY=" + server.display(),
                                         "QT_QPA_PLATFORM=xcb",
                                         "LC_ALL=C"};
    // The renderer the caller chose, if any (QT_QUICK_BACKEND=software: Qt Quick's own, no OpenGL driver loaded).
    if (const char* backend = std::getenv("QT_QUICK_BACKEND")) {
        environment.push_back(std::string("QT_QUICK_BACKEND=") + backend);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The application starts its refresh and latency checks: each start runs in a network namespace of its own
    // with no network at all (unshare execs the application, so the pid is the application's). The X server is
    // reached through its socket file.
    if (::geteuid() != 0) {
        std::fputs("bench_MainWindow: run as root, for the starts' private network namespaces\n", stderr);
        return 2;
    }
    std::string unshare = "/usr/bin/unshare";
    std::string isolate = "--net";
    std::string separator = "--";
    std::string program = QUENVAR_APP_EXECUTABLE;
    char* childArgv[] = {unshare.data(), isolate.data(), separator.data(), program.data(), nullptr};

    QScreen* screen = QGuiApplication::primaryScreen();
    std::vector<double> firstFrames;
    std::vector<long> residents;
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : starts;
    for (int start = 0; start < count; ++start) {
        pid_t pid = -1;
        const Clock::time_point began = Clock::now();
        if (posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, childArgv, envp.data()) != 0) {
            std::fputs("bench_MainWindow: the application did not start\n", stderr);
            return 2;
        }
        double firstFrame = -1;
        while (Clock::now() - began < firstFrameLimit) {
            if (lumaDeviation(screen->grabWindow(0).toImage()) > 8) {
                firstFrame = std::chrono::duration<double>(Clock::now() - began).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(idle);
        const long resident = residentKilobytes(pid);
        if (start == 0) {
            // What the starts show, for people to look at.
            screen->grabWindow(0).save(QStringLiteral(QUENVAR_SCREENS_DIR "/bench-start.png"), "PNG");
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::printf("start %d: first frame %.3f s, VmRSS %ld kB\n", start + 1, firstFrame, resident);
        std::fflush(stdout);
        firstFrames.push_back(firstFrame < 0 ? 1e9 : firstFrame);
        residents.push_back(resident);
        // The root is empty again before the next start.
        while (lumaDeviation(screen->grabWindow(0).toImage()) > 8) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const double frame = median(firstFrames);
    const long rss = *std::max_element(residents.begin(), residents.end());
    std::printf("first frame median %.3f s; VmRSS median %ld kB, max %ld kB\n", frame, median(residents), rss);
    return frame < 1.0 && rss < 120 * 1024 ? 0 : 1;
}
