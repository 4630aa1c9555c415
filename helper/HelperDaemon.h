#pragma once

#include "helper/HelperServer.h"

#include <functional>

namespace quenvar {

// The daemon's life after its objects exist, in order: the start-up step (what an earlier run left running is
// retired, then what it set is put back; a failure that escapes it is written to standard error as the proxy
// restore's and the daemon goes on), set up the socket, watch for SIGTERM, serve. Returns the exit status: 1 when
// the socket cannot be created, 2 when it cannot be bound or listen, 0 when the accept loop ends. SIGTERM ends the
// process itself with status 0. SIGTERM must be blocked in every thread already.
int runHelperDaemon(HelperServer& server, const std::function<void()>& startUp);

} // namespace quenvar
