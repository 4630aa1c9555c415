/*
 * Starts the built application as a child process and judges its two command-line modes, the
 * self-check and the render preview, by exit status, output and the files left behind. Each test
 * has its own temporary home, and the run helper points the program's environment and working
 * directory into it. An edited copy of the bundle supplies the case in which the self-check
 * passes, while the bundle as built supplies the failing one. Most expectations are paired with a
 * check that the data and configuration directories stayed empty. The last test needs root,
 * because it puts a fake helper at the real socket path.
 */
#include "QuenvarCore/base/Paths.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"

#include <QImage>
#include <QSet>
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ProgramResult;
using test::TempDirectory;
using ::testing::StartsWith;

// Both lines are compared with the whole standard output, final newline included, so one extra
// printed line fails the tests.
constexpr std::string_view failLine = "FAIL: native routing disabled in this bundle\n";
constexpr std::string_view passLine =
    "PASS: signed bundle native gate ON, Auto first, country retained; no app startup\n";

// Samples every second pixel of every second row, 530 by 350 points for a 1060 by 700 picture.
// That is enough to tell a drawn window from a blank one. The image must not be empty, since pixel
// (0, 0) is read first.
bool isOneColour(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

// The application as a user starts it: its own home with empty XDG directories, no display but the offscreen one.
class AppBinaryTest : public ::testing::Test {
protected:
    AppBinaryTest() {
        home_.makeDirectory("config");
        home_.makeDirectory("data");
        home_.makeDirectory("cache");
        home_.makeDirectory("runtime");
        home_.makeDirectory("work", 0755);
    }

    ProgramResult run(const std::vector<std::string>& arguments, std::map<std::string, std::string> extra = {},
                      const std::filesystem::path& executable = QUENVAR_APP_EXECUTABLE,
                      std::chrono::milliseconds timeout = 30s) const {
        // The list is written out here instead of being copied from the test process, so the
        // developer's own session settings are not part of it.
        std::map<std::string, std::string> environment{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home_.root().string()},
            {"XDG_CONFIG_HOME", home_.path("config").string()},
            {"XDG_DATA_HOME", home_.path("data").string()},
            {"XDG_CACHE_HOME", home_.path("cache").string()},
            {"XDG_RUNTIME_DIR", home_.path("runtime").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"QT_QUICK_BACKEND", "software"},
            {"LC_ALL", "C"},
        };
        // merge keeps the entries already present: extra can add QUENVAR_DARK, but it cannot
        // replace HOME or another name listed above.
        environment.merge(extra);
        // The working directory is "work", so a relative output path given to the program is
        // looked for there.
        return test::runProgram({executable, arguments, environment, home_.path("work"), timeout});
    }

    // A copy of the build's bundle whose Info.plist switches service routing on.
    std::filesystem::path routingBundle() {
        const std::filesystem::path copy = home_.makeDirectory("routing-bundle", 0755);
        std::filesystem::copy(QUENVAR_APP_BUNDLE, copy, std::filesystem::copy_options::recursive);
        std::string plist = home_.readFile("routing-bundle/Info.plist");
        // The line break and the tab are part of the searched text, so this depends on the exact
        // layout of the built Info.plist.
        const std::string off = "<key>QuenvarNativeRoutingEnabled</key>\n\t<false/>";
        const auto at = plist.find(off);
        // The expectation only reports and prints the plist. If the text is absent, replace then
        // throws out_of_range, so no test goes on with an unedited copy.
        EXPECT_NE(at, std::string::npos) << plist;
        plist.replace(at, off.size(), "<key>QuenvarNativeRoutingEnabled</key>\n\t<true/>");
        home_.writeFile("routing-bundle/Info.plist", plist, 0644);
        // Returns the executable inside the copy, ready to be passed as the third argument of run.
        return copy / "QuenvarVPN";
    }

    // The data directory and the settings stay untouched.
    void expectNothingWritten() const {
        // The cache and runtime directories are left out on purpose of this check: a program may
        // fill them without failing it.
        EXPECT_TRUE(home_.list("data").empty());
        EXPECT_TRUE(home_.list("config").empty());
    }

    QImage picture(std::string_view name) const {
        QImage image;
        // The format is named because one test's file has no suffix. A failed load leaves a null
        // image, so the size comparisons in the callers fail as well.
        EXPECT_TRUE(image.load(QString::fromStdString(home_.path(name).string()), "PNG")) << name;
        return image;
    }

    mutable TempDirectory home_;
};

// The same flag is run on two bundles that differ in one plist value, which ties the change of
// status and output to that value.
TEST_F(AppBinaryTest, SelfCheckOfThisBundleFailsAndOfARoutingCopyPasses) {
    const ProgramResult shipped = run({"--verify-native-pilot"});
    EXPECT_TRUE(shipped.exited);
    EXPECT_EQ(shipped.status, 1);
    EXPECT_EQ(shipped.output, failLine);
    EXPECT_EQ(shipped.errors, "");

    const ProgramResult routing = run({"--verify-native-pilot"}, {}, routingBundle());
    EXPECT_TRUE(routing.exited);
    EXPECT_EQ(routing.status, 0);
    EXPECT_EQ(routing.output, passLine);
    EXPECT_EQ(routing.errors, "");
    expectNothingWritten();
}

