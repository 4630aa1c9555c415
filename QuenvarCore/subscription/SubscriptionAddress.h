#pragma once

#include "QuenvarCore/base/Url.h"

#include <cstddef>
#include <string_view>

namespace quenvar {

// The check every subscription link passes before anything is fetched from it.
struct SubscriptionAddress {
    static constexpr std::size_t maximumBytes = 8192;

    // The URL of the text trimmed of white space and line breaks. Throws ClientFailure address unless: the trimmed
    // text is at most 8192 UTF-8 bytes and a URL; the scheme is https (any letter case); there is no user, password
    // or fragment and the port is absent or 443; the lower-cased host is the service's domain or ends in "." and
    // the domain, has no "%" and no trailing "."; and each of its labels is 1 to 63 of "a"-"z", "0"-"9" and "-",
    // neither beginning nor ending with "-".
    static Url validate(std::string_view text);
};

} // namespace quenvar
