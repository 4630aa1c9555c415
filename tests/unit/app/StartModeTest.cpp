/*
 * Checks the decisions taken before the application starts: which mode the arguments, bundle
 * identifier and environment ask for, whether the scene graph is drawn in software, and what the
 * self-check reports. The deciding functions take their inputs as parameters, so the tables run
 * without touching the real process environment. Device nodes are imitated by files in a temporary
 * directory. Mode and scene graph tests share one lookup that answers from a map.
 */
#include "QuenvarVPN/shell/StartMode.h"

#include "QuenvarCore/base/Random.h"
#include "QuenvarVPN/shell/SelfCheck.h"
#include "tests/support/TempDirectory.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// A variable missing from the map gives no value, while one set to an empty string gives an empty
// value; the renderer rows depend on that difference. The lookup owns its map, so a temporary can
// be passed in.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

TEST(StartModeTest, ModesFromArgumentsBundleAndEnvironment) {
    using Arguments = std::vector<std::string>;
    using Environment = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        Arguments arguments;
        std::optional<std::string> bundle;
        Environment environment;
        bool verify;
        bool render;
        // The argument after the first --render-preview; absent when that flag comes last or when
        // rendering was requested by the bundle or the environment.
        std::optional<std::string> path;
        bool dark;
    };
    const std::string app = "/opt/QuenvarVPN/QuenvarVPN";
    const std::optional<std::string> shipped = "org.quenvar.vpn.macos";
    // Three sources can each turn rendering on: the flag, a bundle identifier beginning with
    // org.quenvar.vpn.preview, and the variable set to exactly 1. With the flag given twice, the
    // first stands at index 1 and its follower at index 2 becomes the path, although that is the
    // flag itself. The dark setting does not depend on rendering: its row has render mode off.
    const Row rows[] = {
        {"ordinary", {app}, shipped, {}, false, false, std::nullopt, false},
        {"self-check anywhere", {app, "-x", "--verify-native-pilot"}, shipped, {}, true, false, std::nullopt, false},
        {"self-check with render",
         {app, "--verify-native-pilot", "--render-preview", "a.png"},
         shipped,
         {},
         true,
         true,
         "a.png",
         false},
        {"render with a path", {app, "--render-preview", "out.png"}, shipped, {}, false, true, "out.png", false},
        {"render as the last argument", {app, "x", "--render-preview"}, shipped, {}, false, true, std::nullopt, false},
        {"render twice: the second is the path",
         {app, "--render-preview", "--render-preview"},
         shipped,
         {},
         false,
         true,
         "--render-preview",
         false},
        {"the first flag's follower wins",
         {app, "--render-preview", "a", "--render-preview", "b"},
         shipped,
         {},
         false,
         true,
         "a",
         false},
        {"a similar flag", {app, "--render-preview=x"}, shipped, {}, false, false, std::nullopt, false},
        {"the preview bundle", {app}, "org.quenvar.vpn.preview", {}, false, true, std::nullopt, false},
        {"a preview bundle with more components",
         {app},
         "org.quenvar.vpn.preview.tests",
         {},
         false,
         true,
         std::nullopt,
         false},
        {"a bundle that only resembles it", {app}, "org.quenvar.vpn.previe", {}, false, false, std::nullopt, false},
        {"no bundle identifier", {app}, std::nullopt, {}, false, false, std::nullopt, false},
        {"the environment", {app}, shipped, {{"QUENVAR_RENDER_PREVIEW", "1"}}, false, true, std::nullopt, false},
        {"a word", {app}, shipped, {{"QUENVAR_RENDER_PREVIEW", "yes"}}, false, false, std::nullopt, false},
        {"a leading zero", {app}, shipped, {{"QUENVAR_RENDER_PREVIEW", "01"}}, false, false, std::nullopt, false},
        {"a trailing space", {app}, shipped, {{"QUENVAR_RENDER_PREVIEW", "1 "}}, false, false, std::nullopt, false},
        {"dark", {app}, shipped, {{"QUENVAR_DARK", "1"}}, false, false, std::nullopt, true},
        {"dark must be exactly 1", {app}, shipped, {{"QUENVAR_DARK", "true"}}, false, false, std::nullopt, false},
        {"the program path itself is matched", {"--render-preview"}, shipped, {}, false, true, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StartMode mode = StartMode::decide(row.arguments, row.bundle, environmentOf(row.environment));
        EXPECT_EQ(mode.verifyNativePilot, row.verify);
        EXPECT_EQ(mode.renderMode, row.render);
        EXPECT_EQ(mode.renderPath, row.path);
        EXPECT_EQ(mode.darkPicture, row.dark);
        // The arguments are handed on whole, flags included, because hasArgument is asked about
        // them later.
        EXPECT_EQ(mode.arguments, row.arguments);
    }
}

