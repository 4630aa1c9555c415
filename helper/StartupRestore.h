#pragma once

#include "helper/SystemProxy.h"

#include <functional>
#include <ostream>

namespace quenvar {

// The helper's start-up before the socket opens: a system proxy left by an earlier run is restored, then a session
// DNS a crashed run left behind (`recoverSessionDNS`, false when it could not be undone). A failure of either is its
// line of HelperMessage on standard error and the start-up goes on.
void restoreSavedSystemSettings(SystemProxy& proxy, const std::function<bool()>& recoverSessionDNS,
                                std::ostream& standardError);

} // namespace quenvar
