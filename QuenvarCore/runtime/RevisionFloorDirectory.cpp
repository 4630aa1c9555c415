/*
 * Decides from one fstat of an already open descriptor whether a directory meets the rule, so the
 * answer concerns that opened directory even if its path is renamed or replaced meanwhile.
 */
#include "QuenvarCore/runtime/RevisionFloorDirectory.h"

#include <sys/stat.h>

namespace quenvar {

bool acceptsRevisionFloorDirectory(int descriptor, RevisionFloorDirectoryRule rule) noexcept {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0) {
        return false;
    }
    const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersMayWrite && !(rule.stickyExcusesWrite && (status.st_mode & S_ISVTX) != 0)) {
        return false;
    }
    return !rule.exactlyOwnerOnly || (status.st_mode & 07777) == S_IRWXU;
}

} // namespace quenvar
