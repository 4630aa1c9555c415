#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode operations on UTF-8 text.
//
// Invalid UTF-8 is never refused and never crashes: every maximal ill-formed subsequence (the Unicode "maximal
// subpart" rule, the same as ICU and browsers) reads as one U+FFFD REPLACEMENT CHARACTER. Functions that return
// new text return valid UTF-8; functions that return a view into their argument cut only between scalars, so
// the view keeps any ill-formed bytes of the input (run repairedUtf8 first where the result must be valid).
//
// Texts longer than maxTextBytes make the ICU-backed functions (nfc, lowercased, isCanonicallyEquivalent, the
// grapheme functions) throw std::length_error.
namespace quenvar::unicode {

inline constexpr std::size_t maxTextBytes = std::size_t(1) << 28;

inline constexpr char32_t replacementCharacter = U'\uFFFD';
inline constexpr char32_t variationSelector16 = U'\uFE0F';

// One decoded scalar: its value (U+FFFD for an ill-formed subsequence), how many input bytes it took and
// whether those bytes were well-formed.
struct DecodedScalar {
    char32_t value;
    std::size_t length;
    bool wellFormed;
};

// Decodes the scalar at the start of the text; an empty text gives length 0.
DecodedScalar decodeFirst(std::string_view text) noexcept;

bool isValidUtf8(std::string_view text) noexcept;

// A control character of names and labels: the C0 controls, DEL, the C1 controls, the line and paragraph separators
// U+2028 and U+2029, and the bidirectional embeddings, overrides and isolates U+202A...U+202E and U+2066...U+2069,
// which reorder what is shown around them.
bool isControlCharacter(char32_t scalar) noexcept;

// Valid UTF-8 without a control character: fit to show to the user and to write into a document.
bool isPlainText(std::string_view text) noexcept;

// The scalars of the text in order.
std::vector<char32_t> scalars(std::string_view text);

// The text with every ill-formed subsequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view text);

// UTF-8 of one scalar; a surrogate or a value above U+10FFFF gives U+FFFD.
std::string encode(char32_t scalar);

// The first `count` scalars of the text (all of it when it has fewer), never splitting a sequence.
std::string_view prefixScalars(std::string_view text, std::size_t count) noexcept;

// The text without leading and trailing white space and line breaks: the Unicode space separators
// (general category Zs), U+2028, U+2029, U+0009...U+000D and U+0085.
std::string_view trimmed(std::string_view text) noexcept;

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Full Unicode lower-casing independent of the user's locale ("İ" gives "i" and U+0307).
std::string lowercased(std::string_view text);

// True when both texts have the same canonical decomposition (the way text keys and names compare).
bool isCanonicallyEquivalent(std::string_view a, std::string_view b);

// The extended grapheme clusters ("characters") of the text, as views into it.
std::vector<std::string_view> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// True at the first scalar that has the Emoji_Presentation property or is U+FE0F; false for an empty text.
bool containsEmojiPresentation(std::string_view text);

// True at the first scalar outside U+1F1E6...U+1F1FF (the regional-indicator letters A-Z); false when every
// scalar is a regional indicator and for an empty text.
bool containsNonRegionalIndicator(std::string_view text) noexcept;

bool isRegionalIndicator(char32_t scalar) noexcept;

// The flag of a two-letter country code: each letter A-Z as its regional indicator ("DE" gives the German flag).
// None unless the code is exactly two upper-case ASCII letters.
std::optional<std::string> flagFromCountryCode(std::string_view code);

// The two-letter country code spelled by a text of exactly two regional-indicator scalars; none otherwise.
std::optional<std::string> countryCodeFromFlag(std::string_view flag);

} // namespace quenvar::unicode
