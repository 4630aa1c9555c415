#pragma once

#include "helper/SystemProxy.h"

#include <functional>
#include <ostream>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view proxyRestoreFailureLine =
    "Quenvar: could not restore its saved system proxy settings.\n";
inline constexpr std::string_view dnsRestoreFailureLine = "Quenvar: could not restore its saved DNS settings.\n";

// The helper's start-up before the socket opens: a system proxy left by an earlier run is restored, then a session
// DNS a crashed run left behind (`recoverSessionDNS`, false when it could not be undone). A failure of either is one
// line on standard error and the start-up goes on.
void restoreSavedSystemSettings(SystemProxy& proxy, const std::function<bool()>& recoverSessionDNS,
                                std::ostream& standardError);

} // namespace quenvar
