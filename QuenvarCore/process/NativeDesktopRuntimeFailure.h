#pragma once

#include "QuenvarCore/base/Error.h"

#include <string_view>

namespace quenvar {

// The cases of the one error of the runtime messages, the owned child processes and the command runner.
enum class NativeDesktopRuntimeFailureCode {
    unavailable, // cannot be reached or cannot serve: no child, pipe error, end of stream, deadline, failed spawn
    format,      // a message, payload, limit or argument breaks a rule
    cancelled,   // the child was marked closing while an exchange waited on it
    busy,        // another exchange holds the child, or another runtime child is registered
};

std::string_view rawValue(NativeDesktopRuntimeFailureCode code) noexcept;

// The thrown form of a NativeDesktopRuntimeFailureCode. Two failures are equal when their cases are.
class NativeDesktopRuntimeFailure : public Error {
public:
    explicit NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode code);

    NativeDesktopRuntimeFailureCode code() const noexcept { return code_; }

    friend bool operator==(const NativeDesktopRuntimeFailure& left, const NativeDesktopRuntimeFailure& right) noexcept {
        return left.code_ == right.code_;
    }

private:
    NativeDesktopRuntimeFailureCode code_;
};

} // namespace quenvar
