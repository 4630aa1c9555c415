#pragma once

#include <fcntl.h>

namespace quenvar {

// How every directory on the way to a revision floor is opened from its parent: never through a symbolic link.
inline constexpr int revisionFloorDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct RevisionFloorDirectoryRule {
    // A store's walk lets the sticky bit excuse group or other write (as on /tmp); the walk that creates a user's
    // floor does not.
    bool stickyExcusesWrite = false;
    // Permission bits exactly 0700.
    bool exactlyOwnerOnly = false;
};

// The open descriptor is a directory owned by root, not writable by group or others (unless the rule lets the
// sticky bit excuse it), and exactly 0700 when the rule asks for it.
bool acceptsRevisionFloorDirectory(int descriptor, RevisionFloorDirectoryRule rule) noexcept;

} // namespace quenvar
