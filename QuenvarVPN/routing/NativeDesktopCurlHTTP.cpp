/*
 * Performs one HTTPS request by running curl through a local SOCKS5 proxy and turns curl's output
 * into a checked server reply. run validates the request and links the stop token to the cancel
 * flag; perform writes the curl configuration, starts the command, waits for it and hands the
 * output to parseOutput. That output holds the response heads, the body and a timing line which
 * configuration asks for, so the options written there and the parser must change together. The
 * cancel flag is shared between threads and guarded by lock_.
 */
#include "QuenvarVPN/routing/NativeDesktopCurlHTTP.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// Must stay equal to the start of the write-out text in configuration, including the line break
// before it.
constexpr std::string_view trailerMarker = "\nQUENVAR-HTTP-TIME:";
constexpr std::size_t maximumTrailerBytes = 128;
// Space beyond the body for everything else in the output: 32,768 bytes of heads, 19 of marker and
// 128 of trailer make 32,915, which fits.
constexpr std::size_t headRoom = 33'024;
constexpr std::size_t maximumHeadBytes = 32'768;
constexpr int maximumInterimBlocks = 4;
constexpr std::int64_t maximumLimit = 10'000'000;
// Lower than the max-time of 12 given to curl, so a transfer of 9 s can finish there and still be
// refused as expired by parseCurlTiming.
constexpr double longestTransferSeconds = 8.1;
// Names are in lower case because readBlock stores them so. A field read through single belongs in
// this list, since single looks at the first value alone.
constexpr std::array<std::string_view, 9> singleHeaders = {
    "date",
    "age",
    "content-type",
    "content-length",
    "transfer-encoding",
    "content-encoding",
    "x-quenvar-access",
    "x-quenvar-bypass-state",
    "x-quenvar-error",
};

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

bool isTokenCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pieces between the separator, empty ones kept.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        // Without a further separator, at is npos and this takes the whole remainder. The result
        // therefore has at least one piece, which readBlock relies on for lines.front(); "a;;b"
        // split at ";" gives "a", an empty piece and "b". The separator must not be empty, or the
        // loop would not advance.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + separator.size());
    }
}

struct Block {
    int status = 0;
    std::map<std::string, std::vector<std::string>> fields; // lower-cased name to its values in order
};

// Expects one head without its closing blank line: a status line, then the fields, separated by
// CRLF.
Block readBlock(std::string_view block) {
    if (!isAscii(block)) {
        refuse();
    }
    const std::vector<std::string_view> lines = splitKeepingEmpty(block, "\r\n");
    const std::vector<std::string_view> status = splitKeepingEmpty(lines.front(), " ");
    // Three pieces mean that the space after the code is required even when the reason is empty:
    // "HTTP/1.1 200 " passes and "HTTP/1.1 200" does not. A reason of several words just gives
    // more pieces.
    if (status.size() < 3 || (status[0] != "HTTP/1.1" && status[0] != "HTTP/1.0") || status[1].size() != 3 ||
        containsNonDecimalDigit(status[1])) {
        refuse();
    }
    Block result;
    result.status = (status[1][0] - '0') * 100 + (status[1][1] - '0') * 10 + (status[1][2] - '0');
    if (result.status < 100 || result.status > 599) {
        refuse();
    }
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            refuse();
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        // A space is no token character, so a space before the colon and a folded continuation
        // line are both refused. A lone CR or LF inside a value fails the range test, as the split
        // was made at CRLF pairs.
        if (!std::all_of(name.begin(), name.end(), isTokenCharacter) ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) {
            refuse();
        }
        // Repeated fields are collected rather than merged, which lets parseOutput notice a second
        // value.
        result.fields[asciiLowercased(name)].emplace_back(trimmedAscii(value, asciiSpaceAndTab));
    }
    return result;
}

// The single value of a field that may occur at most once; none when absent.
std::optional<std::string_view> single(const Block& block, std::string_view name) {
    const auto found = block.fields.find(std::string(name));
    if (found == block.fields.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second.front());
}

// The media type: the first non-empty piece before a ";", trimmed and lower-cased.
bool isJSONContentType(std::string_view value) {
    // For "application/json; charset=utf-8" the first piece decides and the parameters are
    // ignored.
    for (const std::string_view piece : splitKeepingEmpty(value, ";")) {
        if (!piece.empty()) {
            return asciiLowercased(trimmedAscii(piece, asciiSpaceAndTab)) == "application/json";
        }
    }
    return false;
}

std::optional<double> decimalNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be used up, so "1.5s" gives no number. Words such as "inf" and "nan" do
    // parse, which is why parseCurlTiming tests for finite values.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Makes a value fit for a quoted string in a curl configuration. Line breaks are escaped so that a
