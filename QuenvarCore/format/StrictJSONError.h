#pragma once

#include "QuenvarCore/base/Error.h"

#include <string>
#include <string_view>

namespace quenvar {

// Why the strict reader or a document helper refused a JSON document. Each caller maps the case to its own error.
enum class StrictJSONErrorCode {
    size,
    depth,
    format,
    duplicateKey,
    tooManyEntries,
    stringTooLong,
    missingKey,
    unexpectedKey,
    wrongType,
};

std::string_view rawValue(StrictJSONErrorCode code) noexcept;

// The thrown form of a StrictJSONErrorCode. key() is the offending member name for the key cases (duplicateKey,
// missingKey, unexpectedKey, wrongType of a member), else empty; the description quotes at most a safe prefix of it.
class StrictJSONError : public Error {
public:
    StrictJSONError(StrictJSONErrorCode code, std::string description);
    StrictJSONError(StrictJSONErrorCode code, std::string_view description, std::string key);

    StrictJSONErrorCode code() const noexcept { return code_; }
    const std::string& key() const noexcept { return key_; }

private:
    StrictJSONErrorCode code_;
    std::string key_;
};

} // namespace quenvar
