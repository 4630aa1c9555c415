#include "QuenvarVPN/model/NativeOperationPermit.h"

namespace quenvar {

NativeMutationLane& NativeMutationLane::shared() {
    // Never destroyed: a request on a detached worker may still be sending while the process exits.
    static NativeMutationLane* lane = new NativeMutationLane();
    return *lane;
}

} // namespace quenvar
