#pragma once

#include "QuenvarCore/platform/linux/Ed25519SignedIdentityVerifier.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The signed form of a whole application bundle, Linux's stand-in for a bundle's code signature. The manifest is
// "identifier ID\n", "team TEAM\n", then one line per regular file of the bundle in sha256sum's form ("HEX  PATH\n"),
// paths relative to the bundle, sorted bytewise; the signature pair itself is not listed. manifest.sig is the maker's
// raw Ed25519 signature over the manifest's bytes. The installer's bootstrap checks the same form with openssl and
// sha256sum, so every rule here must be one those tools enforce too.
inline constexpr std::string_view bundleManifestPath = "signature/manifest";
inline constexpr std::string_view bundleManifestSignaturePath = "signature/manifest.sig";
inline constexpr std::size_t bundleManifestLimit = 1024 * 1024;
// Who the application bundle says it is, in the manifest's first two lines.
inline constexpr std::string_view bundleIdentifier = "org.quenvar.vpn.macos";
inline constexpr std::string_view bundleTeam = "Q9T4LV0XW2";

// A path that may appear in the manifest: relative, of [A-Za-z0-9._+/-] only, no empty, "." or ".." component.
bool isBundleManifestPath(std::string_view path) noexcept;

// The manifest of the bundle as it is now. Throws Error for a symbolic link, a file that is neither regular nor a
// directory, a name outside the path rule, or an unreadable file.
std::string makeBundleManifest(const std::filesystem::path& bundle, std::string_view identifier, std::string_view team);

// Checks the bundle against its signed manifest: the signature verifies, identifier and team match, every listed file
// is there as a regular file with its hash and nothing else is (no link, no other kind of file), and the listed
// executable "QuenvarVPN" has the hash of `executable` (the running program's bytes). None when all of it holds, else
// what failed first, for the log.
std::optional<std::string> bundleManifestProblem(const std::filesystem::path& bundle,
                                                 const Ed25519SignedIdentityVerifier& verifier,
                                                 std::string_view identifier, std::string_view team,
                                                 std::string_view executable);

} // namespace quenvar
