#include "QuenvarCore/base/Clock.h"

namespace quenvar {

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

} // namespace quenvar
