#pragma once

#include <filesystem>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace quenvar::test {

// Why a test that needs a core to survive its kill skips without the freezer.
inline constexpr const char* noFreezer = "no cgroup-v1 freezer at /sys/fs/cgroup/freezer: the core that survives its "
                                         "kill is covered by the unit tests' retirement double";

// A freezer group of this test in the cgroup-v1 hierarchy: a process frozen in it cannot be ended, even by SIGKILL,
// until it is thawed. Thawed, emptied into the root group and removed on destruction, so that nothing stays frozen
// whatever the test's outcome. Root only; usable() is false where the hierarchy is missing.
class FrozenGroup {
public:
    static constexpr const char* hierarchy = "/sys/fs/cgroup/freezer";

    FrozenGroup();
    ~FrozenGroup();
    FrozenGroup(const FrozenGroup&) = delete;
    FrozenGroup& operator=(const FrozenGroup&) = delete;

    bool usable() const;
    // The group's directory: a process may move itself in and freeze the group by writing its pid to
    // "cgroup.procs" and "FROZEN" to "freezer.state".
    const std::filesystem::path& path() const noexcept { return path_; }

    ::testing::AssertionResult freeze(pid_t pid);
    ::testing::AssertionResult thaw();

private:
    ::testing::AssertionResult setState(const std::string& state);

    std::filesystem::path path_;
    bool created_ = false;
};

} // namespace quenvar::test
