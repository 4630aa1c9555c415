#include "QuenvarCore/base/Clock.h"

namespace quenvar {

const Clock& Clock::system() {
    // Never destroyed: the shared timer scheduler's thread still reads it while the program exits.
    static const SystemClock* const clock = new SystemClock;
    return *clock;
}

} // namespace quenvar
