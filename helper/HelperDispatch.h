#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/platform/SocketPeer.h"
#include "helper/HelperCommandHandler.h"

#include <cstdint>

namespace quenvar {

// The command switch, run on the operations queue: the command name compared exactly, in the helper's order. The
// five protected session commands are refused "Доступ запрещён." when the socket told no process id of `peer`. A
// HelperFailure from a handler becomes {ok false, its sentence}.
HelperResponse dispatchHelperCommand(HelperCommandHandler& handler, const HelperRequest& request,
                                     const PeerCredentials& peer, std::uint64_t generation);

} // namespace quenvar
