#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it when the object goes
// (symbolic links are removed, never followed). While it lives the process umask is `umask`; the previous umask
// comes back at the end. Relative names are resolved under the directory; every helper throws std::system_error
// naming the call that failed, which gtest reports as the test's failure.
class TempDirectory {
public:
    explicit TempDirectory(mode_t umask = 022);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The unprivileged user root tests hand files to.
    static constexpr uid_t nobodyUid = 65534;
    static constexpr gid_t nobodyGid = 65534;
    // chown to another user needs root; tests check this and GTEST_SKIP with the reason otherwise.
    static bool canChown();

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path path(std::string_view relative = {}) const;

    // Changes the umask for the rest of the test (still restored at the end).
    void setUmask(mode_t umask);

    // Creates missing parent directories (0700), writes the bytes and sets exactly `mode`, whatever the umask.
    std::filesystem::path writeFile(std::string_view relative, std::string_view bytes, mode_t mode = 0600);
    std::filesystem::path makeDirectory(std::string_view relative, mode_t mode = 0700);
    std::filesystem::path plantSymlink(const std::filesystem::path& target, std::string_view relative);
    std::filesystem::path plantFIFO(std::string_view relative);
    std::filesystem::path plantHardLink(std::string_view existingRelative, std::string_view relative);

    void chmod(std::string_view relative, mode_t mode);
    // lchown: a symbolic link itself changes owner, not its target.
    void chown(std::string_view relative, uid_t uid, gid_t gid);

    // The permission bits (07777) and owner of the entry itself (lstat).
    mode_t readMode(std::string_view relative) const;
    uid_t readOwner(std::string_view relative) const;
    std::string readFile(std::string_view relative) const;
    // True for any entry, a dangling symbolic link included.
    bool exists(std::string_view relative) const;
    // The names in a directory, sorted, without "." and "..".
    std::vector<std::string> list(std::string_view relative = {}) const;

private:
    std::filesystem::path root_;
    mode_t previousUmask_;
};

} // namespace quenvar::test
