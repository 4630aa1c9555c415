#pragma once

#include "QuenvarCore/base/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvar {

// A property-list file that cannot be read: malformed, of an unknown format or beyond a limit.
class PropertyListError : public Error {
public:
    using Error::Error;
};

// Bounds of one read. Both formats count every value they build (an object a binary list references twice counts
// twice, so shared references cannot multiply a small file into a huge tree) and every byte of decoded text and data.
struct PropertyListLimits {
    std::size_t maxBytes = 4 * 1024 * 1024;
    std::size_t maxDepth = 32; // containers nested deeper than this fail; the top container is at depth 1
    std::size_t maxObjects = 1 << 20;
    std::size_t maxDecodedBytes = 32 * 1024 * 1024;
};

// One property-list value: dictionary, array, string, integer, real, Boolean, data or date.
class PropertyList {
public:
    struct Entry;
    // Keys in file order. Both readers refuse a dictionary with two equal keys rather than pick one of them.
    using Dictionary = std::vector<Entry>;
    using Array = std::vector<PropertyList>;
    using Data = std::vector<std::uint8_t>;
    // Seconds since 2001-01-01 00:00:00 UTC, the format's own reference date.
    struct Date {
        double secondsSinceReferenceDate = 0;
        bool operator==(const Date&) const = default;
    };

    enum class Type { dictionary, array, string, integer, real, boolean, data, date };

    static PropertyList dictionary(Dictionary entries);
    static PropertyList array(Array items);
    static PropertyList string(std::string text);
    static PropertyList integer(std::int64_t value);
    static PropertyList real(double value);
    static PropertyList boolean(bool value);
    static PropertyList data(Data bytes);
    static PropertyList date(Date value);

    Type type() const noexcept { return static_cast<Type>(value_.index()); }

    // Each accessor yields null when the value is of another type.
    const Dictionary* asDictionary() const noexcept { return std::get_if<Dictionary>(&value_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
    const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
    const std::int64_t* asInteger() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* asReal() const noexcept { return std::get_if<double>(&value_); }
    const bool* asBoolean() const noexcept { return std::get_if<bool>(&value_); }
    const Data* asData() const noexcept { return std::get_if<Data>(&value_); }
    const Date* asDate() const noexcept { return std::get_if<Date>(&value_); }

    // The value under key in a dictionary; null when absent or when this is not a dictionary.
    const PropertyList* find(std::string_view key) const noexcept;

    friend bool operator==(const PropertyList& left, const PropertyList& right);

private:
    using Value = std::variant<Dictionary, Array, std::string, std::int64_t, double, bool, Data, Date>;
    // Out of line: Entry is still incomplete here.
    explicit PropertyList(Value value);

    Value value_;
};

struct PropertyList::Entry {
    std::string key;
    PropertyList value;
    friend bool operator==(const Entry& left, const Entry& right) = default;
};

// Reads a binary ("bplist00") or XML property list, told apart by the leading bytes: "bplist00", or "<?xml" or
// "<plist" after an optional UTF-8 byte-order mark and white space. Throws PropertyListError.
PropertyList readPropertyList(std::string_view bytes, const PropertyListLimits& limits = {});
PropertyList readBinaryPropertyList(std::string_view bytes, const PropertyListLimits& limits = {});
// The document holds one value inside <plist>. Entity declarations and references to undeclared entities are
// refused, and no external entity or DTD is ever loaded.
PropertyList readXmlPropertyList(std::string_view bytes, const PropertyListLimits& limits = {});

} // namespace quenvar
