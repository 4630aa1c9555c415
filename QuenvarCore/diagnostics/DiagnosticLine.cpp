/*
 * Scans the redacted and repaired text byte by byte, which works because each line break it looks
 * for has a fixed UTF-8 byte sequence that cannot begin inside another character.
 */
#include "QuenvarCore/diagnostics/DiagnosticLine.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/Redaction.h"

namespace quenvar {

std::string diagnosticLineText(std::string_view text) {
    const std::string repaired = unicode::repairedUtf8(redactDiagnosticText(text));
    std::string single;
    single.reserve(repaired.size());
    const std::string_view bytes = repaired;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const char byte = bytes[index];
        if (byte == '\r') {
            if (index + 1 < bytes.size() && bytes[index + 1] == '\n') {
                ++index;
            }
            single += ' ';
        } else if (byte == '\n') {
            single += ' ';
        } else if (bytes.substr(index, 2) == "\xC2\x85") { // NEL
            // The loop itself moves one byte on, so the two-byte NEL needs one extra step and the
            // three-byte separators below need two.
            ++index;
            single += ' ';
        } else if (bytes.substr(index, 3) == "\xE2\x80\xA8" || bytes.substr(index, 3) == "\xE2\x80\xA9") {
            index += 2; // LINE SEPARATOR, PARAGRAPH SEPARATOR
            single += ' ';
        } else {
            single += byte;
        }
    }
    return std::string(unicode::prefixScalars(single, diagnosticLineScalarLimit));
}

} // namespace quenvar