TEST(StartModeTest, PreviewStatesAreReadFromTheArguments) {
    const StartMode mode =
        StartMode::decide({"app", "--render-preview", "--preview-onboarding"}, std::nullopt, environmentOf({}));
    // This argument follows --render-preview, so by the rule of the table above it is also taken
    // as the path. It must still be found as a flag.
    EXPECT_TRUE(mode.hasArgument("--preview-onboarding"));
    EXPECT_FALSE(mode.hasArgument("--preview-bypass-maintenance"));
}

TEST(StartModeTest, SoftwareSceneGraphOnlyWithoutARenderNodeOrAChosenRenderer) {
    using Environment = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        std::vector<std::string> devices;
        Environment environment;
        bool software;
    };
    // Software is chosen when two things hold together: no render node is present and neither
    // renderer variable is set. A card node alone does not count as a GPU to render with, and a
    // variable counts by being set, even to an empty text.
    const Row rows[] = {
        {"no device directory at all", {}, {}, true},
        {"a display-only card node", {"card0"}, {}, true},
        {"a render node", {"card0", "renderD128"}, {}, false},
        {"no GPU, but the user chose OpenGL", {}, {{"QSG_RHI_BACKEND", "opengl"}}, false},
        {"no GPU, but the user chose a backend", {}, {{"QT_QUICK_BACKEND", "software"}}, false},
        {"an empty choice is still a choice", {"card0"}, {{"QT_QUICK_BACKEND", ""}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, so that the render node of one row cannot be found by the
        // next.
        test::TempDirectory root;
        const std::filesystem::path dri = root.path("dri");
        // With no devices the directory itself is not created. The function is then given a path
        // that does not exist and has to answer instead of failing.
        if (!row.devices.empty()) {
            std::filesystem::create_directory(dri);
            for (const std::string& device : row.devices) {
                // An ordinary file with one byte. The render node row passes with it, so it is the
                // name that counts and the test needs neither a GPU nor the right to create device
                // nodes.
                std::ofstream(dri / device).put('\0');
            }
        }
        EXPECT_EQ(prefersSoftwareSceneGraph(environmentOf(row.environment), dri), row.software);
    }
}

TEST(SelfCheckTest, PassesOnlyWithTheBundlesRoutingSwitchOn) {
    // The real random source is used, so the passing line has to come out the same whatever values
    // are drawn.
    RandomSource& random = systemRandomSource();
    const SelfCheckResult off = verifyNativePilot(false, random);
    // Text and status are both exact: 1 goes with the FAIL line and 0 with the PASS line, so a
    // caller may read either.
    EXPECT_EQ(off.line, "FAIL: native routing disabled in this bundle");
    EXPECT_EQ(off.status, 1);
    const SelfCheckResult on = verifyNativePilot(true, random);
    EXPECT_EQ(on.line, "PASS: signed bundle native gate ON, Auto first, country retained; no app startup");
    EXPECT_EQ(on.status, 0);
}

} // namespace
} // namespace quenvar
