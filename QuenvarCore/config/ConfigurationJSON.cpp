/*
 * Looks up and compares parts of parsed JSON, reporting a missing or mistyped part through the
 * result rather than an exception. findPath walks exact keys and stringMember is a single step of
 * it, while findFoldedMember compares folded keys and strictlyEqual recurses through whole values.
 * Returned pointers and views lead into the caller's document and must not outlive it.
 */
#include "QuenvarCore/config/ConfigurationJSON.h"

#include "QuenvarCore/format/JSONStructure.h"

#include <utility>

namespace quenvar {

const nlohmann::json* findFoldedMember(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const std::string wanted = foldJSONKey(name);
    // Stored keys are not folded, so a direct find would miss other spellings; the first match in
    // iteration order wins.
    for (const auto& [key, value] : object.items()) {
        if (foldJSONKey(key) == wanted) {
            return &value;
        }
    }
    return nullptr;
}

nlohmann::json* findFoldedMember(nlohmann::json& object, std::string_view name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is valid because the object arrived as non-const.
    return const_cast<nlohmann::json*>(findFoldedMember(std::as_const(object), name));
}

const nlohmann::json* findPath(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
    const nlohmann::json* current = &value;
    for (std::string_view key : keys) {
        if (!current->is_object()) {
            return nullptr;
        }
        auto found = current->find(key);
        if (found == current->end()) {
            return nullptr;
        }
        current = &*found;
    }
    return current;
}

std::string_view stringMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = findPath(object, {key});
    if (member == nullptr || !member->is_string()) {
        // An absent member and an empty string look the same to the caller.
        return {};
    }
    return member->get_ref<const std::string&>();
}

bool strictlyEqual(const nlohmann::json& left, const nlohmann::json& right) {
    // is_number_integer also holds for unsigned values. A parsed 443 is stored unsigned and one
    // built from an int is signed, yet they must compare equal, which the type check below would
    // deny.
    if (left.is_number_integer() && right.is_number_integer()) {
        if (left.is_number_unsigned() == right.is_number_unsigned()) {
            return left == right;
        }
        // An unsigned and a signed integer are equal only when the signed one is not negative.
        const nlohmann::json& signedValue = left.is_number_unsigned() ? right : left;
        const nlohmann::json& unsignedValue = left.is_number_unsigned() ? left : right;
        const auto number = signedValue.get<std::int64_t>();
        return number >= 0 && static_cast<std::uint64_t>(number) == unsignedValue.get<std::uint64_t>();
    }
    if (left.is_number_integer() != right.is_number_integer() || left.type() != right.type()) {
        return false;
    }
    if (left.is_object()) {
        if (left.size() != right.size()) {
            return false;
        }
        // With equal sizes, finding each left key on the right proves that the key sets are the
        // same.
        for (const auto& [key, value] : left.items()) {
            auto other = right.find(key);
            if (other == right.end() || !strictlyEqual(value, *other)) {
                return false;
            }
        }
        return true;
    }
    if (left.is_array()) {
        if (left.size() != right.size()) {
            return false;
        }
        for (std::size_t index = 0; index < left.size(); ++index) {
            if (!strictlyEqual(left[index], right[index])) {
                return false;
            }
        }
        return true;
    }
    return left == right;
}

} // namespace quenvar
