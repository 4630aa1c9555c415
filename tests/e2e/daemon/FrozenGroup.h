/*
 * Drives the cgroup-v1 freezer through its control files: the constructor makes a group directory,
 * a process id written to cgroup.procs moves that process in, and freezer.state stops or resumes
 * the whole group. A test asks usable() first, then calls freeze() and later thaw(); both return
 * only once the kernel reports the new state or the wait for it has run out. The destructor undoes
 * these steps in reverse order.
 */
#pragma once

#include "tests/support/Eventually.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {

inline constexpr const char* noFreezer = "no cgroup-v1 freezer at /sys/fs/cgroup/freezer: the core that survives its "
                                         "kill is covered by the unit tests' retirement double";

// The file is opened without O_CREAT, so a missing control file is a failure and not a new file. A
// short write counts as a failure too, since the kernel takes each write as one whole value.
inline bool writeControl(const std::filesystem::path& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
}

inline std::string readControl(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A freezer group of this test in the cgroup-v1 hierarchy: a frozen process cannot end, even by SIGKILL, until it
// is thawed. Thawed, emptied into the root group and removed on destruction, so that nothing stays frozen whatever
// the test's outcome.
class FrozenGroup {
public:
    static constexpr const char* hierarchy = "/sys/fs/cgroup/freezer";

    // The process id is in the name, so a second group alive in the same process finds the
    // directory taken and is not usable.
    FrozenGroup()
        : path_(std::filesystem::path(hierarchy) / ("quenvar-e2e-" + std::to_string(::getpid()))) {
        created_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~FrozenGroup() {
        if (!created_) {
            return;
        }
        thaw();
        std::istringstream tasks(readControl(path_ / "cgroup.procs"));
        // cgroup.procs takes one process id per write, so the list is moved line by line.
        for (std::string pid; std::getline(tasks, pid);) {
            writeControl(std::filesystem::path(hierarchy) / "cgroup.procs", pid);
        }
        // The kernel refuses to remove a group that still has members, hence the retries; ENOENT
        // means it is already gone.
        eventually([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(5));
    }
    FrozenGroup(const FrozenGroup&) = delete;
    FrozenGroup& operator=(const FrozenGroup&) = delete;

    bool usable() const { return created_ && std::filesystem::exists(path_ / "freezer.state"); }

    ::testing::AssertionResult freeze(pid_t pid) {
        if (!writeControl(path_ / "cgroup.procs", std::to_string(pid))) {
            return ::testing::AssertionFailure()
                   << "process " << pid << " cannot join " << path_ << ": " << std::strerror(errno);
        }
        return setState("FROZEN");
    }
    ::testing::AssertionResult thaw() { return setState("THAWED"); }

private:
    ::testing::AssertionResult setState(const std::string& state) {
        if (!writeControl(path_ / "freezer.state", state)) {
            return ::testing::AssertionFailure() << state << ": " << std::strerror(errno);
        }
        // A group with tasks still stopping reads as FREEZING, so an accepted write is not yet a
        // frozen group.
        if (!eventually([&] { return readControl(path_ / "freezer.state") == state + "\n"; })) {
            return ::testing::AssertionFailure() << "the group did not become " << state;
        }
        return ::testing::AssertionSuccess();
    }

    std::filesystem::path path_;
    bool created_ = false;
};

} // namespace quenvar::test
