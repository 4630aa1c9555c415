#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

// A JSON number as written: each document applies its own integer rule to the text.
class StrictNumber {
public:
    // `text` is a JSON number token (RFC 8259 grammar) and `value` its nearest double.
    StrictNumber(std::string text, double value)
        : text_(std::move(text))
        , value_(value) {}

    const std::string& text() const noexcept { return text_; }
    // Written as digits with an optional minus: no fraction and no exponent ("1", "-0"; not "1.0" or "1e2").
    bool isPlainInteger() const noexcept;
    // The value of a plain integer that fits the type; none otherwise.
    std::optional<std::int64_t> int64() const noexcept;
    std::optional<std::uint64_t> uint64() const noexcept;
    double toDouble() const noexcept { return value_; }

    friend bool operator==(const StrictNumber&, const StrictNumber&) = default;

private:
    std::string text_;
    double value_;
};

class StrictValue;
struct StrictMember;

using StrictArray = std::vector<StrictValue>;

// An object's members in document order. Look-ups compare names exactly.
class StrictObject {
public:
    const std::vector<StrictMember>& members() const noexcept { return members_; }
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void append(std::string key, StrictValue value);

    const StrictValue* find(std::string_view key) const noexcept;
    // The member's value; StrictJSONError missingKey when it is absent.
    const StrictValue& at(std::string_view key) const;
    // Typed members: missingKey when absent, wrongType (naming the key) when of another type.
    bool boolean(std::string_view key) const;
    const StrictNumber& number(std::string_view key) const;
    const std::string& string(std::string_view key) const;
    const StrictArray& array(std::string_view key) const;
    const StrictObject& object(std::string_view key) const;

    friend bool operator==(const StrictObject&, const StrictObject&);

private:
    std::vector<StrictMember> members_;
};

enum class StrictValueKind { null, boolean, number, string, array, object };

// A value read by the strict reader. Booleans and numbers are distinct kinds: a number is never a boolean.
class StrictValue {
public:
    StrictValue() = default;
    explicit StrictValue(std::nullptr_t) noexcept;
    explicit StrictValue(bool value) noexcept;
    explicit StrictValue(StrictNumber value);
    explicit StrictValue(std::string value);
    explicit StrictValue(StrictArray value);
    explicit StrictValue(StrictObject value);
    // A literal would otherwise become a boolean.
    StrictValue(const char*) = delete;

    StrictValueKind kind() const noexcept { return static_cast<StrictValueKind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == StrictValueKind::null; }

    // The value as the kind; StrictJSONError wrongType otherwise.
    bool asBoolean() const;
    const StrictNumber& asNumber() const;
    const std::string& asString() const;
    const StrictArray& asArray() const;
    const StrictObject& asObject() const;

    // Plain integers become nlohmann integers when they fit 64 bits, every other number a double.
    nlohmann::json toJSON() const;

    friend bool operator==(const StrictValue&, const StrictValue&) = default;

private:
    std::variant<std::nullptr_t, bool, StrictNumber, std::string, StrictArray, StrictObject> storage_;
};

struct StrictMember {
    std::string key;
    StrictValue value;

    friend bool operator==(const StrictMember&, const StrictMember&) = default;
};

// Defined here, where every member type is complete.
inline std::size_t StrictObject::size() const noexcept {
    return members_.size();
}
inline bool StrictObject::empty() const noexcept {
    return members_.empty();
}
inline StrictValue::StrictValue(std::nullptr_t) noexcept {}
inline StrictValue::StrictValue(bool value) noexcept
    : storage_(value) {}
inline StrictValue::StrictValue(StrictNumber value)
    : storage_(std::move(value)) {}
inline StrictValue::StrictValue(std::string value)
    : storage_(std::move(value)) {}
inline StrictValue::StrictValue(StrictArray value)
    : storage_(std::move(value)) {}
inline StrictValue::StrictValue(StrictObject value)
    : storage_(std::move(value)) {}

// The exact key set of a document read into a plain struct: StrictJSONError unexpectedKey for the first member, in
// document order, named in neither list, then missingKey for the first required name that is absent.
void requireExactKeys(const StrictObject& object, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {});

} // namespace quenvar
