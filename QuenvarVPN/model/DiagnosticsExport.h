#pragma once

#include "QuenvarCore/diagnostics/ModelDiagnostics.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view diagnosticsExportFileName = "Quenvar-macOS-diagnostics.txt";

// The save panel of the report export, behind an interface so that tests answer it without a window.
class DiagnosticsFileChooser {
public:
    using Completion = std::function<void(SavePanelResponse, std::optional<std::filesystem::path>)>;
    virtual ~DiagnosticsFileChooser() = default;
    // Non-modal: returns at once; `done` runs later on the main thread with the user's answer.
    virtual void choose(const std::string& proposedFileName, Completion done) = 0;
};

// A QFileDialog in save mode; needs a QApplication.
std::shared_ptr<DiagnosticsFileChooser> fileDialogChooser();

// The report's "macOS=" numbers on Linux: the leading major, minor and patch numbers of a kernel release
// ("6.1.0-18-amd64" gives "6.1.0"), each missing one 0.
std::string kernelVersionNumbers(std::string_view release);
// uname's release of the running kernel; empty when it fails.
std::string runningKernelRelease();

} // namespace quenvar
