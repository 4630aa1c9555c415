#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarVPN/shell/Localization.h"

namespace quenvar {

std::string SubscriptionSummary::usageText(std::string_view language) const {
    if (!usedBytes || !totalBytes || *totalBytes <= 0) {
        return localized("ui.trafficUnavailable");
    }
    return formatLocalized("ui.usageOfTotal",
                           {formatTrafficBytes(*usedBytes, language), formatTrafficBytes(*totalBytes, language)});
}

} // namespace quenvar
