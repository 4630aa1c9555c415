#pragma once

#include "QuenvarCore/subscription/Location.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quenvar {

// Reads a subscription body of VLESS share links into locations with one Xray configuration each.
struct SubscriptionParser {
    static constexpr std::size_t maximumBodyBytes = 10'000'000;

    // The body is the links one per line (LF, CRLF or a lone CR), or that text in base64 (standard or URL-safe
    // alphabet, padding optional, white space and line breaks anywhere); a byte-order mark at the start of the body
    // or of the decoded text is skipped. Blank lines, lines of other schemes and malformed links are skipped; every
    // other link gives one location, in body order, whose id is its position in the result counted from 0, whose
    // name is the link's name and whose flag is the name's leading flag, if any. As the location record reads it,
    // detail is the configuration's description (a link's has none), automatic and mobile tell the automatic
    // selection and the allow-list bypass location by the name the location shows (LocationText.h). A
    // configuration holds the link's VLESS outbound tagged "proxy" (the CDN-fronted profile exactly when the link
    // describes it), "direct" and "block", explicit DNS servers and a catch-all rule to "proxy". Throws
    // ClientFailure size for a body above maximumBodyBytes, ambiguousProfile when a link gives one parameter twice,
    // format when no link is left.
    static std::vector<Location> locations(std::string_view body);
};

} // namespace quenvar