// value cannot end its line and start another option, and a NUL is refused because it has no
// escape here. The text a"b becomes "a\"b".
std::string curlConfigQuote(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        refuse();
    }
    std::string quoted = "\"";
    for (const char c : value) {
        switch (c) {
        case '\t':
            quoted += "\\t";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// Returns the seconds from the first response byte to the end of the transfer: "0.5 1.25" gives
// 0.75. Anything but two ordered readings within the limit is reported as expired, not as a format
// error.
double parseCurlTiming(std::string_view line) {
    std::vector<std::string_view> pieces;
    while (!line.empty()) {
        line = trimmedAsciiStart(line);
        const auto end = std::find_if(line.begin(), line.end(), isAsciiWhiteSpace);
        if (end != line.begin()) {
            pieces.push_back(line.substr(0, static_cast<std::size_t>(end - line.begin())));
        }
        line.remove_prefix(static_cast<std::size_t>(end - line.begin()));
    }
    if (pieces.size() != 2) {
        throw NativeRoutingError(Code::expired);
    }
    const auto first = decimalNumber(pieces[0]);
    const auto last = decimalNumber(pieces[1]);
    if (!first || !last || !std::isfinite(*first) || !std::isfinite(*last) || !(0 <= *first) || !(*first <= *last) ||
        !(*last <= longestTransferSeconds)) {
        throw NativeRoutingError(Code::expired);
    }
    return *last - *first;
}

NativeDesktopCurlHTTP::NativeDesktopCurlHTTP(std::int64_t limit, NativeProbeEndpoint endpoint, Purpose purpose,
                                             const BundleInfo& bundle, const Clock& clock)
    : limit_(limit)
    , endpoint_(std::move(endpoint))
    , purpose_(purpose)
    , bundle_(bundle)
    , clock_(clock) {}

// Nothing here clears the flag again, so later runs of the same object end as cancelled too.
void NativeDesktopCurlHTTP::cancel() noexcept {
    const std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool NativeDesktopCurlHTTP::isCancelled() noexcept {
    const std::lock_guard guard(lock_);
    return cancelled_;
}

NativeServerReply NativeDesktopCurlHTTP::run(const HTTPSRequest& request, std::stop_token stop) {
    validateNativePrivateRequest(request, limit_, endpoint_.port, endpoint_.password, purpose_, bundle_);
    // If stop was already requested, the callback runs at once in this constructor, and perform
    // then throws before curl is started. Its destructor ends the link, so the callback does not
    // outlive this call.
    const std::stop_callback cancelOnStop(stop, [this] { cancel(); });
    return perform(request);
}

std::string NativeDesktopCurlHTTP::configuration(const HTTPSRequest& request) const {
    // The parser depends on several of these: "include" puts the heads into the output, and
    // "http1.1" keeps the status line in the form that readBlock accepts. "globoff" makes curl
    // take brackets and braces in the URL literally, and "socks5-hostname" leaves resolving the
    // host name to the proxy.
    std::vector<std::string> lines = {
        "silent",
        "show-error",
        "globoff",
        "http1.1",
        "tlsv1.2",
        "include",
        "connect-timeout = 4",
        "max-time = 12",
        "max-redirs = 0",
        "proto = \"=https\"",
        "proto-redir = \"=https\"",
        "noproxy = \"\"",
        "socks5-basic",
        "socks5-hostname = \"127.0.0.1:" + std::to_string(endpoint_.port) + "\"",
    };
    if (caBundle) {
        lines.push_back("cacert = " + curlConfigQuote(caBundle->string()));
    }
    lines.push_back("url = " + curlConfigQuote(request.url));
    lines.push_back("request = " + curlConfigQuote(request.method.empty() ? "GET" : request.method));
    lines.push_back("proxy-user = " +
                    curlConfigQuote(std::string(nativePrivateUsername(purpose_)) + ":" + endpoint_.password));
    // In this raw string \n stays a backslash and a letter, which curl turns into a line break.
    // The two times come out in the order that parseCurlTiming expects.
    lines.push_back(R"(write-out = "\nQUENVAR-HTTP-TIME:%{time_starttransfer} %{time_total}\n")");
    std::vector<HTTPSHeaders::Field> fields = applyNativeVersionHeaders(request, bundle_).headers.fields();
    // Sorting by name makes the text independent of the order of differently named fields; the
    // stable sort keeps fields of the same name in their given order.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields) {
        lines.push_back("header = " + curlConfigQuote(name + ": " + value));
    }
    if (!request.body.empty() && unicode::isValidUtf8(request.body)) {
        // With data-raw a leading "@" is sent as it stands, whereas curl's plain data option would
        // read a file of that name.
        lines.push_back("data-raw = " + curlConfigQuote(request.body));
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    if (text.size() > maximumConfigurationBytes) {
        refuse();
    }
    return text;
}

NativeServerReply NativeDesktopCurlHTTP::perform(const HTTPSRequest& request) {
    if (isCancelled()) {
        throw NativeRoutingError(Code::cancelled);
    }
    std::string text = configuration(request);
    // Taken before curl is launched, so the time spent starting it counts as part of the exchange.
    const double started = nativeUptimeSeconds(clock_);
    std::shared_ptr<NativeDesktopCommand> command;
    try {
        command = NativeDesktopCommand::curl(std::move(text), limit_);
    } catch (const NativeDesktopRuntimeFailure&) {
        throw NativeRoutingError(Code::unavailable);
    }
    // The predicate lets the wait notice a cancellation while curl is still running.
    const NativeDesktopCommand::Result result = command->join([this] { return isCancelled(); }, joinSeconds);
    if (!result.joined) {
        throw NativeDesktopHTTPJoinFailure();
    }
    // Asked before the result is judged, so that a command which failed because of the
    // cancellation is reported as cancelled and not as unavailable.
    if (isCancelled()) {
        throw NativeRoutingError(Code::cancelled);
    }
    // Curl exits with 0 for HTTP error statuses as well, as no fail option is set, so those reach
    // parseOutput and get their own codes there.
    if (result.failed || result.status != 0) {
        throw NativeRoutingError(Code::unavailable);
    }
    return parseOutput(result.output, limit_, started);
}

// Takes the output apart from both ends: the timing line from the back, the heads from the front,
// and the body is what remains between them.
NativeServerReply NativeDesktopCurlHTTP::parseOutput(std::string_view output, std::int64_t limit, double started) {
    // The lower bound is tested first, which keeps a negative limit from becoming a huge size in
    // the cast.
    if (limit < 1 || limit > maximumLimit || output.size() > static_cast<std::size_t>(limit) + headRoom) {
        refuse();
    }
    // The last marker is the one curl wrote, so the same text inside a body stays part of the
    // body. The marker's own line break is cut off with it and does not count towards
    // Content-Length.
    const auto marker = output.rfind(trailerMarker);
    if (marker == std::string_view::npos) {
        refuse();
    }
    const std::string_view trailer = output.substr(marker + trailerMarker.size());
    const std::string_view part = output.substr(0, marker);
    if (!unicode::isValidUtf8(trailer) || !trailer.ends_with('\n') || trailer.size() > maximumTrailerBytes) {
        refuse();
    }
    NativeServerReply reply;
    reply.responseSeconds = parseCurlTiming(trailer);
    reply.started = started;

    std::size_t offset = 0;
    int interim = 0;
    Block final;
    std::string_view body;
    for (;;) {
        const auto separator = part.find("\r\n\r\n", offset);
        // The offset is measured from the start of the output, so interim heads and the final one
        // share the 32,768 bytes.
        if (separator == std::string_view::npos || separator + 4 > maximumHeadBytes) {
            refuse();
        }
        Block block = readBlock(part.substr(offset, separator - offset));
        offset = separator + 4;
        if (block.status < 200) {
            // Up to four interim answers, 100 or 103, may come before the final one; a fifth, or
            // another code such as 101, is refused.
            if ((block.status != 100 && block.status != 103) || ++interim > maximumInterimBlocks) {
                refuse();
            }
            continue;
        }
        final = std::move(block);
        body = part.substr(offset);
        break;
    }

    // Must run before the calls of single below, which would silently take the first of several
    // values.
    for (const std::string_view name : singleHeaders) {
        const auto found = final.fields.find(std::string(name));
        if (found != final.fields.end() && found->second.size() > 1) {
            refuse();
        }
    }
    // Judged before the status, content type and length, so an error reply without a JSON body
    // still gives its specific code instead of a format error.
    if (const auto code =
            nativeResponseError(final.status, single(final, "x-quenvar-access"),
                                single(final, "x-quenvar-bypass-state"), single(final, "x-quenvar-error"))) {
        throw NativeRoutingError(*code);
    }
    if (final.status != 200 || body.size() > static_cast<std::size_t>(limit)) {
        refuse();
    }
    const auto contentType = single(final, "content-type");
    if (!contentType || !isJSONContentType(*contentType)) {
        refuse();
    }
    if (const auto encoding = single(final, "content-encoding"); encoding && *encoding != "identity") {
        refuse();
    }
    const auto transferEncoding = single(final, "transfer-encoding");
    if (const auto length = single(final, "content-length")) {
        // Nine digits reach at most 999,999,999, so the sum below cannot overflow, and the largest
        // permitted limit has only eight. A length beside a transfer encoding is refused because
        // the two would describe the body's end in different ways.
        if (length->empty() || length->size() > 9 || containsNonDecimalDigit(*length) || transferEncoding) {
            refuse();
        }
        std::size_t count = 0;
        for (const char digit : *length) {
            count = count * 10 + static_cast<std::size_t>(digit - '0');
        }
        // A body cut short or running on past its stated length is caught here; "120" is read as
        // 1, 12, 120 and needs exactly 120 bytes.
        if (count != body.size() || count > static_cast<std::size_t>(limit)) {
            refuse();
        }
    } else if (transferEncoding && asciiLowercased(*transferEncoding) != "chunked") {
        // Curl has already removed the chunk framing, so the body is plain here. A reply with
        // neither header is accepted with the body as received.
        refuse();
    }
    reply.serverSeconds = nativeServerSeconds(single(final, "date"), single(final, "age"));
    reply.bypassMaintenance = nativeBypassMaintenance(single(final, "x-quenvar-bypass-state"));
    // Copied because body is only a view into the command's output, which ends with perform.
    reply.data = std::string(body);
    return reply;
}

} // namespace quenvar
