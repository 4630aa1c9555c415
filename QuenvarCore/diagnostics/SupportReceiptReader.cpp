/*
 * Reads a receipt out of an HTTP/1.x reply, given the bytes received so far. No parsing state is
 * kept between calls: each one starts again at the status line, then goes through the header
 * fields, the body framing and the JSON body. An empty result from read() means that more bytes
 * are needed, while a reply that can't be accepted ends in a SupportReport::Failure. The parsing
 * helpers work on views into the caller's buffer, and only a body that is complete is handed to
 * the JSON step.
 */
#include "QuenvarCore/diagnostics/SupportReceiptReader.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/diagnostics/SupportReport.h"
#include "QuenvarCore/format/StrictJSON.h"

namespace quenvar {
namespace {

using FailureCase = SupportReport::FailureCase;

// Throwing keeps a refusal apart from the empty optional, which in read() and dechunked() means
// "incomplete so far".
[[noreturn]] void refuse() {
    throw SupportReport::Failure(FailureCase::unavailable);
}

constexpr std::string_view lineEnd = "\r\n";

// RFC 9110 token characters, the only ones a header name may hold.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c)) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits off one line ended by CR LF; a bare CR or LF inside a line is refused.
std::string_view takeLine(std::string_view& text) {
    // The search stops at the first CR LF pair, so "a\r\r\n" yields the line "a\r", which the
    // check below refuses. On success the caller's view moves past the line and its CR LF.
    std::size_t end = text.find(lineEnd);
    if (end == std::string_view::npos) {
        refuse();
    }
    std::string_view line = text.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        refuse();
    }
    text.remove_prefix(end + lineEnd.size());
    return line;
}

int statusCode(std::string_view statusLine) {
    if (statusLine.substr(0, 9) != "HTTP/1.1 " && statusLine.substr(0, 9) != "HTTP/1.0 ") {
        refuse();
    }
    std::string_view rest = statusLine.substr(9);
    // The reason phrase may be missing altogether: "HTTP/1.1 200" passes, "HTTP/1.1 2000" does
    // not.
    if (rest.size() < 3 || !isAsciiDigit(rest[0]) || !isAsciiDigit(rest[1]) || !isAsciiDigit(rest[2]) ||
        (rest.size() > 3 && rest[3] != ' ')) {
        refuse();
    }
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

struct Framing {
    // Empty means the field was absent, which differs from a declared length of 0: without either
    // framing the body runs to the end of the connection.
    std::optional<std::size_t> contentLength;
    bool chunked = false;
};

// Expects each field line to end in CR LF, the last included, because takeLine() refuses one that
// doesn't. Fields other than the two framing ones are checked for form and then ignored.
Framing framing(std::string_view headers) {
    Framing result;
    while (!headers.empty()) {
        std::string_view line = takeLine(headers);
        std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            refuse();
        }
        std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!isTokenCharacter(c)) {
                refuse(); // also refuses an obsolete folded line, which begins with white space
            }
        }
        std::string_view value = trimmedAscii(line.substr(colon + 1), asciiSpaceAndTab);
        if (equalsIgnoringAsciiCase(name, "content-length")) {
            // Nine digits at most keep the sum below 1,000,000,000, so it can't overflow even a
            // 32-bit size_t.
            if (value.empty() || value.size() > 9) {
                refuse();
            }
            std::size_t length = 0;
            for (char c : value) {
                if (!isAsciiDigit(c)) {
                    refuse();
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            // A repeated field is tolerated if it gives the same number; "5" followed by "005"
            // passes, "5" followed by "6" does not.
            if (result.contentLength && *result.contentLength != length) {
                refuse();
            }
            result.contentLength = length;
        } else if (equalsIgnoringAsciiCase(name, "transfer-encoding")) {
            // Only the single coding "chunked", given once, is accepted; a list such as "gzip,
            // chunked" is refused.
            if (!equalsIgnoringAsciiCase(value, "chunked") || result.chunked) {
                refuse();
            }
            result.chunked = true;
        }
    }
    // The two framings could put the end of the body in different places, so neither is preferred.
    if (result.chunked && result.contentLength) {
        refuse();
    }
    return result;
}

// The decoded body of a chunked message, or none while it is incomplete.
std::optional<std::string> dechunked(std::string_view message) {
    std::string body;
    while (true) {
        std::size_t end = message.find(lineEnd);
        if (end == std::string_view::npos) {
            if (message.size() > 64) {
                refuse(); // no size line is that long
            }
            return std::nullopt;
        }
        std::string_view sizeLine = message.substr(0, end);
        sizeLine = sizeLine.substr(0, sizeLine.find(';')); // chunk extensions carry nothing for us
        sizeLine = trimmedAscii(sizeLine, asciiSpaceAndTab);
        // Eight hexadecimal digits reach at most FFFFFFFF, which still fits a 32-bit size_t. "1A"
        // becomes 1 * 16 + 10 = 26.
        if (sizeLine.empty() || sizeLine.size() > 8) {
            refuse();
        }
        std::size_t size = 0;
        for (char c : sizeLine) {
            int digit = asciiHexValue(c);
            if (digit < 0) {
                refuse();
            }
            size = size * 16 + static_cast<std::size_t>(digit);
        }
        message.remove_prefix(end + lineEnd.size());
        if (size == 0) {
            break;
        }
        // Tests the announced size, so an oversized chunk is refused before its data has arrived.
        if (body.size() + size > SupportReceiptReader::maximumBodyBytes) {
            refuse();
        }
        // The chunk's closing CR LF must be there too: after "5\r\n", the six bytes "hello\r" are
        // still incomplete, as seven are needed.
        if (message.size() < size + lineEnd.size()) {
            return std::nullopt;
        }
        if (message.substr(size, lineEnd.size()) != lineEnd) {
            refuse();
        }
        body.append(message.substr(0, size));
        message.remove_prefix(size + lineEnd.size());
    }
    // Trailer fields end with an empty line; nothing may follow it.
    while (true) {
        // The size line "0" and its CR LF are already gone, so without trailer fields the first
        // line found here is the empty one.
        std::size_t end = message.find(lineEnd);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view line = message.substr(0, end);
        message.remove_prefix(end + lineEnd.size());
        if (line.empty()) {
            break;
        }
        if (line.find(':') == std::string_view::npos || line.find_first_of("\r\n") != std::string_view::npos) {
            refuse();
        }
    }
    if (!message.empty()) {
        refuse();
    }
    return body;
}

} // namespace

