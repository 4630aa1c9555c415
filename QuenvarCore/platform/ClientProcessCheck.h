#pragma once

#include <optional>
#include <sys/types.h>

namespace quenvar {

// Why the process at the other end of a connection cannot be taken for the trusted client running on its own,
// whatever executable it runs.
enum class ClientProcessFault {
    // The process, or one of its files, could not be read (it may have ended).
    unreadable,
    // Its executable is not mapped yet: it is in the middle of an exec.
    notLoaded,
    // It maps executable code from a file that is not root's, or that group or others may write.
    foreignCode,
    // A tracer is attached to it, or a seccomp filter whose installer may answer its system calls.
    traced,
    // It has not made itself non-dumpable, so the same user may trace it or write its memory.
    dumpable,
    // Its start environment sets a variable by which the loader or its libraries load code.
    loaderVariable,
    // It does not hold its end of the connection itself.
    endNotHeld,
    // It holds its end on a descriptor that an exec keeps: the end may have been made before the exec.
    endInherited,
};

// What a caller's process must show, beyond the identity of its code, for the helper to admit it as the trusted
// client: that the client's own code, loaded only from root's files and with no one else at its memory, made the
// connection.
class ClientProcessCheck {
public:
    virtual ~ClientProcessCheck() = default;

    // The first fault of process `pid` of user `uid`, the peer of the connected Unix socket `socket`; none when it
    // has none. The caller pins the process with a pidfd and checks, after this, that it is still the one alive at
    // `pid`; the identity of its executable must have been checked before. Never throws.
    virtual std::optional<ClientProcessFault> fault(int socket, pid_t pid, uid_t uid) noexcept = 0;
};

} // namespace quenvar
