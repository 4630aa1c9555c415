// The build's manifest step for the application bundle:
//
//   quenvar_bundle_manifest BUNDLE
//       Writes BUNDLE/signature/manifest: identifier, team and every regular file's SHA-256 in sha256sum's form. The
//       build then signs it with the maker's key (openssl pkeyutl -sign -rawin).
#include "QuenvarCore/platform/linux/BundleManifest.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--bundle") {
        std::cerr << "usage: quenvar_bundle_manifest --bundle BUNDLE\n";
        return 2;
    }
    try {
        const std::filesystem::path bundle = argv[2];
        const std::string manifest =
            quenvar::makeBundleManifest(bundle, quenvar::bundleIdentifier, quenvar::bundleTeam);
        const std::filesystem::path target = bundle / quenvar::bundleManifestPath;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << manifest;
        if (!out.flush()) {
            std::cerr << "cannot write " << target << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
