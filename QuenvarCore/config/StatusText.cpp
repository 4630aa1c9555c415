/*
 * Formats byte counts for display, blanks out addresses and identifiers in log text, and
 * recognizes two failure messages. Formatting picks a unit and a language-table format, then fills
 * in the number with the locale's separator. Redaction decodes the text into scalars, tries a
 * hand-written matcher at successive positions and copies the unmatched bytes through unchanged.
 * The matchers count in scalars while the copying works in byte offsets, and Scalar links the two.
 */
#include "QuenvarCore/config/StatusText.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Unicode.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

namespace quenvar {
namespace {

constexpr double kibibyte = 1024.0;
constexpr double mebibyte = kibibyte * 1024.0;
constexpr double gibibyte = mebibyte * 1024.0;
constexpr double tebibyte = gibibyte * 1024.0;

// The locale is copied into a std::string because ICU takes a null-terminated name, which a view
// does not promise. An ICU failure or an empty symbol falls back to a point.
std::string decimalSeparator(std::string_view localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(icu::Locale(std::string(localeIdentifier).c_str()), status);
    if (U_FAILURE(status)) {
        return ".";
    }
    std::string separator;
    symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(separator);
    return separator.empty() ? "." : separator;
}

// Fills the first "%f"-style conversion of a language-table format ("%.1f", "%lf", "%%" for a percent sign) with
// the value; other conversions stay as written.
std::string applyFormat(std::string_view format, double value, std::string_view separator) {
    std::string result;
    bool filled = false;
    for (std::size_t index = 0; index < format.size(); ++index) {
        if (format[index] != '%' || index + 1 >= format.size()) {
            result.push_back(format[index]);
            continue;
        }
        if (format[index + 1] == '%') {
            result.push_back('%');
            ++index;
            continue;
        }
        std::size_t cursor = index + 1;
        // As in printf, a conversion without a precision gets six decimals, and a point with no
        // digits after it means zero.
        int precision = 6;
        if (cursor < format.size() && format[cursor] == '.') {
            precision = 0;
            ++cursor;
            while (cursor < format.size() && format[cursor] >= '0' && format[cursor] <= '9' && precision < 20) {
                precision = precision * 10 + (format[cursor] - '0');
                ++cursor;
            }
        }
        if (cursor < format.size() && format[cursor] == 'l') {
            ++cursor;
        }
        // Only the percent sign is copied here; the following passes copy the rest of the
        // conversion as ordinary characters, which leaves it as written.
        if (filled || cursor >= format.size() || (format[cursor] != 'f' && format[cursor] != 'F')) {
            result.push_back(format[index]);
            continue;
        }
        char buffer[64];
        // to_chars ignores the process locale and writes a point, so the loop below can swap in
        // the separator: 1.5 with "%.1f" and a comma becomes "1,5".
        auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
        for (const char* character = buffer; character < written.ptr; ++character) {
            if (*character == '.') {
                result.append(separator);
            } else {
                result.push_back(*character);
            }
        }
        filled = true;
        // Leaves index on the closing f; the loop's own increment then steps past it.
        index = cursor;
    }
    return result;
}

// One decoded character with its place in the source text; offset and length are in bytes.
struct Scalar {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

std::vector<Scalar> decode(std::string_view text) {
    std::vector<Scalar> result;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = unicode::decodeFirst(text.substr(offset));
        result.push_back({decoded.value, offset, decoded.length});
        offset += decoded.length;
    }
    return result;
}

// The pattern language's \s: tab, line feed, form feed, carriage return and the separators (Z).
bool isPatternSpace(char32_t scalar) {
    if (scalar == '\t' || scalar == '\n' || scalar == '\f' || scalar == '\r') {
        return true;
    }
    const auto category = u_charType(static_cast<UChar32>(scalar));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// The word class follows Unicode rather than ASCII, so Cyrillic letters count: a hexadecimal run
// glued to a Russian word has no boundary there and is not taken for an identifier.
bool isWordScalar(char32_t scalar) {
    const auto character = static_cast<UChar32>(scalar);
    const auto category = u_charType(character);
    return u_hasBinaryProperty(character, UCHAR_ALPHABETIC) || category == U_NON_SPACING_MARK ||
           category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK || category == U_DECIMAL_DIGIT_NUMBER ||
           category == U_CONNECTOR_PUNCTUATION || scalar == 0x200C || scalar == 0x200D;
}

bool isIgnoredAtBoundary(char32_t scalar) {
    const auto character = static_cast<UChar32>(scalar);
    return u_hasBinaryProperty(character, UCHAR_GRAPHEME_EXTEND) || u_charType(character) == U_FORMAT_CHAR;
}

// \b as the pattern language defines it: word and non-word scalars meet here; combining and format characters
// belong to what precedes them.
bool isWordBoundary(const std::vector<Scalar>& scalars, std::size_t position) {
    bool currentIsWord = false;
    if (position < scalars.size()) {
        // No boundary falls between a letter and its combining mark: in "e" followed by U+0301,
        // position 1 is refused, while position 2, the end of the text, is a boundary because the
        // search below skips the mark and finds "e".
        if (isIgnoredAtBoundary(scalars[position].value)) {
            return false;
        }
        currentIsWord = isWordScalar(scalars[position].value);
    }
    bool previousIsWord = false;
    for (std::size_t index = position; index > 0; --index) {
        if (!isIgnoredAtBoundary(scalars[index - 1].value)) {
            previousIsWord = isWordScalar(scalars[index - 1].value);
            break;
        }
    }
    return currentIsWord != previousIsWord;
}

bool isHexScalar(char32_t scalar) {
    // The range test must come before the cast: narrowing U+0141 to a char would leave 0x41, the
    // letter A, and pass it off as a digit.
    return scalar < 0x80 && isAsciiHexDigit(static_cast<char>(scalar));
}

// Each byte of the literal is compared with one whole scalar, so the literal has to be ASCII.
bool matchesLiteral(const std::vector<Scalar>& scalars, std::size_t position, std::string_view literal) {
    if (position + literal.size() > scalars.size()) {
        return false;
    }
    for (std::size_t index = 0; index < literal.size(); ++index) {
        if (scalars[position + index].value != static_cast<char32_t>(literal[index])) {
            return false;
        }
    }
    return true;
}

// Length in scalars of a match of https?://[^\s\]\)]+ at the position, or 0.
std::size_t addressMatch(const std::vector<Scalar>& scalars, std::size_t position) {
    if (!matchesLiteral(scalars, position, "http")) {
        return 0;
    }
    std::size_t cursor = position + 4;
    // Taking the "s" greedily needs no backtracking, since "://" cannot begin with it.
    if (cursor < scalars.size() && scalars[cursor].value == 's') {
        ++cursor;
    }
    if (!matchesLiteral(scalars, cursor, "://")) {
        return 0;
    }
    cursor += 3;
    const std::size_t start = cursor;
    while (cursor < scalars.size() && !isPatternSpace(scalars[cursor].value) && scalars[cursor].value != ']' &&
           scalars[cursor].value != ')') {
        ++cursor;
    }
    return cursor == start ? 0 : cursor - position;
}

// Length of a whole-word match of hexadecimal groups with hyphens between them (8-4-4-4-12 or 32), or 0.
template <std::size_t groupCount>
std::size_t identifierMatch(const std::vector<Scalar>& scalars, std::size_t position,
                            const std::array<std::size_t, groupCount>& groups) {
    // Without this check the last 32 digits of a longer run would match; the same check at the end
    // refuses its first 32.
    if (!isWordBoundary(scalars, position)) {
        return 0;
    }
    std::size_t cursor = position;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (group > 0) {
            if (cursor >= scalars.size() || scalars[cursor].value != '-') {
                return 0;
            }
            ++cursor;
        }
        for (std::size_t digit = 0; digit < groups[group]; ++digit, ++cursor) {
            if (cursor >= scalars.size() || !isHexScalar(scalars[cursor].value)) {
                return 0;
            }
        }
    }
    return isWordBoundary(scalars, cursor) ? cursor - position : 0;
}

// The matcher returns a length in scalars, 0 for no match. It receives the whole decoded text and
// a position rather than a cut-off remainder, so boundary checks can look back at what comes
// before.
template <typename Matcher>
std::string replaceMatches(std::string_view text, std::string_view replacement, Matcher match) {
    const auto scalars = decode(text);
    std::string result;
    std::size_t copiedUpTo = 0;
    for (std::size_t position = 0; position < scalars.size();) {
        const std::size_t length = match(scalars, position);
        if (length == 0) {
            ++position;
            continue;
        }
        // Copies the untouched bytes since the previous match; copiedUpTo then moves past this
        // one, so matches never overlap.
        result.append(text.substr(copiedUpTo, scalars[position].offset - copiedUpTo));
        result.append(replacement);
        position += length;
        copiedUpTo = position < scalars.size() ? scalars[position].offset : text.size();
    }
    result.append(text.substr(copiedUpTo));
    return result;
}

} // namespace

std::string formatTrafficBytes(std::int64_t bytes, std::string_view localeIdentifier) {
    const auto count = static_cast<double>(bytes);
    std::string_view key;
    double value = 0;
    // Negative counts also land in this branch.
    if (bytes < 1'048'576) {
        key = "ui.kilobytesWhole";
        value = count / kibibyte;
    } else if (bytes < 1'073'741'824) {
        key = "ui.megabytesWhole";
        value = count / mebibyte;
    } else if (bytes < (std::int64_t(1) << 40)) {
        // The shift needs the 64-bit type, as a plain int cannot hold 2 to the power of 40.
        key = "ui.gigabytesWhole";
        value = count / gibibyte;
    } else {
        value = count / tebibyte;
        // Below 10, the fraction is kept only if it would show at one decimal: 2.04 is within 0.05
        // of 2 and uses the whole format, 2.3 the fractional one.
        key = value >= 10 || std::abs(value - std::round(value)) < 0.05 ? "ui.terabytesWhole" : "ui.terabytesFraction";
    }
    return applyFormat(localized(key), value, decimalSeparator(localeIdentifier));
}

std::string redactLogText(std::string_view text) {
    // Addresses go first. If an identifier inside one were replaced earlier, the blank in its
    // replacement would end the address match, and the rest of the path would stay in the log.
    std::string result = replaceMatches(text, "[URL скрыт]", addressMatch);
    result = replaceMatches(result, "[ID скрыт]", [](const std::vector<Scalar>& scalars, std::size_t position) {
        return identifierMatch<5>(scalars, position, {8, 4, 4, 4, 12});
    });
    return replaceMatches(result, "[ID скрыт]", [](const std::vector<Scalar>& scalars, std::size_t position) {
        return identifierMatch<1>(scalars, position, {32});
    });
}

bool isHTTPSCheckFailure(std::string_view message) {
    // Compares message wording, not an error code: both phrases must stay identical to those in
    // the messages, though other text may surround them.
    return message.find("Туннель создан, но проверка HTTPS") != std::string_view::npos ||
           message.find("Нет ответа через системный прокси") != std::string_view::npos;
}

} // namespace quenvar
