#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// A byte count as the usage line shows it: the localized format of "ui.kilobytesWhole", "ui.megabytesWhole",
// "ui.gigabytesWhole", "ui.terabytesWhole" or "ui.terabytesFraction" with the count in that unit (powers of 1024),
// the decimal separator of `localeIdentifier` (the "appLanguage" setting, "ru" when unset). Never fails.
std::string formatTrafficBytes(std::int64_t bytes, std::string_view localeIdentifier = "ru");

// The text with http(s) addresses replaced by "[URL скрыт]" and UUIDs and 32-digit hexadecimal identifiers (whole
// words only) by "[ID скрыт]".
std::string redactLogText(std::string_view text);

// True for the helper's refusals of a tunnel whose HTTPS check failed and of a system proxy that gave no answer.
bool isHTTPSCheckFailure(std::string_view message);

} // namespace quenvar
