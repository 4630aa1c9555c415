#pragma once

#include "QuenvarCore/base/Error.h"

namespace quenvar {

// A private transport could not confirm that the work behind a request has ended (its command may still run). The
// one case is unknown.
class NativeDesktopHTTPJoinFailure : public Error {
public:
    enum class Code { unknown };

    explicit NativeDesktopHTTPJoinFailure(Code code = Code::unknown)
        : Error("unknown")
        , code_(code) {}

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

} // namespace quenvar
