#pragma once

#include "QuenvarCore/format/StrictValue.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// The field rules every reader of the protected runtime's documents shares. Each refusal throws
// NativeDesktopRuntimeFailure format; the strict scan's ClientFailure and the strict reader's StrictJSONError pass
// through unchanged.
namespace quenvar::runtimeDocument {

// The strict scan, then the strict reader with limits as wide as a frame (the scan has bounded size and depth); the
// top level must be an object.
StrictObject readObject(std::string_view bytes);

// Exactly the required keys, plus any of the optional ones.
void requireKeys(const StrictObject& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {});

const std::string& stringField(const StrictObject& object, std::string_view key);
// A number written with digits only (no sign, fraction or exponent: 1.0 and 1e0 are refused), fitting 64 bits.
std::uint64_t integerField(const StrictObject& object, std::string_view key);
// The JSON value true; false, a number or anything else is refused.
void requireTrue(const StrictObject& object, std::string_view key);

// Standard base64 of at most `limit` bytes, in its one canonical spelling ("QQ==" passes, "QQ" and "QR==" do not).
std::string canonicalBase64(std::string_view text, std::size_t limit);
std::string base64Field(const StrictObject& object, std::string_view key, std::size_t limit);

} // namespace quenvar::runtimeDocument
