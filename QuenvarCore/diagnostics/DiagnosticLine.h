#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvar {

// History and journal lines keep at most this many Unicode scalars of their text.
inline constexpr std::size_t diagnosticLineScalarLimit = 1800;

// The form in which outside text enters a diagnostics file: redacted first (so a secret that straddles the cut
// is still recognised whole), then ill-formed UTF-8 repaired, every line break (CR LF counts as one; CR, LF,
// NEL, U+2028 and U+2029) turned into one space, and finally cut to diagnosticLineScalarLimit scalars without
// splitting a UTF-8 sequence.
std::string diagnosticLineText(std::string_view text);

} // namespace quenvar
