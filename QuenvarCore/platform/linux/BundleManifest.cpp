/*
 * Writes and checks a text manifest that ties a directory's files to an identifier and a team. The
 * text is two head lines followed by one line per file: 64 hash digits, two spaces and the
 * relative path, in ascending path order. Making and checking share the same directory walk, path
 * rule and hash function, so a change to any of these must suit both. The check verifies the
 * signature before it interprets any of the text, then compares the list with the directory in
 * both directions, and finally matches the running program's bytes with its listed hash.
 */
#include "QuenvarCore/platform/linux/BundleManifest.h"

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/SHA256.h"
#include "QuenvarCore/platform/BundleInfo.h"

#include <map>
#include <system_error>

namespace quenvar {
namespace {

// Larger than any program of the bundle; a file past it is refused rather than read.
constexpr std::size_t bundleFileLimit = std::size_t(1) << 30;

bool isPathByte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '/' || c == '-';
}

// An empty text passes, so the caller has to ensure the length.
bool isLowerHex(std::string_view text) noexcept {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// These two cannot be listed: the manifest cannot contain its own hash, and the signature is made
// over the finished manifest.
bool isSignaturePair(std::string_view path) noexcept {
    return path == bundleManifestPath || path == bundleManifestSignaturePath;
}

// Every regular file of the bundle by its relative path, the signature pair left out. A link, any other kind of
// file or a name outside the rule is reported in `problem` and ends the walk.
std::map<std::string, std::filesystem::path> bundleFiles(const std::filesystem::path& bundle, std::string& problem) {
    std::map<std::string, std::filesystem::path> files;
    std::error_code error;
    // symlink_status does not follow links, so a bundle path that is itself a symbolic link is
    // refused here.
    const std::filesystem::file_status top = std::filesystem::symlink_status(bundle, error);
    if (error || !std::filesystem::is_directory(top)) {
        problem = "the bundle is not a directory";
        return files;
    }
    std::filesystem::recursive_directory_iterator walk(bundle, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::filesystem::path& path = walk->path();
        const std::string relative = path.lexically_relative(bundle).generic_string();
        const std::filesystem::file_status status = walk->symlink_status(error);
        if (error) {
            break;
        }
        // Comes before the directory test, so directory names must keep the rule too. It also
        // keeps spaces and line ends out of the manifest's paths.
        if (!isBundleManifestPath(relative)) {
            problem = "a name outside the manifest's rule";
            return files;
        }
        // Directories are walked but not recorded, so an empty one appears in no manifest and goes
        // unnoticed by the check.
        if (std::filesystem::is_directory(status)) {
            continue;
        }
        // The status is the entry's own, so a link counts as a link even when it points to a
        // regular file or a directory.
        if (!std::filesystem::is_regular_file(status)) {
            problem = "not a regular file: " + relative;
            return files;
        }
        if (!isSignaturePair(relative)) {
            files.emplace(relative, path);
        }
    }
    // Reached after a failed start, step or status query alike; the files gathered so far must not
    // be taken for the full set, so callers look at problem first.
    if (error) {
        problem = "the bundle cannot be read: " + error.message();
    }
    return files;
}

std::optional<std::string> fileHash(const std::filesystem::path& file) {
    const std::optional<std::string> bytes = readBoundedRegularFile(file, bundleFileLimit);
    return bytes ? std::optional<std::string>(sha256Hex(*bytes)) : std::nullopt;
}

} // namespace

// Checks the path part by part between slashes. "lib/a.so" passes, while "/lib", "lib/" and
// "lib//a" each contain an empty part and fail; "..a" is an ordinary name.
bool isBundleManifestPath(std::string_view path) noexcept {
    if (path.empty()) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        // In the last part find gives npos, which min turns into the path's size, and that value
        // ends the loop below.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (const char c : part) {
            if (!isPathByte(c)) {
                return false;
            }
        }
        if (end == path.size()) {
            return true;
        }
        start = end + 1;
    }
}