TEST_F(AppBinaryTest, WithBothFlagsOnlyTheSelfCheckRuns) {
    // Made once before the loop, since both argument orders can use the same copy.
    const std::filesystem::path routing = routingBundle();
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--verify-native-pilot", "--render-preview", "out.png"},
                                               {"--render-preview", "out.png", "--verify-native-pilot"}}) {
        SCOPED_TRACE(arguments.front());
        const ProgramResult shipped = run(arguments);
        EXPECT_EQ(shipped.status, 1);
        EXPECT_EQ(shipped.output, failLine);
        const ProgramResult passed = run(arguments, {}, routing);
        EXPECT_EQ(passed.status, 0);
        EXPECT_EQ(passed.output, passLine);
        // "out.png" is relative, so a preview that ran after all would have left its file in the
        // working directory.
        EXPECT_FALSE(home_.exists("work/out.png"));
    }
    expectNothingWritten();
}

TEST_F(AppBinaryTest, RenderPreviewWritesALightAndADarkPictureAndExits) {
    const ProgramResult light = run({"--render-preview", home_.path("light.png").string()});
    EXPECT_TRUE(light.exited);
    EXPECT_EQ(light.status, 0) << light.errors;
    const ProgramResult dark = run({"--render-preview", home_.path("dark.png").string()}, {{"QUENVAR_DARK", "1"}});
    EXPECT_EQ(dark.status, 0) << dark.errors;
    // Any set value must not be enough for the dark look: "yes" has to give the light picture.
    const ProgramResult notDark = run({"--render-preview", home_.path("word.png").string()}, {{"QUENVAR_DARK", "yes"}});
    EXPECT_EQ(notDark.status, 0) << notDark.errors;

    const QImage lightPicture = picture("light.png");
    const QImage darkPicture = picture("dark.png");
    EXPECT_EQ(lightPicture.size(), QSize(1060, 700));
    EXPECT_EQ(darkPicture.size(), QSize(1060, 700));
    // A difference alone could come from one picture being blank, so both are also checked for
    // more than one colour.
    EXPECT_NE(lightPicture, darkPicture);
    EXPECT_FALSE(isOneColour(lightPicture));
    EXPECT_FALSE(isOneColour(darkPicture));
    // Compares full pictures from two separate processes, so rendering has to be repeatable, with
    // nothing such as a clock in view.
    EXPECT_EQ(picture("word.png"), lightPicture);
    expectNothingWritten();
}

TEST_F(AppBinaryTest, APictureThatCannotBeWrittenStillExitsZeroWithOneLine) {
    const ProgramResult result = run({"--render-preview", home_.path("missing/out.png").string()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    // The program must not create the missing parent directory to make the write succeed.
    EXPECT_FALSE(home_.exists("missing"));
    // Counting line breaks catches additional warnings, which the check of the beginning below
    // would let through.
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_THAT(result.errors, StartsWith("QuenvarVPN: the render preview was not written to "));
}

TEST_F(AppBinaryTest, RenderPreviewAsTheLastArgumentKeepsTheApplicationRunning) {
    // With no path after it the flag does not start a preview. Reaching the timeout is the
    // expected result here, so this test takes the full 2.5 seconds.
    const ProgramResult result = run({"--render-preview"}, {}, QUENVAR_APP_EXECUTABLE, 2500ms);
    EXPECT_TRUE(result.timedOut) << result.errors;
    EXPECT_TRUE(home_.list("work").empty());
    expectNothingWritten();
}

TEST_F(AppBinaryTest, TwiceInARowTheSecondFlagIsThePath) {
    const ProgramResult result = run({"--render-preview", "--render-preview"});
    EXPECT_EQ(result.status, 0) << result.errors;
    // The second flag is taken as a relative file name, so the picture lies in "work" under that
    // name.
    EXPECT_EQ(picture("work/--render-preview").size(), QSize(1060, 700));
}

// The helper's socket lives at its fixed path; in a mount namespace of the test a fake helper listens there. Neither
// start mode may connect to it, while an ordinary client does.
TEST_F(AppBinaryTest, NeitherStartModeTouchesTheHelperSocket) {
    QUENVAR_REQUIRE_ROOT("a fake helper at the fixed socket path in a private mount namespace");
    const std::filesystem::path routing = routingBundle();
    // Giving the test its own /run keeps the fake socket away from a real helper on the machine.
    test::NamespaceWorld world({"/run"});
    world.runInClient([&] {
        // The fake has to listen before the programs start; otherwise an attempt to connect would
        // fail without being counted.
        test::FakeHelper helper(SystemPaths::standard().helperSocket);
        EXPECT_EQ(run({"--verify-native-pilot"}).status, 1);
        EXPECT_EQ(run({"--verify-native-pilot"}, {}, routing).status, 0);
        EXPECT_EQ(run({"--render-preview", home_.path("out.png").string()}).status, 0);
        // Checked before the ordinary client below connects, as that raises the count to 1.
        EXPECT_EQ(helper.connectionCount(), 0u);
        // The fake is reachable where the application would look.
        EXPECT_TRUE(HelperSocketClient().helperExchange("status").ok);
        // The exact count shows that the fake does register connections, which gives the earlier
        // zero its meaning.
        EXPECT_EQ(helper.connectionCount(), 1u);
    });
    expectNothingWritten();
}

} // namespace
} // namespace quenvar
