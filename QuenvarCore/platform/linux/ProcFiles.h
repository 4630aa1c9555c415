#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of a process's files in procfs, opened relative to a directory descriptor (a /proc/PID directory, or
// AT_FDCWD), so that every read of one check is of one process.
namespace quenvar::procfs {

// At most `limit` bytes of the file `name` under `directory` (its last component never a followed link); none when it
// cannot be opened or read.
std::optional<std::string> readText(int directory, const char* name, std::size_t limit);

// At most `limit` bytes of the open file `fd`, from where it stands; none when reading fails.
std::optional<std::string> readText(int fd, std::size_t limit);

// Calls `record` with the first `prefixLimit` bytes of each record of `fd` (ended by `delimiter`, the last one
// perhaps not), in order, until it returns false. False when reading failed.
bool forEachRecordPrefix(int fd, char delimiter, std::size_t prefixLimit,
                         const std::function<bool(std::string_view)>& record);

// The names of the open descriptors listed in a PID/fd directory; none when it cannot be listed or lists more than
// `maximum`.
std::optional<std::vector<std::string>> descriptorNames(int fdDirectory, std::size_t maximum);

// The value of the first line "key:" begins (after spaces and tabs) in a procfs text such as status or fdinfo,
// without the spaces and tabs around it; none without such a line.
std::optional<std::string_view> field(std::string_view text, std::string_view key) noexcept;

} // namespace quenvar::procfs
