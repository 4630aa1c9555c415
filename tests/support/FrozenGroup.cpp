/*
 * Holds a process still for a test by moving it into a freezer group named after the test's own
 * pid. freeze() joins the process before it writes the state, and both freeze() and thaw() wait in
 * setState() until the kernel reports the change. The destructor thaws, moves the members out and
 * removes the directory in that order, since a group with members cannot be removed.
 */
#include "tests/support/FrozenGroup.h"

#include "tests/support/Eventually.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

bool writeControl(const std::filesystem::path& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel takes each write to a control file as one command, so a partial write counts as a
    // failure.
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
}

std::string readControl(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

FrozenGroup::FrozenGroup()
    : path_(std::filesystem::path(hierarchy) / ("quenvar-e2e-" + std::to_string(::getpid()))) {
    // An existing directory fails here too; created_ then stays false and the destructor leaves it
    // alone.
    created_ = ::mkdir(path_.c_str(), 0755) == 0;
}

FrozenGroup::~FrozenGroup() {
    if (!created_) {
        return;
    }
    thaw();
    std::istringstream tasks(readControl(path_ / "cgroup.procs"));
    // cgroup.procs accepts one pid per write, hence the loop.
    for (std::string pid; std::getline(tasks, pid);) {
        writeControl(std::filesystem::path(hierarchy) / "cgroup.procs", pid);
    }
    // Removal is retried while members that are just exiting still hold the group.
    eventually([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }, 5s);
}

bool FrozenGroup::usable() const {
    return created_ && std::filesystem::exists(path_ / "freezer.state");
}

::testing::AssertionResult FrozenGroup::freeze(pid_t pid) {
    if (!writeControl(path_ / "cgroup.procs", std::to_string(pid))) {
        return ::testing::AssertionFailure()
               << "process " << pid << " cannot join " << path_ << ": " << std::strerror(errno);
    }
    return setState("FROZEN");
}

::testing::AssertionResult FrozenGroup::thaw() {
    return setState("THAWED");
}

::testing::AssertionResult FrozenGroup::setState(const std::string& state) {
    if (!writeControl(path_ / "freezer.state", state)) {
        return ::testing::AssertionFailure() << state << ": " << std::strerror(errno);
    }
    // A group can report FREEZING for a while, and the file's text ends in a newline, so the whole
    // line is compared.
    if (!eventually([&] { return readControl(path_ / "freezer.state") == state + "\n"; })) {
        return ::testing::AssertionFailure() << "the group did not become " << state;
    }
    return ::testing::AssertionSuccess();
}

} // namespace quenvar::test
