#pragma once

#include "QuenvarCore/base/Ascii.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The member of `object` whose key folds to `name` under foldJSONKey; null when `object` is not an object or has
// no such member. The core's decoder matches struct fields the same way (ASCII case, the Kelvin sign as k, the long
// s as s), so a key that picks an interface or a proxy must be found in every such spelling; the strict pre-scan
// leaves at most one.
const nlohmann::json* findFoldedMember(const nlohmann::json& object, std::string_view name);
nlohmann::json* findFoldedMember(nlohmann::json& object, std::string_view name);

// The value at a path of exact object keys; null as soon as a step is missing or not an object.
const nlohmann::json* findPath(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// A string member, or empty when absent or of another type.
std::string_view stringMember(const nlohmann::json& object, std::string_view key);

// Equality that keeps the JSON kinds apart: 443 and 443.0 differ, as do integers of different value.
bool strictlyEqual(const nlohmann::json& left, const nlohmann::json& right);

} // namespace quenvar
