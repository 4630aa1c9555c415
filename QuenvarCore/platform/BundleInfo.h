#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// What the application bundle says about itself: the facts of its Info.plist, read once, and where its resources
// are. The bundle is the directory of the installed executable: the executable, Info.plist and resources/.
struct BundleInfo {
    std::filesystem::path directory;
    // Each a string in Info.plist; absent when missing or of another type.
    std::optional<std::string> identifier;   // CFBundleIdentifier
    std::optional<std::string> shortVersion; // CFBundleShortVersionString
    std::optional<std::string> version;      // CFBundleVersion, the build number
    // QuenvarNativeRoutingEnabled; off when missing or not a Boolean.
    bool nativeRoutingEnabled = false;

    std::filesystem::path resourcesDirectory() const { return directory / "resources"; }

    // CFBundleShortVersionString, or "0.0.0-dev" without one.
    std::string appShortVersion() const { return shortVersion.value_or("0.0.0-dev"); }

    // The bytes of a regular file under resources/ of at most maxBytes, read without following a symbolic link at
    // its last component; none when it is missing, not a regular file, larger or unreadable.
    std::optional<std::string> readResource(const std::filesystem::path& relative, std::size_t maxBytes) const;

    // Reads directory/Info.plist. Never fails: an unreadable or malformed list leaves every fact absent.
    static BundleInfo read(const std::filesystem::path& directory);

    // The running executable's bundle, read on first use (thread-safe) and never again in the process.
    static const BundleInfo& main();
};

// The bytes of a regular file of at most maxBytes, opened without following a symbolic link at its last component;
// none otherwise.
std::optional<std::string> readBoundedRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

} // namespace quenvar
