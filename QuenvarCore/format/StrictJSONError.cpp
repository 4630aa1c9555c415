#include "QuenvarCore/format/StrictJSONError.h"

#include <array>

namespace quenvar {
namespace {

constexpr std::array<std::string_view, 9> rawValues = {
    "size",          "depth",      "format",        "duplicateKey", "tooManyEntries",
    "stringTooLong", "missingKey", "unexpectedKey", "wrongType",
};

static_assert(static_cast<std::size_t>(StrictJSONErrorCode::wrongType) + 1 == rawValues.size());

constexpr std::size_t quotedKeyBytes = 64;

// Keys come from outside: the description keeps a short prefix, cut on a UTF-8 boundary, with control
// characters replaced so that a log line stays one line.
std::string quoted(std::string_view key) {
    std::size_t length = key.size();
    if (length > quotedKeyBytes) {
        length = quotedKeyBytes;
        while (length > 0 && (static_cast<unsigned char>(key[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::string text = "\"";
    for (const char c : key.substr(0, length)) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    text += length < key.size() ? "…\"" : "\"";
    return text;
}

} // namespace

std::string_view rawValue(StrictJSONErrorCode code) noexcept {
    return rawValues[static_cast<std::size_t>(code)];
}

StrictJSONError::StrictJSONError(StrictJSONErrorCode code, std::string description)
    : Error(std::move(description))
    , code_(code) {}

StrictJSONError::StrictJSONError(StrictJSONErrorCode code, std::string_view description, std::string key)
    : Error(std::string(description) + " " + quoted(key))
    , code_(code)
    , key_(std::move(key)) {}

} // namespace quenvar
