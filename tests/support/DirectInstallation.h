#pragma once

#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarVPN/model/HelperInstaller.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quenvar::test {

// The installer as the application installed at `bundle` runs it, for a caller that is root already: `runner` (the
// direct one unless another is given) in place of the prompt, and the installed program's bytes as those of the
// running one, since the tests run the installer from programs of their own.
inline HelperInstallerSetup
directInstallerSetup(const std::filesystem::path& bundle,
                     std::shared_ptr<AdminRunner> runner = std::make_shared<DirectAdminRunner>()) {
    HelperInstallerSetup setup = HelperInstallerSetup::standard(bundle);
    setup.runner = std::move(runner);
    setup.runningExecutable = [program = bundle / "QuenvarVPN"] {
        return readBoundedRegularFile(program, std::size_t(1) << 30);
    };
    return setup;
}

} // namespace quenvar::test
