/*
 * Builds a gate whose fields keep their defaults except for a random seed.
 */
#include "QuenvarVPN/routing/NativeRebalanceGate.h"

#include "QuenvarCore/base/UUID.h"

namespace quenvar {

NativeRebalanceGate NativeRebalanceGate::fresh(RandomSource& random) {
    NativeRebalanceGate gate;
    gate.seed = randomUUIDText(random);
    return gate;
}

} // namespace quenvar
