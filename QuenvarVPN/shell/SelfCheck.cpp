/*
 * Builds one throwaway location with a random id, runs it through the automatic selection and
 * checks the order of the result. A disabled routing flag fails before that. The text and the exit
 * status travel back together, and printing is left to the caller.
 */
#include "QuenvarVPN/shell/SelfCheck.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarVPN/model/ServerProfile.h"

namespace quenvar {

SelfCheckResult verifyNativePilot(bool nativeRoutingEnabled, RandomSource& random) {
    if (!nativeRoutingEnabled) {
        return {"FAIL: native routing disabled in this bundle", 1};
    }
    ServerProfile country;
    country.id = randomUUIDText(random);
    country.name = "Германия";
    country.flag = "🇩🇪";
    country.serverDescription = "Франкфурт";
    country.configData = "{}";
    const std::vector<ServerProfile> list = ServerProfile::automaticSelection({country}, true);
    // The size is compared first, so a shorter list is never indexed.
    const bool passed = list.size() == 2 && list[0].id == automaticProfileID && list[0].isAutomaticSelection() &&
                        list[1].id == country.id;
    if (!passed) {
        return {"FAIL: native Auto is missing from packaged model", 1};
    }
    return {"PASS: signed bundle native gate ON, Auto first, country retained; no app startup", 0};
}

} // namespace quenvar
