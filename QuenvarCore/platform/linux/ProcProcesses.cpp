#include "QuenvarCore/platform/linux/ProcProcesses.h"

#include "QuenvarCore/platform/Pidfd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar::procProcesses {
namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

std::optional<pid_t> processId(std::string_view name) {
    if (name.empty() || name.size() > 10) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 0x7fffffff) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

std::optional<std::pair<dev_t, ino_t>> namespaceIdentity(const std::string& process, Namespace kind) {
    const std::string link = "/proc/" + process + (kind == Namespace::mount ? "/ns/mnt" : "/ns/net");
    struct stat status {};
    if (::stat(link.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return std::make_pair(status.st_dev, status.st_ino);
}

} // namespace

std::vector<pid_t> list() {
    std::vector<pid_t> found;
    const std::unique_ptr<DIR, DirectoryClose> directory(::opendir("/proc"));
    if (!directory) {
        return found;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::optional<pid_t> pid = processId(entry->d_name);
        if (pid && *pid != self) {
            found.push_back(*pid);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> executable(pid_t pid) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool sharesNamespace(pid_t pid, Namespace kind) {
    const auto own = namespaceIdentity("self", kind);
    const auto other = namespaceIdentity(std::to_string(pid), kind);
    return own && other && *own == *other;
}

std::optional<UniqueFd> pin(pid_t pid, const std::function<bool()>& matches) {
    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd || !matches() || !isAlive(pidfd.get())) {
        return std::nullopt;
    }
    return pidfd;
}

bool isAlive(int pidfd) noexcept {
    // A pidfd becomes readable when its process ends, whether or not the caller is the one to reap it.
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

} // namespace quenvar::procProcesses
