/*
 * Decodes, checks, rewrites and segments UTF-8 text. The loops share one pattern: decode the
 * scalar at an offset, use its value, advance by its length. Normalization, lower-casing and
 * grapheme splitting go through ICU's UTF-16 strings first, and either convert the result back or
 * map ICU's boundaries onto byte offsets. One grapheme iterator per thread is kept between calls.
 */
#include "QuenvarCore/base/Unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quenvar::unicode {
namespace {

constexpr char32_t firstRegionalIndicator = 0x1F1E6;
constexpr char32_t lastRegionalIndicator = 0x1F1FF;

bool isContinuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// ICU counts and indexes in int32_t. A scalar never takes more UTF-16 units than it took input
// bytes, so limiting the bytes to 2^28 also keeps the UTF-16 length in range.
void requireIcuSize(std::string_view text) {
    if (text.size() > maxTextBytes) {
        throw std::length_error("text too long for Unicode processing");
    }
}

// UTF-16 for ICU, and for each UTF-16 index the byte offset in the input where that unit's scalar begins (one
// entry past the end as well), so ICU's boundaries map back onto the input bytes.
struct Utf16Text {
    icu::UnicodeString string;
    std::vector<std::size_t> byteOffsets;
};

Utf16Text toUtf16(std::string_view text) {
    requireIcuSize(text);
    Utf16Text out;
    // At most one entry per input byte plus the end entry, so the vector never has to grow.
    out.byteOffsets.reserve(text.size() + 1);
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        out.string.append(static_cast<UChar32>(scalar.value));
        out.byteOffsets.push_back(offset);
        // A scalar above U+FFFF is a surrogate pair in UTF-16, so both units get the same offset.
        // "a" followed by U+1F600 gives the offsets 0, 1, 1 and, for the end, 5.
        if (scalar.value > 0xFFFF) {
            out.byteOffsets.push_back(offset);
        }
        offset += scalar.length;
    }
    out.byteOffsets.push_back(text.size());
    return out;
}

// Decodes with decodeFirst, so ill-formed bytes reach ICU as U+FFFD under the same rule as in the
// rest of the functions.
icu::UnicodeString toIcu(std::string_view text) {
    requireIcuSize(text);
    icu::UnicodeString out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        out.append(static_cast<UChar32>(scalar.value));
        offset += scalar.length;
    }
    return out;
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU reports failure through a status instead of throwing. Warnings do not count as failures and
// pass.
void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
    }
}

// ICU owns the instance for the life of the process, so callers must not delete it. The status is
// checked before the pointer is dereferenced, because a failed lookup yields no instance.
const icu::Normalizer2& normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    check(status, "Unicode normalizer unavailable");
    return *instance;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(composed).normalize(text, status);
    check(status, "Unicode normalization failed");
    return out;
}

// Break iterators are costly to create and not thread-safe, so each thread keeps its own.
icu::BreakIterator& characterIterator() {
    // Created on a thread's first call. If creation throws, the variable stays uninitialized and
    // the thread's next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme break iterator unavailable");
        return created;
    }();
    return *iterator;
}

} // namespace

// The length is at least 1 for a non-empty text, which is what makes the callers' loops end. An
// ill-formed result covers the bytes before the first one that does not fit, so that byte is
// decoded afresh as a possible start.
DecodedScalar decodeFirst(std::string_view text) noexcept {
    if (text.empty()) {
        return {replacementCharacter, 0, false};
    }
    auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t needed;
    char32_t value;
    // The allowed range of the second byte excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
    // to the last branch, together with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // E0 9F BF would decode to 0x7FF, which fits in two bytes, so the second byte starts at
        // 0xA0. After 0xED, a second byte of 0xA0 would reach the surrogate 0xD800, hence the
        // upper end 0x9F.
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        // The same limits for four bytes: after 0xF0, a second byte below 0x90 stays under
        // 0x10000, and after 0xF4, one above 0x8F passes 0x10FFFF.
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return {replacementCharacter, 1, false};
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        // A sequence cut off by the end of the text counts as one unit: E2 82 alone gives length
        // 2.
        if (i >= text.size()) {
            return {replacementCharacter, i, false};
        }
        unsigned char next = byte(i);
        bool allowed = i == 1 ? (next >= secondLow && next <= secondHigh) : isContinuation(next);
        if (!allowed) {
            // The offending byte is not consumed: E2 41 gives length 1, and the next call reads
            // "A".
            return {replacementCharacter, i, false};
        }
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, needed + 1, true};
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        // The flag is tested rather than the value, because a correctly encoded U+FFFD is valid
        // text.
        if (!scalar.wellFormed) {
            return false;
        }
        offset += scalar.length;
    }
    return true;
}

bool isControlCharacter(char32_t scalar) noexcept {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029 ||
           (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
}

bool isPlainText(std::string_view text) noexcept {
    // Most names and parameters are mostly printable ASCII, which is passed eight bytes at a time: a word passes
    // when no byte has its top bit set, lies below 0x20 or is DEL.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::size_t offset = 0;
    while (offset < text.size()) {
        // The length test keeps the eight-byte read inside the text; a tail of fewer than eight
        // bytes takes the single steps below. The copy avoids an unaligned read.
        if (text.size() - offset >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + offset, sizeof word);
            // A byte below 0x20 wraps around and gets its top bit set, as 0x1F becomes 0xFF. The
            // subtraction can borrow into the next byte, but only once such a byte has already
            // made the word fail.
            const std::uint64_t belowSpace = word - ones * 0x20;
            // XOR turns DEL into zero, and subtracting one then sets its top bit; other ASCII
            // bytes stay below 0x80.
            const std::uint64_t notDelete = word ^ (ones * 0x7F);
            // A word that fails here is not refused yet. One scalar is judged below, then the word
            // test is tried again from the new offset, so non-ASCII letters can still pass.
            if (((word | belowSpace | (notDelete - ones)) & highBits) == 0) {
                offset += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                return false;
            }
            ++offset;
            continue;
        }
        const DecodedScalar scalar = decodeFirst(text.substr(offset));
        // Ill-formed bytes decode to U+FFFD, which is no control character, so they need their own
        // test.
        if (!scalar.wellFormed || isControlCharacter(scalar.value)) {
            return false;
        }
        offset += scalar.length;
    }
    return true;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        out.push_back(scalar.value);
        offset += scalar.length;
    }
    return out;
}

