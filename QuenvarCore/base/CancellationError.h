#pragma once

#include "QuenvarCore/base/Error.h"

namespace quenvar {

// Thrown by an operation that stopped because its caller's std::stop_token asked it to, so that callers tell a
// cancellation apart from every failure. Its description is "cancelled".
class CancellationError : public Error {
public:
    CancellationError()
        : Error("cancelled") {}
};

} // namespace quenvar
