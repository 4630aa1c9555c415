#pragma once

#include "QuenvarCore/platform/CodeIdentity.h"

#include <sys/stat.h>

namespace quenvar {

// A regular file owned by root that neither group nor others may write: the only kind trusted code comes from.
bool isRootOwnedUnwritableFile(const struct stat& status) noexcept;

// Linux has no code signatures: the CDHash is the first 20 bytes of SHA-256 over the executable file the process
// runs (/proc/PID/exe), and the code is valid when that file is a regular file owned by root, not writable by group
// or others, and not deleted. The pidfd is checked after the file was read, so the file is the one of the process
// the pidfd pins and not of a later process that reused its id.
//
// What is checked is the executable at the time of the check: a peer may write its request and then exec the
// client, which this check alone cannot tell from the client writing it (ProcClientProcessCheck can).
class ExecutableCodeIdentity final : public CodeIdentity {
public:
    std::optional<std::string> validCDHash(pid_t pid, int pidfd) noexcept override;
};

} // namespace quenvar
