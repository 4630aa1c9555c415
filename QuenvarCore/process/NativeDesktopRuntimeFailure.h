#pragma once

#include "QuenvarCore/base/Error.h"

#include <string_view>

namespace quenvar {

// The failures of the protected runtime's messages and of the owned child processes, in this order.
enum class NativeDesktopRuntimeFailureCode { unavailable, format, cancelled, busy };

// The case name: "unavailable", "format", "cancelled", "busy".
std::string_view rawValue(NativeDesktopRuntimeFailureCode code) noexcept;

// The thrown form of a NativeDesktopRuntimeFailureCode; what() is the case name. A caller that needs to say why
// attaches the reason as a nested cause.
class NativeDesktopRuntimeFailure : public Error {
public:
    explicit NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode code);

    NativeDesktopRuntimeFailureCode code() const noexcept { return code_; }

    friend bool operator==(const NativeDesktopRuntimeFailure& a, const NativeDesktopRuntimeFailure& b) noexcept {
        return a.code_ == b.code_;
    }

private:
    NativeDesktopRuntimeFailureCode code_;
};

} // namespace quenvar
