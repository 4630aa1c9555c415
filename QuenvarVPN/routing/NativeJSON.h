#pragma once

#include "QuenvarCore/format/StrictValue.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quenvar {

// The strict reader of every routing-API document and protected control reply: a JSON object of at most `limit`
// bytes, nested at most 32 deep, no object naming a key twice (keys compare as Unicode texts, so canonically
// equivalent spellings are the same key). Throws NativeRoutingError format for the size, the depth, unbalanced
// brackets, a duplicate key or a top level other than an object; any other syntax error is the strict reader's own
// StrictJSONError, passed on unchanged.
StrictObject nativeJSONObject(std::string_view data, std::size_t limit);

// A timestamp (and every schemaVersion): a JSON number, not a Boolean, integral, within 0...the last second of 9999
// ("1.0e9" is 1000000000). Throws NativeRoutingError format for anything else, an absent value included.
std::int64_t nativeUnixSeconds(const StrictValue* value);

// The pieces every routing-API document shares, each throwing NativeRoutingError format: exactly these keys (the
// strict reader has already refused a key named twice); `format` the given text and `schemaVersion` 1; a present
// string value.
void requireNativeKeys(const StrictObject& object, std::initializer_list<std::string_view> keys);
void requireNativeFormat(const StrictObject& object, std::string_view format);
const std::string& nativeText(const StrictValue* value);

} // namespace quenvar
