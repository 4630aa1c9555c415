/*
 * Builds the three kinds of user-facing error, each with its text fixed at construction.
 */
#include "QuenvarCore/base/ClientError.h"

#include "QuenvarCore/base/Localized.h"

namespace quenvar {

ClientError ClientError::message(std::string text) {
    return ClientError(Kind::message, std::move(text));
}

ClientError ClientError::deviceLimit() {
    return ClientError(Kind::deviceLimit, localized("ui.deviceLimitReachedEachClientCountsAsASeparate"));
}

// The sentence matches the accessDenied row in ClientFailure.cpp; change both together.
ClientError ClientError::accessDenied() {
    return ClientError(Kind::accessDenied, "Доступ к подписке или этому устройству отозван. Проверьте подписку и "
                                           "устройства в боте, затем добавьте действующую ссылку.");
}

} // namespace quenvar
