#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Reads the support endpoint's answer to an upload: an HTTP/1.x reply whose status is 200 or 201 and whose body,
// at most 4 KiB, is exactly {"receipt": "QV-" followed by 20 upper-case hexadecimal digits}. Our choices where the
// service's contract is silent: HTTP/1.0 replies, chunked bodies and bodies ended by the connection are accepted;
// the head and the whole reply have the caps below.
class SupportReceiptReader {
public:
    static constexpr std::size_t maximumHeadBytes = 8192;
    static constexpr std::size_t maximumBodyBytes = 4096;
    // Everything received, chunk framing included; more than this is never a valid reply.
    static constexpr std::size_t maximumReplyBytes = 32768;

    // The receipt once `received` (all bytes so far) holds a complete reply; none while more bytes are needed.
    // Throws SupportReport::Failure rateLimited for status 429 and unavailable for any other refusal, for a reply
    // that does not follow the rules above, and for one still incomplete at the end of the stream.
    static std::optional<std::string> read(std::string_view received, bool endOfStream);

    // The receipt of a body that is exactly one JSON object with the single string member "receipt" holding a
    // receipt identifier; none for anything else.
    static std::optional<std::string> receiptFromBody(std::string_view body);

    static bool isReceipt(std::string_view text) noexcept;
};

} // namespace quenvar
