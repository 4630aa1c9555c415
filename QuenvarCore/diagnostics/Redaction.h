#pragma once

#include <string>
#include <string_view>

namespace quenvar {

// What stands in the place of every redacted part of a diagnostic text.
inline constexpr std::string_view redactionMarker = "[redacted]";

// Replaces addresses, identifiers and secrets in a diagnostic text by "[redacted]": URLs of any scheme (also with
// JSON-escaped slashes or percent-encoded), e-mail addresses, UUIDs, hexadecimal runs of 32 digits or more, IPv4 and
// IPv6 addresses other than loopback, the unspecified address and the tunnel's own addresses, the values of
// secret-named keys ("token=…", "Authorization: …", "\"publicKey\":\"…\"" and their kin) and the token after a
// lone "Bearer". Everything else, bytes that are not UTF-8 included, passes through unchanged. Idempotent; linear in
// the length of the text; never throws except for lack of memory.
std::string redactDiagnosticText(std::string_view text);

} // namespace quenvar