std::string encode(char32_t scalar) {
    // Replacing the value before the branches keeps the three-byte form from ever writing a
    // surrogate.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        scalar = replacementCharacter;
    }
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        // U+1F600 becomes F0 9F 98 80: the lead carries the top three bits and each later byte
        // carries six.
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

std::string repairedUtf8(std::string_view text) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::string_view rest = text.substr(offset);
        DecodedScalar scalar = decodeFirst(rest);
        if (!scalar.wellFormed) {
            out += encode(replacementCharacter);
        } else {
            out += rest.substr(0, scalar.length);
        }
        offset += scalar.length;
    }
    return out;
}

// An ill-formed subsequence counts as one scalar. A count of 1 on "éa" returns the two bytes of
// "é".
std::string_view prefixScalars(std::string_view text, std::size_t count) noexcept {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
        offset += decodeFirst(text.substr(offset)).length;
    }
    return text.substr(0, offset);
}

std::string_view trimmed(std::string_view text) noexcept {
    auto isSpace = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
               u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    };
    // The start values are reversed, so a text of nothing but space leaves begin at or after end
    // and gives an empty view. For " a b " the loop ends with begin 1 and end 4, which keeps the
    // inner space.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        if (!isSpace(scalar.value)) {
            begin = std::min(begin, offset);
            end = offset + scalar.length;
        }
        offset += scalar.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string nfc(std::string_view text) {
    return toUtf8(normalized(toIcu(text), true));
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString string = toIcu(text);
    string.toLower(icu::Locale::getRoot());
    return toUtf8(string);
}

bool isCanonicallyEquivalent(std::string_view a, std::string_view b) {
    // Identical bytes need no conversion. Otherwise both sides are decomposed, so "é" as one
    // scalar equals "e" with U+0301, and different ill-formed bytes that both read as U+FFFD
    // compare equal.
    if (a == b) {
        return true;
    }
    return normalized(toIcu(a), false) == normalized(toIcu(b), false);
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        return out;
    }
    Utf16Text utf16 = toUtf16(text);
    // This iterator is shared by the calls on this thread, so it has to be given this text before
    // use.
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utf16.string);
    std::size_t start = 0;
    // The iterator starts at 0, so the first next() is already the end of the first cluster. For
    // "e", U+0301, "a" the boundaries 2 and 3 map to bytes 3 and 4, giving views of three bytes
    // and one byte.
    for (int32_t boundary = iterator.next(); boundary != icu::BreakIterator::DONE; boundary = iterator.next()) {
        std::size_t end = utf16.byteOffsets[static_cast<std::size_t>(boundary)];
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    // The iterator keeps a reference to the string; leave it on an empty one.
    static const icu::UnicodeString empty;
    // The UTF-16 string dies on return while the iterator lives on, so it must not stay attached.
    iterator.setText(empty);
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    return graphemeClusters(text).size();
}

bool containsEmojiPresentation(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        // U+2764 is shown as text by default and counts only when U+FE0F follows, while U+1F600
        // counts by its own property.
        if (scalar.value == variationSelector16 ||
            u_hasBinaryProperty(static_cast<UChar32>(scalar.value), UCHAR_EMOJI_PRESENTATION)) {
            return true;
        }
        offset += scalar.length;
    }
    return false;
}

bool isRegionalIndicator(char32_t scalar) noexcept {
    return scalar >= firstRegionalIndicator && scalar <= lastRegionalIndicator;
}

bool containsNonRegionalIndicator(std::string_view text) noexcept {
    std::size_t offset = 0;
    while (offset < text.size()) {
        DecodedScalar scalar = decodeFirst(text.substr(offset));
        // Ill-formed bytes read as U+FFFD and so count as outside the range.
        if (!isRegionalIndicator(scalar.value)) {
            return true;
        }
        offset += scalar.length;
    }
    return false;
}

std::optional<std::string> flagFromCountryCode(std::string_view code) {
    if (code.size() != 2) {
        return std::nullopt;
    }
    std::string flag;
    for (char letter : code) {
        if (letter < 'A' || letter > 'Z') {
            return std::nullopt;
        }
        // The letter's distance from "A" picks the indicator: "DE" gives U+1F1E9 and U+1F1EA,
        // eight bytes in all. No country list is consulted, so two letters that name no country
        // also give a text.
        flag += encode(firstRegionalIndicator + static_cast<char32_t>(letter - 'A'));
    }
    return flag;
}

std::optional<std::string> countryCodeFromFlag(std::string_view flag) {
    std::string code;
    std::size_t offset = 0;
    while (offset < flag.size()) {
        DecodedScalar scalar = decodeFirst(flag.substr(offset));
        // A third scalar is refused before it is appended; the test after the loop catches none or
        // only one.
        if (code.size() == 2 || !isRegionalIndicator(scalar.value)) {
            return std::nullopt;
        }
        code += static_cast<char>('A' + (scalar.value - firstRegionalIndicator));
        offset += scalar.length;
    }
    if (code.size() != 2) {
        return std::nullopt;
    }
    return code;
}

} // namespace quenvar::unicode
