#pragma once

#include "QuenvarCore/base/Random.h"

#include <string>

namespace quenvar {

struct SelfCheckResult {
    std::string line; // written to standard output with a newline
    int status = 1;   // the process's exit status
};

// --verify-native-pilot: with the bundle's service routing on, the automatic location must come first and the one
// test location ("Германия") stay second. Touches nothing: no window, model, helper or log sink.
SelfCheckResult verifyNativePilot(bool nativeRoutingEnabled, RandomSource& random);

} // namespace quenvar