// Accepts "QV-" followed by exactly 20 hexadecimal digits, with letters in upper case only. The
// length is tested first, so substr(3) can't throw out of this noexcept function.
bool SupportReceiptReader::isReceipt(std::string_view text) noexcept {
    if (text.size() != 23 || text.substr(0, 3) != "QV-") {
        return false;
    }
    for (char c : text.substr(3)) {
        if (!isAsciiDigit(c) && !(c >= 'A' && c <= 'F')) {
            return false;
        }
    }
    return true;
}

// Reports an oversized body, malformed JSON or an unexpected shape as an empty result instead of a
// Failure; read() turns that into a refusal.
std::optional<std::string> SupportReceiptReader::receiptFromBody(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        return std::nullopt;
    }
    StrictJSONOptions options;
    options.limits.maxBytes = maximumBodyBytes;
    StrictValue document;
    try {
        document = readStrictJSON(body, options);
    } catch (const StrictJSONError&) {
        return std::nullopt;
    }
    // The object must hold exactly one member, so a valid "receipt" beside any other key is still
    // rejected.
    if (document.kind() != StrictValueKind::object || document.asObject().size() != 1) {
        return std::nullopt;
    }
    const StrictValue* value = document.asObject().find("receipt");
    if (value == nullptr || value->kind() != StrictValueKind::string || !isReceipt(value->asString())) {
        return std::nullopt;
    }
    return value->asString();
}

// Pass the whole reply from its first byte each time, not just the newly arrived part. Once
// endOfStream is true, the result is either a receipt or an exception, never empty.
std::optional<std::string> SupportReceiptReader::read(std::string_view received, bool endOfStream) {
    if (received.size() > maximumReplyBytes) {
        refuse();
    }
    std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || headEnd > maximumHeadBytes) {
        // The 4 is the blank-line terminator: a head of exactly maximumHeadBytes is still allowed,
        // and its terminator may be arriving. A terminator found beyond the limit also ends here,
        // since the reply is then longer than this sum.
        if (received.size() > maximumHeadBytes + 4 || endOfStream) {
            refuse();
        }
        return std::nullopt;
    }
    // The head up to and with the CR LF of its last field line.
    std::string_view head = received.substr(0, headEnd + lineEnd.size());
    std::string_view message = received.substr(headEnd + 2 * lineEnd.size());
    // takeLine() also removes the status line from head, so this must run before framing(), which
    // would refuse that line as a header field.
    int status = statusCode(takeLine(head));
    // Decided on the status alone, so a rate-limited reply is reported as such whatever its header
    // fields or body hold.
    if (status == 429) {
        throw SupportReport::Failure(FailureCase::rateLimited);
    }
    if (status != 200 && status != 201) {
        refuse();
    }
    Framing framed = framing(head);
    std::optional<std::string> body;
    if (framed.chunked) {
        body = dechunked(message);
    } else if (framed.contentLength) {
        // Surplus bytes after the declared length are refused, not cut off; a shorter message
        // leaves body unset and counts as incomplete.
        if (*framed.contentLength > maximumBodyBytes || message.size() > *framed.contentLength) {
            refuse();
        }
        if (message.size() == *framed.contentLength) {
            body = std::string(message);
        }
    } else {
        // Delimited by the end of the connection.
        if (message.size() > maximumBodyBytes) {
            refuse();
        }
        // With no declared length, only the end of the stream shows that the body is complete.
        if (endOfStream) {
            body = std::string(message);
        }
    }
    // Tests whether a body was completed, not whether it has content: a finished body of zero
    // bytes goes on to receiptFromBody().
    if (!body) {
        if (endOfStream) {
            refuse();
        }
        return std::nullopt;
    }
    auto receipt = receiptFromBody(*body);
    if (!receipt) {
        refuse();
    }
    return receipt;
}

} // namespace quenvar
