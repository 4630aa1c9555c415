/*
 * Reads routing-API JSON into strict objects and checks their fields, reporting a broken shape as
 * a format error. `nativeJSONObject` tests the size, scans the brackets and only then parses. The
 * field helpers take the pointer that `find` returns, so a missing key arrives as null and is
 * refused like a value of the wrong type.
 */
#include "QuenvarVPN/routing/NativeJSON.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeServerReply.h"

#include <cmath>
#include <limits>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::size_t maxNesting = 32;

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

// Brackets outside strings must balance and never nest deeper than 32. The strict reader would report an
// unbalanced document as a syntax error; the routing API counts it as a broken shape.
void checkBrackets(std::string_view data) {
    // Only the depth is counted, not the kind of bracket: `[}` passes here and is left to the
    // parser.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : data) {
        if (inString) {
            // A backslash shields exactly one character. In `"a\"["` the inner quote does not end
            // the string, so the bracket after it is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The 32nd open bracket is accepted, the 33rd refused.
            if (++depth > maxNesting) {
                refuse();
            }
        } else if (c == '}' || c == ']') {
            // `depth` is unsigned, so it must be tested before the decrement or it would wrap.
            if (depth == 0) {
                refuse();
            }
            --depth;
        }
    }
    if (depth != 0 || inString) {
        refuse();
    }
}

} // namespace

StrictObject nativeJSONObject(std::string_view data, std::size_t limit) {
    if (data.size() > limit) {
        refuse();
    }
    checkBrackets(data);
    constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    StrictJSONOptions options;
    options.limits = {.maxBytes = limit,
                      .maxDepth = maxNesting,
                      .maxContainerEntries = unlimited,
                      .maxTotalValues = unlimited,
                      .maxStringBytes = unlimited};
    // With NFC, "é" as one code point and as "e" plus a combining accent are one key, and an
    // object holding both has a duplicate.
    options.keys = StrictKeyEquality::canonical([](std::string_view key) { return unicode::nfc(key); });
    StrictValue value;
    try {
        value = readStrictJSON(data, options);
    } catch (const StrictJSONError& error) {
        if (error.code() == StrictJSONErrorCode::format) {
            throw;
        }
        refuse();
    }
    if (value.kind() != StrictValueKind::object) {
        refuse();
    }
    return value.asObject();
}

std::int64_t nativeUnixSeconds(const StrictValue* value) {
    if (value == nullptr || value->kind() != StrictValueKind::number) {
        refuse();
    }
    const double number = value->asNumber().toDouble();
    // std::round rounds halves away from zero.
    if (!std::isfinite(number) || std::round(number) != number || number < 0 ||
        number > static_cast<double>(nativeLatestUnixSeconds)) {
        refuse();
    }
    // The checks above make this conversion exact and defined: 1.5 rounds to 2 and is refused, and
    // so is a number beyond the range.
    return static_cast<std::int64_t>(number);
}

void requireNativeKeys(const StrictObject& object, std::initializer_list<std::string_view> keys) {
    // Equal counts plus every key found mean equal sets, provided `keys` itself names no key
    // twice.
    if (object.size() != keys.size()) {
        refuse();
    }
    for (const std::string_view key : keys) {
        if (object.find(key) == nullptr) {
            refuse();
        }
    }
}

void requireNativeFormat(const StrictObject& object, std::string_view format) {
    if (nativeText(object.find("format")) != format || nativeUnixSeconds(object.find("schemaVersion")) != 1) {
        refuse();
    }
}

const std::string& nativeText(const StrictValue* value) {
    if (value == nullptr || value->kind() != StrictValueKind::string) {
        refuse();
    }
    // The reference points into `value` and is valid only as long as that is.
    return value->asString();
}

} // namespace quenvar
