#include "QuenvarVPN/shell/StartMode.h"

#include <algorithm>

namespace quenvar {

bool StartMode::hasArgument(std::string_view argument) const {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

StartMode StartMode::decide(std::vector<std::string> arguments, const std::optional<std::string>& bundleIdentifier,
                            const EnvironmentLookup& environment) {
    StartMode mode;
    mode.arguments = std::move(arguments);
    mode.verifyNativePilot = mode.hasArgument(verifyNativePilotArgument);
    mode.renderMode = mode.hasArgument(renderPreviewArgument) ||
                      (bundleIdentifier && bundleIdentifier->starts_with(previewBundlePrefix)) ||
                      environment("QUENVAR_RENDER_PREVIEW") == "1";
    mode.darkPicture = environment("QUENVAR_DARK") == "1";
    const auto flag = std::find(mode.arguments.begin(), mode.arguments.end(), renderPreviewArgument);
    if (flag != mode.arguments.end() && std::next(flag) != mode.arguments.end()) {
        mode.renderPath = *std::next(flag);
    }
    return mode;
}

} // namespace quenvar
