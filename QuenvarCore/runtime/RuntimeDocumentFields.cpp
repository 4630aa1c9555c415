/*
 * Turns document bytes into a strict object and reads typed fields out of it, refusing by
 * exception where a value does not fit. readObject yields the object that the key check and the
 * field readers take; the field readers go through member, which refuses an absent key. Nothing is
 * kept between calls except the constant reader limits.
 */
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <optional>

namespace quenvar::runtimeDocument {
namespace {

// The largest frame body: no document of the runtime is longer.
constexpr std::size_t largestDocument = 10'000'000;

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

const StrictValue& member(const StrictObject& object, std::string_view key) {
    const StrictValue* value = object.find(key);
    if (value == nullptr) {
        refuse();
    }
    return *value;
}

} // namespace

StrictObject readObject(std::string_view bytes) {
    // The reader's entry and string limits would refuse a large core configuration that the scan passes.
    static const StrictJSONOptions options = [] {
        StrictJSONOptions o;
        o.limits.maxBytes = largestDocument;
        o.limits.maxContainerEntries = largestDocument;
        o.limits.maxTotalValues = largestDocument;
        o.limits.maxStringBytes = largestDocument;
        return o;
    }();
    // Throws before the reader builds any values, so a document that would fail both reports the
    // scan's ClientFailure.
    scanJSONStructure(bytes);
    StrictValue value = readStrictJSON(bytes, options);
    if (value.kind() != StrictValueKind::object) {
        refuse();
    }
    return value.asObject();
}

void requireKeys(const StrictObject& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional) {
    // Translated so that a wrong key set looks like any other field refusal; StrictJSONError then
    // leaves this file only from the reader itself.
    try {
        requireExactKeys(object, required, optional);
    } catch (const StrictJSONError&) {
        refuse();
    }
}

// The returned reference is borrowed from the object and must not outlive it.
const std::string& stringField(const StrictObject& object, std::string_view key) {
    const StrictValue& value = member(object, key);
    if (value.kind() != StrictValueKind::string) {
        refuse();
    }
    return value.asString();
}

std::uint64_t integerField(const StrictObject& object, std::string_view key) {
    const StrictValue& value = member(object, key);
    if (value.kind() != StrictValueKind::number) {
        refuse();
    }
    const StrictNumber& number = value.asNumber();
    // uint64() alone would read "-0" as 0.
    if (!number.isPlainInteger() || number.text().front() == '-') {
        refuse();
    }
    // Empty when the digits exceed 64 bits, as 18446744073709551616 does by one.
    const std::optional<std::uint64_t> parsed = number.uint64();
    if (!parsed) {
        refuse();
    }
    return *parsed;
}

void requireTrue(const StrictObject& object, std::string_view key) {
    const StrictValue& value = member(object, key);
    if (value.kind() != StrictValueKind::boolean || !value.asBoolean()) {
        refuse();
    }
}

std::string canonicalBase64(std::string_view text, std::size_t limit) {
    // Bounds the decoding work up front. The bound rounds up to whole groups: a limit of 32 allows
    // 4 * 11 = 44 characters, which can still decode to 33 bytes, so the decoded size is checked
    // again below.
    if (text.size() > 4 * ((limit + 2) / 3)) {
        refuse();
    }
    std::optional<std::string> bytes = decodeBase64(text);
    if (!bytes || bytes->size() > limit || encodeBase64(*bytes) != text) {
        refuse();
    }
    return std::move(*bytes);
}

std::string base64Field(const StrictObject& object, std::string_view key, std::size_t limit) {
    return canonicalBase64(stringField(object, key), limit);
}

} // namespace quenvar::runtimeDocument
