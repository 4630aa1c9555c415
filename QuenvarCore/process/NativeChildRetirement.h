#pragma once

#include "QuenvarCore/process/ChildProcess.h"

namespace quenvar {

// Stopping one child on its own: the helper stops its cores with it (Xray 3000 and 1000 ms, sing-box 2000 and
// 1000 ms). No state.
class NativeChildRetirement {
public:
    NativeChildRetirement() = delete;

    // SIGTERM, up to `graceMilliseconds` for the exit, SIGKILL, up to `killMilliseconds`. True when the child is
    // known to have stopped (at once when it has ended); false for grace outside 0..3000, a kill wait outside
    // 1..2000 (nothing is signalled), a running child without a process id, one that survives the kill wait, or
    // one whose end cannot be confirmed (ChildState::unknown: nothing more is signalled).
    static bool terminate(ChildProcess& process, int graceMilliseconds, int killMilliseconds);
    // Polls at most every 10 ms; true when the child is known to have ended (false at once when that cannot be
    // confirmed).
    static bool waitForExit(ChildProcess& process, int milliseconds);
};

} // namespace quenvar
