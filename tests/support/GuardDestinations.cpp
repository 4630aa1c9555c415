// Compiled into every test executable itself, like IgnoreSigpipe.cpp: no HTTPS connection of a test may leave
// loopback or the namespace world's documentation networks.
#include "tests/support/DestinationGuard.h"

namespace {

struct GuardDestinations {
    GuardDestinations() { quenvar::test::installDestinationGuard(); }
};

const GuardDestinations guardDestinations;

} // namespace
