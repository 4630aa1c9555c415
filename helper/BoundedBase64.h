#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quenvar {

// The payload rule of the protected commands: the bytes of `text`, at most `limit` of them. Throws
// NativeDesktopRuntimeFailure format, with the first rule broken as its nested cause, checked in this order:
// no text; more than 4 × ⌈limit / 3⌉ bytes of text; not standard base64 (nothing skipped); decoded bytes empty or
// over the limit; not the one canonical encoding of those bytes; bytes that fail validateJSONStructure.
std::string decodeBoundedBase64(const std::optional<std::string>& text, std::size_t limit);

} // namespace quenvar
