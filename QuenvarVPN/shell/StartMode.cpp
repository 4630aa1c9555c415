/*
 * Works out the start mode from the arguments, the bundle identifier and the environment, and
 * separately whether Qt Quick should render in software. Both take the environment as a lookup
 * passed in, so the decisions depend on their inputs and, for the renderer, on a device directory.
 */
#include "QuenvarVPN/shell/StartMode.h"

#include <algorithm>

namespace quenvar {

bool StartMode::hasArgument(std::string_view argument) const {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

StartMode StartMode::decide(std::vector<std::string> arguments, const std::optional<std::string>& bundleIdentifier,
                            const EnvironmentLookup& environment) {
    StartMode mode;
    // Stored first, because hasArgument searches this member.
    mode.arguments = std::move(arguments);
    mode.verifyNativePilot = mode.hasArgument(verifyNativePilotArgument);
    mode.renderMode = mode.hasArgument(renderPreviewArgument) ||
                      (bundleIdentifier && bundleIdentifier->starts_with(previewBundlePrefix)) ||
                      environment("QUENVAR_RENDER_PREVIEW") == "1";
    mode.darkPicture = environment("QUENVAR_DARK") == "1";
    // With "--render-preview out.png" the path is "out.png"; as the last argument the flag still
    // turns render mode on but leaves the path empty.
    const auto flag = std::find(mode.arguments.begin(), mode.arguments.end(), renderPreviewArgument);
    if (flag != mode.arguments.end() && std::next(flag) != mode.arguments.end()) {
        mode.renderPath = *std::next(flag);
    }
    return mode;
}

bool prefersSoftwareSceneGraph(const EnvironmentLookup& environment, const std::filesystem::path& deviceDirectory) {
    if (environment("QT_QUICK_BACKEND") || environment("QSG_RHI_BACKEND")) {
        return false;
    }
    // Only a render node means a GPU: a display-only card node (simpledrm, efifb) still leaves OpenGL to llvmpipe.
    std::error_code error;
    // A missing or unreadable directory sets the error and ends the loop, which counts as having
    // no render node.
    for (std::filesystem::directory_iterator entry(deviceDirectory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().rfind("renderD", 0) == 0) {
            return false;
        }
    }
    return true;
}

} // namespace quenvar