std::string makeBundleManifest(const std::filesystem::path& bundle, std::string_view identifier,
                               std::string_view team) {
    std::string problem;
    const std::map<std::string, std::filesystem::path> files = bundleFiles(bundle, problem);
    if (!problem.empty()) {
        throw Error("The bundle " + bundle.string() + " cannot be signed: " + problem);
    }
    std::string manifest = "identifier " + std::string(identifier) + "\nteam " + std::string(team) + "\n";
    // The map yields paths in byte order, which is the order the check demands: "lib-x" comes
    // before "lib/x", since '-' is less than '/'.
    for (const auto& [relative, path] : files) {
        const std::optional<std::string> hash = fileHash(path);
        if (!hash) {
            throw Error("The bundle file " + path.string() + " cannot be read");
        }
        manifest += *hash + "  " + relative + "\n";
    }
    return manifest;
}

// Gives the first problem found, or none when everything matches. The executable argument is the
// program's content, not its path, as it is hashed directly.
std::optional<std::string> bundleManifestProblem(const std::filesystem::path& bundle,
                                                 const Ed25519SignedIdentityVerifier& verifier,
                                                 std::string_view identifier, std::string_view team,
                                                 std::string_view executable) {
    const std::optional<std::string> manifest =
        readBoundedRegularFile(bundle / bundleManifestPath, bundleManifestLimit);
    const std::optional<std::string> signature =
        readBoundedRegularFile(bundle / bundleManifestSignaturePath, signedIdentitySignatureBytes);
    if (!manifest || !signature) {
        return "no signed manifest";
    }
    if (!verifier.verifyMessage(*manifest, *signature)) {
        return "the manifest's signature does not verify";
    }
    const std::string head = "identifier " + std::string(identifier) + "\nteam " + std::string(team) + "\n";
    // The line end after the team is part of the comparison, so team "AB" does not match a
    // manifest for "ABC". A manifest shorter than the head fails as well.
    if (manifest->compare(0, head.size(), head) != 0) {
        return "another identifier or team";
    }
    std::map<std::string, std::string> listed;
    std::size_t start = head.size();
    while (start < manifest->size()) {
        const std::size_t end = manifest->find('\n', start);
        if (end == std::string::npos) {
            return "the manifest's last line is not ended";
        }
        const std::string_view line = std::string_view(*manifest).substr(start, end - start);
        start = end + 1;
        // 67 is 64 digits, two separators and at least one path byte. The length is tested first
        // so that the substr calls stay within the line.
        if (line.size() < 67 || line.substr(64, 2) != "  " || !isLowerHex(line.substr(0, 64))) {
            return "a malformed manifest line";
        }
        const std::string path(line.substr(66));
        // Each path must be strictly greater than the last one kept, which rules out duplicates as
        // well as disorder: "a", "b", "b" stops at the second "b".
        if (!isBundleManifestPath(path) || isSignaturePair(path) ||
            (!listed.empty() && listed.rbegin()->first >= path)) {
            return "a manifest path out of rule or order";
        }
        listed.emplace(path, line.substr(0, 64));
    }
    std::string problem;
    const std::map<std::string, std::filesystem::path> present = bundleFiles(bundle, problem);
    if (!problem.empty()) {
        return problem;
    }
    // Extra files are refused as well as changed ones, so nothing can be added to the bundle
    // without a new manifest.
    for (const auto& [relative, path] : present) {
        if (!listed.contains(relative)) {
            return "a file the manifest does not list: " + relative;
        }
    }
    for (const auto& [relative, hash] : listed) {
        const auto found = present.find(relative);
        if (found == present.end()) {
            return "a listed file is missing: " + relative;
        }
        // A file that cannot be read has no hash, and an absent value never equals the listed one,
        // so it is reported here too.
        if (fileHash(found->second) != hash) {
            return "a file differs from the manifest: " + relative;
        }
    }
    // The file on disk matched its hash above, but the running program may have come from
    // elsewhere, so its own bytes are compared with the same entry.
    const auto program = listed.find("QuenvarVPN");
    if (program == listed.end() || sha256Hex(executable) != program->second) {
        return "the running program is not the bundle's QuenvarVPN";
    }
    return std::nullopt;
}

} // namespace quenvar
