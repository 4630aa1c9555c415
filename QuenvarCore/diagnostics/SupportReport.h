#pragma once

#include "QuenvarCore/base/Error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvar {

// The report a user sends to support: a redacted, size-limited log in a small JSON body.
class SupportReport {
public:
    // Raw values are the case names.
    enum class FailureCase { invalid, empty, oversized, unavailable, rateLimited };

    class Failure : public Error {
    public:
        explicit Failure(FailureCase failureCase);
        FailureCase failureCase() const noexcept { return case_; }

    private:
        FailureCase case_;
    };

    struct Prepared {
        std::string id;   // the request identifier
        std::string body; // the JSON bytes to upload
    };

    static constexpr std::size_t maximumLogBytes = 2'097'152;
    static constexpr std::size_t maximumBodyBytes = 524'288;

    // Builds the body {"consent", "log", "platform", "request_id", "schema", "version"} with sorted keys and no
    // spaces. The log is redacted and trimmed; when the body would be too large only its newest lines are kept,
    // from a line beginning (after LF, CR LF or a lone CR). Ill-formed UTF-8 in the log becomes U+FFFD and
    // non-ASCII text stays unescaped UTF-8 (our choices). Throws Failure: invalid (platform, identifier or version of
    // the wrong form), empty (nothing left of the log), oversized (raw log over maximumLogBytes, or no line beginning
    // lets the body fit).
    static Prepared prepare(std::string_view log, std::string_view platform, std::string_view version,
                            std::string_view requestID);

    // The version form prepare accepts: "1.4.2", "1.4.2 (87)": 1-4 digits, one to three groups of a dot and 1-4
    // digits, then optionally a space and 1-8 digits in parentheses.
    static bool isVersion(std::string_view text);
};

std::string_view rawValue(SupportReport::FailureCase failureCase) noexcept;

} // namespace quenvar
