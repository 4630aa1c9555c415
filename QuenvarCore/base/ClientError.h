#pragma once

#include "QuenvarCore/base/Error.h"

#include <string>

namespace quenvar {

// The application's user-facing error: a Russian sentence shown unchanged, or one of two fixed cases.
class ClientError : public Error {
public:
    enum class Kind { message, deviceLimit, accessDenied };

    static ClientError message(std::string text);
    // The description is the localized text of ui.deviceLimitReachedEachClientCountsAsASeparate, looked up now.
    static ClientError deviceLimit();
    static ClientError accessDenied();

    Kind kind() const noexcept { return kind_; }

private:
    ClientError(Kind kind, std::string description)
        : Error(std::move(description))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace quenvar
