#pragma once

// The floors' world: a private mount namespace whose /var/lib is a fresh tmpfs (0755, root's), so that the tests
// can build, break and remove the helper's state directory without touching the host's.

#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/RequireRoot.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {

inline constexpr uid_t nobody = 65534;

[[noreturn]] inline void failCall(const std::string& call) {
    throw std::system_error(errno, std::generic_category(), call);
}

// A directory with exactly `mode` and `owner`, whatever the umask.
inline void makeDirectory(const std::filesystem::path& path, mode_t mode = 0700, uid_t owner = 0) {
    if (::mkdir(path.c_str(), mode) != 0) {
        failCall("mkdir " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0 || ::lchown(path.c_str(), owner, owner) != 0) {
        failCall("chmod/chown " + path.string());
    }
}

inline void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        failCall("chmod " + path.string());
    }
}

inline void setOwner(const std::filesystem::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, owner) != 0) {
        failCall("lchown " + path.string());
    }
}

// Replaces `path` (never through a symbolic link) with exactly these bytes, mode and owner.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600, uid_t owner = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failCall("open " + path.string());
    }
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool set = ::fchmod(fd, mode) == 0 && ::fchown(fd, owner, owner) == 0;
    ::close(fd);
    if (!written || !set) {
        failCall("write " + path.string());
    }
}

inline std::string readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failCall("open " + path.string());
    }
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

inline struct stat entryStatus(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        failCall("lstat " + path.string());
    }
    return status;
}

inline mode_t modeOf(const std::filesystem::path& path) {
    return entryStatus(path).st_mode & 07777;
}

// The names in a directory, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary copies a raise left behind.
inline std::vector<std::string> temporaryFilesIn(const std::filesystem::path& directory) {
    std::vector<std::string> found;
    for (const std::string& name : namesIn(directory)) {
        if (name.rfind(NativeDesktopRevisionFloor::temporaryPrefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

inline std::string floorDocument(std::string_view revision) {
    return R"({"format":"quenvar-native-revision-floor","revision":)" + std::string(revision) + "}";
}

// Each test gets its own world; the body runs on a thread inside it.
class FloorWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("a private mount namespace with tmpfs over /var/lib");
        world_ = std::make_unique<NamespaceWorld>(std::vector<std::filesystem::path>{"/var/lib"});
    }

    // Runs `body` in the world. Refuses to start unless /var/lib there is a tmpfs, since the tests remove and
    // rebuild directories in it.
    void inWorld(const std::function<void()>& body) const {
        world_->runInClient([&] {
            struct statfs fileSystem {};
            if (::statfs("/var/lib", &fileSystem) != 0 || fileSystem.f_type != TMPFS_MAGIC) {
                throw std::runtime_error("/var/lib is not the world's tmpfs");
            }
            body();
        });
    }

private:
    std::unique_ptr<NamespaceWorld> world_;
};

} // namespace quenvar::test
