/*
 * Finds other processes through /proc and reads their executable, user ids and namespaces by
 * process id. These lookups open a path by number each time, so two in a row may meet different
 * processes when an id is reused. `pin` closes that gap for lookups made inside its `matches`: it
 * holds a pidfd across them and asks `isAlive` at the end.
 */
#include "QuenvarCore/platform/linux/ProcProcesses.h"

#include "QuenvarCore/platform/Pidfd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar::procProcesses {
namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// Other entries of /proc, such as "self", are no ids. Ten digits fit a `long long`, so the range
// is tested before the cast can lose bits: "4294967297" is refused and does not become 1.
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

// `stat` follows the link to the namespace itself, which device and inode identify together.
// `process` is a number or "self".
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
    // `readlink` cuts a long target silently, so a result that fills the buffer may be incomplete
    // and gives none.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<Account> account(pid_t pid) {
    // The status text is a few kilobytes; the "Uid:" line comes early in it.
    const std::string file = "/proc/" + std::to_string(pid) + "/status";
    const UniqueFd status(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!status) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ::read(status.get(), buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // An error ends the loop just as the end of the file does; what was read until then is
        // still searched.
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    const std::string_view text(buffer.data(), filled);
    const std::size_t line = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
    if (line == std::string_view::npos) {
        return std::nullopt;
    }
    // Steps over "Uid:", and over the newline before it when the line is not the first. From
    // "Uid:\t1000\t0\t0\t0" the loop takes real 1000 and effective 0 and ignores the rest.
    std::string_view rest = text.substr(line + (line == 0 ? 4 : 5));
    uid_t ids[2] = {};
    for (uid_t& id : ids) {
        while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) {
            rest.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned long long value = 0;
        // Ten digits hold the largest 32-bit id, 4294967295, and keep `value` from overflowing; a
        // larger ten-digit number is refused below.
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 0xffffffffULL) {
            return std::nullopt;
        }
        id = static_cast<uid_t>(value);
        rest.remove_prefix(digits);
    }
    return Account{ids[0], ids[1]};
}

bool sharesNamespace(pid_t pid, Namespace kind) {
    const auto own = namespaceIdentity("self", kind);
    const auto other = namespaceIdentity(std::to_string(pid), kind);
    // Both identities must be present: two empty optionals would compare equal and pass for a
    // shared namespace.
    return own && other && *own == *other;
}

std::optional<UniqueFd> pin(pid_t pid, const std::function<bool()>& matches) {
    UniqueFd pidfd(openPidfd(pid));
    // The order of these tests matters: an id is not given out again while its process lives, so
    // liveness tested last covers the whole time `matches` ran.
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
    // Zero means that the poll, which does not wait, found nothing to report. A poll that fails
    // counts as not alive.
    return ready == 0;
}

} // namespace quenvar::procProcesses
