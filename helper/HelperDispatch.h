#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "helper/HelperCommandHandler.h"

#include <cstdint>

namespace quenvar {

// The command switch, run on the operations queue: the command name compared exactly, in the helper's order.
// Until the protected session exists on this side, the protected commands are answered like any unknown one.
// A HelperFailure from a handler becomes {ok false, its sentence}.
HelperResponse dispatchHelperCommand(HelperCommandHandler& handler, const HelperRequest& request,
                                     std::uint64_t generation);

} // namespace quenvar
