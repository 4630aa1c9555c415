#pragma once

#include <sys/types.h>

namespace quenvar::detail {

// What the spawner prepares for the child side of spawnChild, all of it made before the clone: the child shares the
// spawner's memory until exec and may only read this and make system calls.
struct ChildSpawnPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int descriptors[3] = {-1, -1, -1}; // each 3 or above, so no dup onto 0, 1 or 2 closes another
    const char* workingDirectory = nullptr;
    bool switchAccount = false;
    uid_t uid = 0;
    gid_t gid = 0;
    bool parentDeathSignal = false;
    int parentDeathSignalNumber = 0;
    bool ownProcessGroup = false;
    pid_t parent = 0; // the spawner's process id, to tell whether it died before the signal was armed

    // Written by the child when a step fails, read by the spawner once the child has gone.
    const char* failedStep = nullptr;
    int error = 0;
};

// The child side: runs on its own stack in the spawner's memory, never returns (exec, or exit 127 after noting the
// step that failed). Built without sanitizer instrumentation, whose bookkeeping belongs to the spawning thread.
int runSpawnedChild(void* plan) noexcept;

} // namespace quenvar::detail
