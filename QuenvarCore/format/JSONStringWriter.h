#pragma once

#include <string>
#include <string_view>

namespace quenvar {

// Appends `text` as one JSON string, quotes included, the way the platform encoder writes it: '"' and '\' escaped,
// "/" written as "\/", the short escapes for backspace, form feed, line feed, carriage return and tab, "\u00XX"
// for the other control characters; every other byte as it is. The caller hands in valid UTF-8. The helper's records
// and the protected runtime's envelopes are written with it, so both sides of a wire see the same bytes.
void appendJSONString(std::string& out, std::string_view text);

} // namespace quenvar
