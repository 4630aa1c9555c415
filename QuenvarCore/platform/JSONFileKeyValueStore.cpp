/*
 * Holds typed settings in memory and mirrors them to one JSON object on disk, each value tagged
 * with its type. The constructor loads the file once, and look-ups are then served from memory
 * under the mutex. A change is made on a copy of the map, the whole copy is written out, and only
 * then does it replace the live map, so a failed write leaves the values in memory as they were.
 * Content that cannot be read or decoded sets a damaged flag, which makes the next write move the
 * old file aside first.
 */
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::size_t maximumFileBytes = 4 * 1024 * 1024;
constexpr std::string_view temporaryPrefix = ".settings-";

std::string encodeBase64(const SettingBytes& bytes) {
    return quenvar::encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Canonical padded Base64 only: what encodeBase64 writes, so that two texts never decode to the same bytes.
std::optional<SettingBytes> decodeBase64(std::string_view text) {
    std::optional<std::string> decoded = quenvar::decodeBase64(text);
    if (!decoded || quenvar::encodeBase64(*decoded) != text) {
        return std::nullopt;
    }
    return SettingBytes(decoded->begin(), decoded->end());
}

json encodeEntry(const SettingValue& value) {
    return std::visit(
        [](const auto& held) -> json {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>) {
                return {{"type", "string"}, {"value", held}};
            } else if constexpr (std::is_same_v<Held, bool>) {
                return {{"type", "bool"}, {"value", held}};
            } else if constexpr (std::is_same_v<Held, std::int64_t>) {
                return {{"type", "int"}, {"value", held}};
            } else if constexpr (std::is_same_v<Held, double>) {
                return {{"type", "double"}, {"value", held}};
            } else if constexpr (std::is_same_v<Held, SettingStringList>) {
                return {{"type", "stringList"}, {"value", held}};
            } else {
                // Raw bytes need not be valid UTF-8, which dump() requires of strings, so they are
                // stored as Base64.
                return {{"type", "bytes"}, {"value", encodeBase64(held)}};
            }
        },
        value);
}

std::optional<SettingValue> decodeEntry(const json& entry) {
    // Exactly these two keys are accepted, so an extra field makes the entry undecodable. The
    // contains() tests must precede the look-ups, because operator[] on a const object is
    // undefined for an absent key.
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("type") || !entry.contains("value") ||
        !entry["type"].is_string()) {
        return std::nullopt;
    }
    const std::string& type = entry["type"].get_ref<const std::string&>();
    const json& value = entry["value"];
    if (type == "string" && value.is_string()) {
        return SettingValue(value.get<std::string>());
    }
    if (type == "bool" && value.is_boolean()) {
        return SettingValue(value.get<bool>());
    }
    // An integer above INT64_MAX parses as unsigned and does not fit.
    if (type == "int" && value.is_number_integer() && !value.is_number_unsigned()) {
        return SettingValue(value.get<std::int64_t>());
    }
    // The parser stores non-negative integers as unsigned, so 5 comes through here and -5 through
    // the branch above; 9223372036854775808 passes neither.
    if (type == "int" && value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return SettingValue(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    }
    // A double that happens to be integral may be written without a fraction by other writers; the tag decides.
    if (type == "double" && value.is_number()) {
        return SettingValue(value.get<double>());
    }
    if (type == "stringList" && value.is_array()) {
        SettingStringList list;
        for (const json& element : value) {
            if (!element.is_string()) {
                return std::nullopt;
            }
            list.push_back(element.get<std::string>());
        }
        return SettingValue(std::move(list));
    }
    if (type == "bytes" && value.is_string()) {
        if (auto bytes = decodeBase64(value.get_ref<const std::string&>())) {
            return SettingValue(std::move(*bytes));
        }
    }
    return std::nullopt;
}

// The file's bytes; nothing when it does not exist. Throws nothing: every other failure is `damaged`.
std::optional<std::string> readSettingsFile(const std::filesystem::path& file, bool& damaged) {
    SmallFileRead read = readSmallRegularFile(file, maximumFileBytes);
    if (!read.bytes) {
        // A missing file is an ordinary empty store, not damage.
        damaged = read.errorNumber != ENOENT;
    }
    return std::move(read.bytes);
}

} // namespace

JSONFileKeyValueStore::JSONFileKeyValueStore(std::filesystem::path file)
    : file_(std::move(file)) {
    load();
}

void JSONFileKeyValueStore::load() {
    std::optional<std::string> content = readSettingsFile(file_, damaged_);
    if (!content) {
        return;
    }
    json document = json::parse(*content, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        damaged_ = true;
        return;
    }
    for (const auto& [key, entry] : document.items()) {
        if (auto value = decodeEntry(entry)) {
            values_.insert_or_assign(key, std::move(*value));
        } else {
            // One bad entry does not cost the others: they stay usable, while the flag makes the
            // next write keep the original file.
            damaged_ = true;
        }
    }
}

// Callers hold mutex_, since this reads and clears damaged_.
void JSONFileKeyValueStore::persist(const Values& values) {
    json document = json::object();
    for (const auto& [key, value] : values) {
        document[key] = encodeEntry(value);
    }
    // dump() throws on a string that is not valid UTF-8, here before anything on disk is touched.
    const std::string bytes = document.dump();

    std::filesystem::path directory = file_.parent_path();
    // A bare file name has an empty parent path, which means the current directory.
    if (directory.empty()) {
        directory = ".";
    }
    try {
        makeDirectories(directory, S_IRWXU, S_IRWXU);
    } catch (const DirectoryError& error) {
        throw PrivateFileError("mkdir " + error.path().string(), error.errorNumber());
    }
    // The rename and the write both go through this one descriptor, so they act on the same
    // directory even if its path is replaced in between.
    UniqueFd directoryFd = openDirectoryNoFollow(directory);
    if (!directoryFd) {
        throw PrivateFileError("open directory", errno);
    }
    const std::string name = file_.filename().native();
    if (damaged_) {
        const std::string aside = name + ".corrupt";
        // Must come before the write, which takes over the same name. An earlier .corrupt file is
        // replaced, and ENOENT passes because there is nothing left to keep.
        if (::renameat(directoryFd.get(), name.c_str(), directoryFd.get(), aside.c_str()) != 0 && errno != ENOENT) {
            throw PrivateFileError("rename damaged settings file", errno);
        }
        // Cleared before the write, so a retry after a failed write does not rename again.
        damaged_ = false;
    }
    writePrivateFileAtomicallyAt(directoryFd.get(), name, bytes, temporaryPrefix);
}

bool JSONFileKeyValueStore::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

std::optional<SettingValue> JSONFileKeyValueStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void JSONFileKeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    // Removing an absent key writes nothing, so a damaged file also stays where it is.
    if (found == values_.end()) {
        return;
    }
    Values next = values_;
    next.erase(std::string(key));
    persist(next);
    values_ = std::move(next);
}

void JSONFileKeyValueStore::store(std::string key, SettingValue value) {
    std::lock_guard lock(mutex_);
    Values next = values_;
    next.insert_or_assign(std::move(key), std::move(value));
    persist(next);
    values_ = std::move(next);
}

} // namespace quenvar
