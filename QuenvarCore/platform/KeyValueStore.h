#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenvar {

using SettingBytes = std::vector<std::uint8_t>;
using SettingStringList = std::vector<std::string>;

// One typed value of the user defaults. The types stay apart: a bool is never an integer, an integer never a
// double (1 and 1.0 are different values), a string never bytes.
using SettingValue = std::variant<std::string, bool, std::int64_t, double, SettingStringList, SettingBytes>;

template <class T>
concept SettingType = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::int64_t> ||
    std::same_as<T, double> || std::same_as<T, SettingStringList> || std::same_as<T, SettingBytes>;

// The outcome of one typed read: absent, present with another type, or the value.
template <SettingType T>
class SettingRead {
public:
    static SettingRead makeAbsent() { return SettingRead(false, std::nullopt); }
    static SettingRead makeWrongType() { return SettingRead(true, std::nullopt); }
    static SettingRead makeValue(T value) { return SettingRead(true, std::move(value)); }

    bool absent() const noexcept { return !present_; }
    bool wrongType() const noexcept { return present_ && !value_; }
    bool hasValue() const noexcept { return value_.has_value(); }
    // std::bad_optional_access unless hasValue().
    const T& value() const { return value_.value(); }

private:
    SettingRead(bool present, std::optional<T> value)
        : present_(present)
        , value_(std::move(value)) {}

    bool present_;
    std::optional<T> value_;
};

// The typed key-value store behind the user defaults. Thread-safe. Keys and strings are UTF-8 text and doubles are
// finite (a JSON document could not keep anything else); set() throws std::invalid_argument otherwise.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<SettingValue> value(std::string_view key) const = 0;
    void setValue(std::string_view key, SettingValue value);
    virtual void remove(std::string_view key) = 0;

    template <SettingType T>
    SettingRead<T> read(std::string_view key) const {
        std::optional<SettingValue> found = value(key);
        if (!found) {
            return SettingRead<T>::makeAbsent();
        }
        if (T* typed = std::get_if<T>(&*found)) {
            return SettingRead<T>::makeValue(std::move(*typed));
        }
        return SettingRead<T>::makeWrongType();
    }

    // The value, or nothing when the key is absent or holds another type.
    template <SettingType T>
    std::optional<T> get(std::string_view key) const {
        SettingRead<T> result = read<T>(key);
        return result.hasValue() ? std::optional<T>(result.value()) : std::nullopt;
    }

    // Integers of any width that fits int64 are stored as int64, floating-point numbers as double and anything
    // that is a string_view as a string; a bool stays a bool.
    template <class T>
    void set(std::string_view key, T&& value) {
        using Plain = std::remove_cvref_t<T>;
        if constexpr (SettingType<Plain>) {
            setValue(key, SettingValue(std::in_place_type<Plain>, std::forward<T>(value)));
        } else if constexpr (std::is_integral_v<Plain> && (std::is_signed_v<Plain> || sizeof(Plain) < 8)) {
            setValue(key, SettingValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value)));
        } else if constexpr (std::is_floating_point_v<Plain>) {
            setValue(key, SettingValue(std::in_place_type<double>, static_cast<double>(value)));
        } else {
            static_assert(std::is_convertible_v<T, std::string_view>, "not a setting type");
            setValue(key, SettingValue(std::in_place_type<std::string>, std::string_view(value)));
        }
    }

protected:
    // Called with a key and value that passed the checks of setValue.
    virtual void store(std::string key, SettingValue value) = 0;
};

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

// A store that lives as long as the object: for tests and for a session that must not touch the disk.
class InMemoryKeyValueStore : public KeyValueStore {
public:
    std::optional<SettingValue> value(std::string_view key) const override;
    void remove(std::string_view key) override;

protected:
    void store(std::string key, SettingValue value) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SettingValue, std::less<>> values_;
};

} // namespace quenvar
