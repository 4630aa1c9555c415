#include "QuenvarCore/diagnostics/SupportReport.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/Redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

constexpr std::array<std::string_view, 5> failureRawValues = {"invalid", "empty", "oversized", "unavailable",
                                                              "rateLimited"};

constexpr std::array<std::string_view, 6> platforms = {"ios", "macos", "tvos", "android", "windows", "linux"};

// Takes between `least` and `most` digits from the front of the text; false when fewer than `least` are there.
bool takeDigits(std::string_view& text, std::size_t least, std::size_t most) {
    std::size_t count = 0;
    while (count < text.size() && count < most && isAsciiDigit(text[count])) {
        ++count;
    }
    if (count < least) {
        return false;
    }
    text.remove_prefix(count);
    return true;
}

// "1.4.2", "1.4.2 (87)": 1-4 digits, one to three groups of a dot and 1-4 digits, then optionally a space and
// 1-8 digits in parentheses.
bool isVersion(std::string_view text) {
    if (!takeDigits(text, 1, 4)) {
        return false;
    }
    int groups = 0;
    while (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        if (++groups > 3 || !takeDigits(text, 1, 4)) {
            return false;
        }
    }
    if (groups == 0) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    if (text.substr(0, 2) != " (") {
        return false;
    }
    text.remove_prefix(2);
    return takeDigits(text, 1, 8) && text == ")";
}

// What one byte of valid UTF-8 takes inside a JSON string as nlohmann writes it (non-ASCII stays raw).
std::size_t escapedSize(unsigned char byte) {
    switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return byte < 0x20 ? 6 : 1;
    }
}

// A line begins at the start of the text and after LF, CR LF or a lone CR.
bool isLineBeginning(std::string_view text, std::size_t index) {
    if (index == 0) {
        return true;
    }
    char before = text[index - 1];
    return before == '\n' || (before == '\r' && text[index] != '\n');
}

// Where the longest tail that starts at a line beginning and takes at most `budget` bytes once escaped begins.
std::optional<std::size_t> newestLinesStart(std::string_view text, std::size_t budget) {
    std::size_t size = 0;
    std::optional<std::size_t> start;
    for (std::size_t index = text.size(); index-- > 0;) {
        size += escapedSize(static_cast<unsigned char>(text[index]));
        if (size > budget) {
            break;
        }
        if (isLineBeginning(text, index)) {
            start = index;
        }
    }
    return start;
}

std::string body(std::string_view log, std::string_view platform, std::string_view version,
                 std::string_view requestID) {
    // nlohmann's object keeps its keys sorted; dump() without an indent writes no spaces.
    nlohmann::json object = {
        {"consent", "manual"},     {"log", log},  {"platform", platform},
        {"request_id", requestID}, {"schema", 1}, {"version", version},
    };
    return object.dump();
}

} // namespace

std::string_view rawValue(SupportReport::FailureCase failureCase) noexcept {
    return failureRawValues[static_cast<std::size_t>(failureCase)];
}

SupportReport::Failure::Failure(FailureCase failureCase)
    : Error(std::string(rawValue(failureCase)))
    , case_(failureCase) {}

bool SupportReport::isVersion(std::string_view text) {
    return quenvar::isVersion(text);
}

SupportReport::Prepared SupportReport::prepare(std::string_view log, std::string_view platform,
                                               std::string_view version, std::string_view requestID) {
    if (std::find(platforms.begin(), platforms.end(), platform) == platforms.end() ||
        !isCanonicalUUID(requestID, UUIDLetters::lowerCase) || !isVersion(version)) {
        throw Failure(FailureCase::invalid);
    }
    if (log.size() > maximumLogBytes) {
        throw Failure(FailureCase::oversized);
    }
    // Valid UTF-8 first, so that the JSON writer never meets an ill-formed byte and the escaped size is exact.
    std::string redacted = redactDiagnosticText(unicode::repairedUtf8(log));
    std::string_view text = unicode::trimmed(redacted);
    if (text.empty()) {
        throw Failure(FailureCase::empty);
    }
    std::size_t frame = body("", platform, version, requestID).size();
    auto start = newestLinesStart(text, maximumBodyBytes - frame);
    if (!start) {
        throw Failure(FailureCase::oversized);
    }
    Prepared prepared{std::string(requestID), body(text.substr(*start), platform, version, requestID)};
    if (prepared.body.size() > maximumBodyBytes) {
        throw Failure(FailureCase::oversized);
    }
    return prepared;
}

} // namespace quenvar
