#include "helper/StartupRestore.h"

#include <exception>

namespace quenvar {

void restoreSavedSystemSettings(SystemProxy& proxy, const std::function<bool()>& recoverSessionDNS,
                                std::ostream& standardError) {
    try {
        proxy.restoreSystemProxy();
    } catch (const std::exception&) {
        standardError << proxyRestoreFailureLine << std::flush;
    }
    if (recoverSessionDNS && !recoverSessionDNS()) {
        standardError << dnsRestoreFailureLine << std::flush;
    }
}

} // namespace quenvar
