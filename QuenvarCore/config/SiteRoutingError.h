#pragma once

#include "QuenvarCore/base/Error.h"

#include <string_view>

namespace quenvar {

// Why a site rule, a list of them or their application to a configuration was refused. The description is the
// Russian sentence the settings show (through the localized lookup).
class SiteRoutingError : public Error {
public:
    enum class Code { address, network, mask, limit, duplicate, saved, config, sniffing };

    explicit SiteRoutingError(Code code);

    Code code() const noexcept { return code_; }

    static std::string_view description(Code code) noexcept;

private:
    Code code_;
};

} // namespace quenvar
