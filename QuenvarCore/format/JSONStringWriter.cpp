/*
 * Builds a JSON string in one pass over the bytes, picking a short escape, a numeric escape or the
 * byte itself, and only appends to the caller's buffer.
 */
#include "QuenvarCore/format/JSONStringWriter.h"

namespace quenvar {

void appendJSONString(std::string& out, std::string_view text) {
    constexpr std::string_view hexDigits = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative and without the cast
            // would count as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hexDigits[static_cast<unsigned char>(c) >> 4];
                out += hexDigits[static_cast<unsigned char>(c) & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace quenvar
