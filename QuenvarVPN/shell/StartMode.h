#pragma once

#include "QuenvarCore/base/Paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// How this process runs, decided once from the command line, the bundle identifier and the environment before any
// window exists. Arguments match by exact equality against every element, the program path included.
struct StartMode {
    // --verify-native-pilot: print one line and exit; nothing else starts.
    bool verifyNativePilot = false;
    // --render-preview, a bundle identifier beginning "org.quenvar.vpn.preview", or QUENVAR_RENDER_PREVIEW exactly
    // "1", first match wins: the main window runs on a preview model and quitting never waits for a VPN stop.
    bool renderMode = false;
    // The argument after the first --render-preview, whatever it is: write the picture there after 0.8 s, then exit.
    std::optional<std::string> renderPath;
    // QUENVAR_DARK exactly "1": the render picture is dark, else light.
    bool darkPicture = false;
    // Every argument, for the render-mode states (--preview-ordinary-route-working, --preview-bypass-maintenance,
    // --preview-onboarding) that the preview model reads.
    std::vector<std::string> arguments;

    bool hasArgument(std::string_view argument) const;

    static StartMode decide(std::vector<std::string> arguments, const std::optional<std::string>& bundleIdentifier,
                            const EnvironmentLookup& environment);
};

// Qt Quick's own software renderer in place of OpenGL when the machine has no GPU render node (in
// `deviceDirectory`, /dev/dri): Mesa's llvmpipe there costs about 100 MB of memory and draws nothing the solid
// fallbacks need. A renderer the user chose (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stands.
bool prefersSoftwareSceneGraph(const EnvironmentLookup& environment,
                               const std::filesystem::path& deviceDirectory = "/dev/dri");

inline constexpr std::string_view verifyNativePilotArgument = "--verify-native-pilot";
inline constexpr std::string_view renderPreviewArgument = "--render-preview";
inline constexpr std::string_view previewBundlePrefix = "org.quenvar.vpn.preview";

} // namespace quenvar
