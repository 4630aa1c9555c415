/*
 * Undoes settings left by an earlier run in two independent steps, so a proxy restore that throws
 * does not keep the DNS recovery from running.
 */
#include "helper/StartupRestore.h"

#include "helper/HelperMessages.h"

#include <exception>

namespace quenvar {

void restoreSavedSystemSettings(SystemProxy& proxy, const std::function<bool()>& recoverSessionDNS,
                                std::ostream& standardError) {
    try {
        proxy.restoreSystemProxy();
    } catch (const std::exception&) {
        standardError << HelperMessage::proxyRestoreFailed << std::flush;
    }
    // An empty function means there is nothing to recover.
    if (recoverSessionDNS && !recoverSessionDNS()) {
        standardError << HelperMessage::dnsRestoreFailed << std::flush;
    }
}

} // namespace quenvar
