#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Why a received record could not be read, with the texts of the platform decoder the replies have always carried:
// a required value that is absent or null is `missing`; anything else (not JSON, not an object, a value of another
// type, a duplicate key, a document over the reader's limits) is `format`.
class HelperRecordError : public Error {
public:
    enum class Code { missing, format };

    explicit HelperRecordError(Code code);

    Code code() const noexcept { return code_; }

    // "The data couldn’t be read because it is missing." and "The data couldn’t be read because it isn’t in the
    // correct format." (with U+2019 as the apostrophe).
    static std::string_view description(Code code) noexcept;

private:
    Code code_;
};

// Both records are coded the same way by the helper and the application. Written: one JSON object, keys in
// declaration order, an absent optional left out, strings as UTF-8 (ill-formed bytes become U+FFFD) with "/" written
// as "\/" as the platform encoder does, then one newline. Read: surrounding white space (the newline) is allowed,
// other keys are ignored, a missing key and null both mean no value, the fields are read in declaration order
// (so the first bad one decides the error) and duplicate keys are refused. Throws HelperRecordError.

// One command to the helper.
struct HelperRequest {
    std::string command;
    // Standard base64 of the command's payload.
    std::optional<std::string> configBase64;

    std::string encodedLine() const;
    static HelperRequest decode(std::string_view json);

    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

// The helper's one reply to a request.
struct HelperResponse {
    bool ok = false;
    // A Russian sentence for the user, or the journal text for "logs".
    std::string message;
    // A session, or remains of one that may still exist, after the command.
    bool running = false;
    std::string version = std::string(helperVersion);
    // Standard base64 of a binary answer; protected commands only.
    std::optional<std::string> controlBase64;

    // A refusal or failed command: {ok false, message, running}.
    static HelperResponse failure(std::string message, bool running = false);

    std::string encodedLine() const;
    static HelperResponse decode(std::string_view json);

    friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

} // namespace quenvar
