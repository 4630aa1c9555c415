#pragma once

#include "QuenvarCore/platform/KeyValueStore.h"

#include <filesystem>

namespace quenvar {

// The user defaults as one typed JSON document, {"key":{"type":"int","value":5},...} with the types "string",
// "bool", "int", "double", "stringList" and "bytes" (Base64), sorted keys, no pretty printing.
//
// The file is read once, when the store is made, and rewritten atomically (0600, ".settings-" temporary, synced)
// on every change: settings change rarely and a crash then loses nothing. A change is kept only when its write
// succeeded; otherwise the write's error (PrivateFileError) is thrown and the store is as before. A missing
// directory is created with mode 0700.
//
// A file that cannot be used as a whole (unreadable, a symbolic link or not a regular file, over 4 MiB, not JSON,
// not an object) reads as an empty store; a well-formed file with some entries that do not fit the scheme keeps
// the other entries. In both cases the file is damaged: before the first change is written it is renamed to the
// same name with ".corrupt" appended (replacing an older one), so what it held is never silently overwritten.
class JSONFileKeyValueStore : public KeyValueStore {
public:
    explicit JSONFileKeyValueStore(std::filesystem::path file);

    const std::filesystem::path& file() const noexcept { return file_; }
    // Whether the file was damaged when it was read and has not yet been moved aside.
    bool damaged() const;

    std::optional<SettingValue> value(std::string_view key) const override;
    void remove(std::string_view key) override;

protected:
    void store(std::string key, SettingValue value) override;

private:
    using Values = std::map<std::string, SettingValue, std::less<>>;

    void load();
    void persist(const Values& values);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    Values values_;
    bool damaged_ = false;
};

} // namespace quenvar
