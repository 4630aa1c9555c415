/*
 * Signs a bundle directory for tests: builds a manifest from the bundle's present content and
 * writes it beside a signature over the same bytes. Any later change to the bundle calls for
 * another run.
 */
#include "tests/support/SignedBundle.h"

#include "QuenvarCore/platform/linux/BundleManifest.h"

#include <fstream>
#include <stdexcept>

namespace quenvar::test {

void signBundle(const std::filesystem::path& bundle, const TestSigningKey& key) {
    std::filesystem::create_directories(bundle / "signature");
    // Both old files go first, so the manifest is built without leftovers of an earlier signing.
    std::filesystem::remove(bundle / bundleManifestPath);
    std::filesystem::remove(bundle / bundleManifestSignaturePath);
    const std::string manifest = makeBundleManifest(bundle, bundleIdentifier, bundleTeam);
    const auto write = [](const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + file.string());
        }
    };
    write(bundle / bundleManifestPath, manifest);
    write(bundle / bundleManifestSignaturePath, key.sign(manifest));
}

} // namespace quenvar::test
