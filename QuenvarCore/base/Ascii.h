#pragma once

#include <string>
#include <string_view>

// ASCII only, never the locale's or Unicode's rules: protocol names, hosts, header names, digits and hexadecimal
// texts compare this way, and Unicode lower-casing would let look-alikes such as the Kelvin sign pass for "k".
namespace quenvar {

constexpr bool isAsciiDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr bool isAsciiHexDigit(char c) noexcept {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 0...15, or -1 for a character that is not a hexadecimal digit.
constexpr int asciiHexValue(char c) noexcept {
    if (isAsciiDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr char asciiLowercased(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = asciiLowercased(c);
    }
    return result;
}

inline std::string asciiUppercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return result;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (asciiLowercased(a[index]) != asciiLowercased(b[index])) {
            return false;
        }
    }
    return true;
}

// What C's isspace accepts in the "C" locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view asciiWhiteSpace = " \t\n\v\f\r";
// Space and tab: the optional white space around HTTP header values.
inline constexpr std::string_view asciiSpaceAndTab = " \t";

constexpr bool isAsciiWhiteSpace(char c) noexcept {
    return asciiWhiteSpace.find(c) != std::string_view::npos;
}

// The text without the given characters at its start, at its end, or at both.
constexpr std::string_view trimmedAsciiStart(std::string_view text,
                                             std::string_view characters = asciiWhiteSpace) noexcept {
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    return text;
}

constexpr std::string_view trimmedAsciiEnd(std::string_view text,
                                           std::string_view characters = asciiWhiteSpace) noexcept {
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return text;
}

constexpr std::string_view trimmedAscii(std::string_view text, std::string_view characters = asciiWhiteSpace) noexcept {
    return trimmedAsciiEnd(trimmedAsciiStart(text, characters), characters);
}

} // namespace quenvar
