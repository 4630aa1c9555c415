/*
 * Implements the value tree the strict reader produces: typed access, member look-up, integer
 * conversion and the step to nlohmann's own type. A StrictValue holds one variant alternative, and
 * its accessors either return that alternative or throw wrongType. StrictObject builds on them
 * with look-ups by name, so that its errors can name the key. Numbers keep their text beside the
 * double, and the integer conversions work from the text so that no digits are lost to rounding.
 * The references handed out point into the tree and last only as long as it does.
 */
#include "QuenvarCore/format/StrictValue.h"

#include "QuenvarCore/format/StrictJSONError.h"

#include <algorithm>
#include <charconv>

namespace quenvar {
namespace {

// The kind is the variant's index cast to the enumeration, so the enumerators must stay in the
// order of the variant's alternatives; otherwise these names and every kind check go wrong.
std::string_view kindName(StrictValueKind kind) noexcept {
    switch (kind) {
    case StrictValueKind::null:
        return "null";
    case StrictValueKind::boolean:
        return "a boolean";
    case StrictValueKind::number:
        return "a number";
    case StrictValueKind::string:
        return "a string";
    case StrictValueKind::array:
        return "an array";
    case StrictValueKind::object:
        return "an object";
    }
    return "a value";
}

// Being noreturn, it lets the accessors below end without a return statement.
[[noreturn]] void wrongType(StrictValueKind expected, StrictValueKind actual) {
    throw StrictJSONError(StrictJSONErrorCode::wrongType,
                          "expected " + std::string(kindName(expected)) + ", found " + std::string(kindName(actual)));
}

// Reads the number's text as the given integer type. A fraction, an exponent or a value out of
// range gives none: 9223372036854775808 does not fit int64 but fits uint64, and "-5" gives none
// for uint64.
template <typename Integer>
std::optional<Integer> plainInteger(const StrictNumber& number) noexcept {
    if (!number.isPlainInteger()) {
        return std::nullopt;
    }
    const std::string& text = number.text();
    // from_chars takes no minus sign for an unsigned type, so "-0" is answered here as zero for
    // both types.
    if (text == "-0") {
        return Integer{0};
    }
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed; a number read from only part of it is not accepted.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The member's value as the kind, or the error naming the member.
template <typename Result>
const Result& typedMember(const StrictObject& object, std::string_view key, StrictValueKind expected,
                          const Result& (StrictValue::*accessor)() const) {
    const StrictValue& value = object.at(key);
    // The kind is checked before the accessor is called because the accessor's own wrongType error
    // does not know the key.
    if (value.kind() != expected) {
        throw StrictJSONError(StrictJSONErrorCode::wrongType,
                              "expected " + std::string(kindName(expected)) + " for the key", std::string(key));
    }
    return (value.*accessor)();
}

} // namespace

bool StrictNumber::isPlainInteger() const noexcept {
    return text_.find_first_of(".eE") == std::string::npos;
}

std::optional<std::int64_t> StrictNumber::int64() const noexcept {
    return plainInteger<std::int64_t>(*this);
}

std::optional<std::uint64_t> StrictNumber::uint64() const noexcept {
    return plainInteger<std::uint64_t>(*this);
}

// Adds the member without looking for an earlier one of the same name; the strict reader has
// refused duplicates before it gets here.
void StrictObject::append(std::string key, StrictValue value) {
    members_.push_back(StrictMember{std::move(key), std::move(value)});
}

// A linear search that returns the first match. A member whose value is JSON null is found and
// gives a pointer to it; nullptr means absent. A later append() may reallocate the members and
// invalidate the pointer.
const StrictValue* StrictObject::find(std::string_view key) const noexcept {
    const auto found =
        std::find_if(members_.begin(), members_.end(), [key](const StrictMember& member) { return member.key == key; });
    return found == members_.end() ? nullptr : &found->value;
}

const StrictValue& StrictObject::at(std::string_view key) const {
    if (const StrictValue* value = find(key)) {
        return *value;
    }
    throw StrictJSONError(StrictJSONErrorCode::missingKey, "missing key", std::string(key));
}

// Written out rather than through typedMember, which needs an accessor returning a reference,
// while asBoolean returns by value.
bool StrictObject::boolean(std::string_view key) const {
    const StrictValue& value = at(key);
    if (value.kind() != StrictValueKind::boolean) {
        throw StrictJSONError(StrictJSONErrorCode::wrongType, "expected a boolean for the key", std::string(key));
    }
    return value.asBoolean();
}

const StrictNumber& StrictObject::number(std::string_view key) const {
    return typedMember(*this, key, StrictValueKind::number, &StrictValue::asNumber);
}

const std::string& StrictObject::string(std::string_view key) const {
    return typedMember(*this, key, StrictValueKind::string, &StrictValue::asString);
}

const StrictArray& StrictObject::array(std::string_view key) const {
    return typedMember(*this, key, StrictValueKind::array, &StrictValue::asArray);
}

const StrictObject& StrictObject::object(std::string_view key) const {
    return typedMember(*this, key, StrictValueKind::object, &StrictValue::asObject);
}

// Order counts: {"a":1,"b":2} and {"b":2,"a":1} are unequal. Numbers compare by text as well as
// value, so 1 and 1.0 differ too.
bool operator==(const StrictObject& left, const StrictObject& right) {
    return left.members_ == right.members_;
}

bool StrictValue::asBoolean() const {
    if (const bool* value = std::get_if<bool>(&storage_)) {
        return *value;
    }
    wrongType(StrictValueKind::boolean, kind());
}

const StrictNumber& StrictValue::asNumber() const {
    if (const auto* value = std::get_if<StrictNumber>(&storage_)) {
        return *value;
    }
    wrongType(StrictValueKind::number, kind());
}

const std::string& StrictValue::asString() const {
    if (const auto* value = std::get_if<std::string>(&storage_)) {
        return *value;
    }
    wrongType(StrictValueKind::string, kind());
}

const StrictArray& StrictValue::asArray() const {
    if (const auto* value = std::get_if<StrictArray>(&storage_)) {
        return *value;
    }
    wrongType(StrictValueKind::array, kind());
}

const StrictObject& StrictValue::asObject() const {
    if (const auto* value = std::get_if<StrictObject>(&storage_)) {
        return *value;
    }
    wrongType(StrictValueKind::object, kind());
}

// Recursion is bounded by the depth limit the value was read under.
nlohmann::json StrictValue::toJSON() const {
    switch (kind()) {
    case StrictValueKind::null:
        return nullptr;
    case StrictValueKind::boolean:
        return asBoolean();
    case StrictValueKind::number: {
        const StrictNumber& number = asNumber();
        // The signed type is tried first, so only integers above its range become unsigned:
        // 9223372036854775807 is signed, 9223372036854775808 unsigned, and 18446744073709551616
        // falls through to a double. "1.0" is a double as well, and "-0" becomes the integer 0.
        if (const auto value = number.int64()) {
            return *value;
        }
        if (const auto value = number.uint64()) {
            return *value;
        }
        return number.toDouble();
    }
    case StrictValueKind::string:
        return asString();
    case StrictValueKind::array: {
        // Started as an array explicitly, since a default nlohmann value is null and an empty
        // array would come out as null. The object case below does the same.
        auto json = nlohmann::json::array();
        for (const StrictValue& element : asArray()) {
            json.push_back(element.toJSON());
        }
        return json;
    }
    case StrictValueKind::object: {
        auto json = nlohmann::json::object();
        for (const StrictMember& member : asObject().members()) {
            // nlohmann::json sorts its members by name, so document order is lost here. Should a
            // name occur twice, the later value wins.
            json[member.key] = member.value.toJSON();
        }
        return json;
    }
    }
    return nullptr;
}

// Only presence is checked, not type: a required key whose value is null passes. Names are
// compared exactly.
void requireExactKeys(const StrictObject& object, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional) {
    const auto listed = [](std::initializer_list<std::string_view> names, std::string_view key) {
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    // Unexpected keys are looked for first. With "a" and "b" required, {"a":1,"c":2} reports "c"
    // as unexpected, although "b" is missing too.
    for (const StrictMember& member : object.members()) {
        if (!listed(required, member.key) && !listed(optional, member.key)) {
            throw StrictJSONError(StrictJSONErrorCode::unexpectedKey, "unexpected key", member.key);
        }
    }
    for (const std::string_view key : required) {
        if (object.find(key) == nullptr) {
            throw StrictJSONError(StrictJSONErrorCode::missingKey, "missing key", std::string(key));
        }
    }
}

} // namespace quenvar
