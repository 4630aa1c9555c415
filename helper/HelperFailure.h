#pragma once

#include "QuenvarCore/base/Error.h"

#include <string>

namespace quenvar {

// The helper's own failure: a Russian sentence for the user. A command that fails with it answers
// {ok false, that sentence}.
class HelperFailure : public Error {
public:
    explicit HelperFailure(std::string message)
        : Error(std::move(message)) {}
};

} // namespace quenvar
