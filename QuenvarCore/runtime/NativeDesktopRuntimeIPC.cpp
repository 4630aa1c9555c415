/*
 * Builds and checks the messages of the runtime conversation: a four-byte length, then a JSON
 * envelope that carries the payload in Base64. Outgoing messages are checked, wrapped in the
 * envelope and framed; for incoming ones the caller first turns the header into a length, reads
 * that many bytes and passes the body to the matching parser. Requests go through the same payload
 * check when built and when parsed, so both ends apply the same rules. Nothing is kept between
 * calls; order and ownership across messages are the callers' concern.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/JSONStringWriter.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"

#include <algorithm>

namespace quenvar {
namespace {

using Command = NativeDesktopRuntimeCommand;
using runtimeDocument::base64Field;
using runtimeDocument::integerField;
using runtimeDocument::readObject;
using runtimeDocument::requireKeys;
using runtimeDocument::stringField;

// 32 bytes are 256 bits, and at 6 bits a character they need 43 characters without padding.
constexpr std::size_t actionNonceLength = 43;
constexpr std::size_t actionNonceBytes = 32;
constexpr std::size_t startEnvelopeLimit = 4096;
constexpr std::size_t deviceInfoValueLimit = 256;
constexpr std::uint64_t largestStatus = 255;
constexpr std::uint64_t largestCloseCoreMilliseconds = 3000;

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

// The token of a subscription link, and the installation's 32 lower-case hexadecimal digits.
void requireCredentials(const StrictObject& object) {
    if (!NativeControlIngress::isSubscriptionTokenText(stringField(object, "subscriptionToken")) ||
        !InstallationIdentity::isValid(stringField(object, "installationID"))) {
        refuse();
    }
}

// 43 characters of the URL-safe alphabet without padding: 32 bytes, in the one canonical spelling.
void requireActionNonce(const StrictObject& object) {
    const std::string& nonce = stringField(object, "actionNonce");
    const std::optional<std::string> bytes = decodeCanonicalBase64URLUnpadded(nonce);
    if (nonce.size() != actionNonceLength || !bytes || bytes->size() != actionNonceBytes) {
        refuse();
    }
}

// Each of the four keys may be absent, but an unknown one is refused. The length limit counts
// bytes, not characters.
void requireDeviceInfo(const StrictValue& value) {
    if (value.kind() != StrictValueKind::object) {
        refuse();
    }
    static constexpr std::string_view allowed[] = {"platform", "osVersion", "deviceModel", "appVersion"};
    for (const StrictMember& entry : value.asObject().members()) {
        if (std::find(std::begin(allowed), std::end(allowed), entry.key) == std::end(allowed) ||
            entry.value.kind() != StrictValueKind::string) {
            refuse();
        }
        const std::string& text = entry.value.asString();
        // NUL is looked for again here because the check on the whole payload sees raw bytes only,
        // while a JSON escape becomes a NUL once the string is decoded.
        if (text.empty() || text.size() > deviceInfoValueLimit || text.find('\0') != std::string::npos) {
            refuse();
        }
    }
}

// The word in "op" selects which other members belong to the message, so it is read before the
// keys are checked. Only deviceInfo is optional, and it is examined only when present.
void requireControl(const StrictObject& object) {
    const std::string& op = stringField(object, "op");
    if (op == "bootstrap") {
        requireKeys(object, {"op"});
    } else if (op == "importChallenge") {
        requireKeys(object, {"op", "subscriptionToken", "installationID"});
        requireCredentials(object);
    } else if (op == "importCommit") {
        requireKeys(object, {"op", "subscriptionToken", "installationID", "actionNonce"}, {"deviceInfo"});
        requireCredentials(object);
        requireActionNonce(object);
        if (const StrictValue* deviceInfo = object.find("deviceInfo")) {
            requireDeviceInfo(*deviceInfo);
        }
    } else {
        refuse();
    }
}

void requireStart(const StrictObject& object) {
    requireKeys(object, {"envelope", "subscriptionToken", "installationID"});
    requireCredentials(object);
    // The decoded envelope is dropped: this checks its form and refuses one that decodes to
    // nothing.
    if (base64Field(object, "envelope", startEnvelopeLimit).empty()) {
        refuse();
    }
}

// The canonical decimal of 1..3000: no sign, no leading zero, no white space.
void requireCloseCore(std::string_view text) {
    if (text.empty() || text.size() > 4 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), isAsciiDigit)) {
        refuse();
    }
    // At most four digits get here, so the sum cannot exceed 9999 or overflow. "250" runs through
    // 2, 25 and 250; "3000" passes and "3001" is refused. Zero has already gone with the leading
    // zeros.
    std::uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > largestCloseCoreMilliseconds) {
        refuse();
    }
}

// Only the upper-case spelling passes, which lets owners be compared as plain strings elsewhere.
void requireCanonicalOwner(std::string_view owner) {
    if (!isCanonicalUUID(owner, UUIDLetters::upperCase)) {
        refuse();
    }
}

// Most significant byte first: a length of 300 becomes 0, 0, 1, 44. frameLength() reads the same
// order.
void appendHeader(std::string& out, std::size_t length) {
    out += static_cast<char>((length >> 24) & 0xFF);
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
}

// The envelope's members in sorted-key order; status only in a response.
std::string envelope(std::string_view owner, std::uint64_t sequence, Command command, std::string_view payload,
                     std::optional<std::uint64_t> status) {
    std::string out = "{\"api\":";
    out += std::to_string(NativeDesktopRuntimeIPC::apiVersion);
    out += ",\"operation\":";
    appendJSONString(out, rawValue(command));
    out += ",\"owner\":";
    appendJSONString(out, owner);
    out += ",\"payload\":";
    // Base64 lets a payload that is itself JSON travel as a plain string without nested escapes.
    // Three bytes become four characters, so 250 bytes take 336.
    appendJSONString(out, encodeBase64(payload));
    out += ",\"sequence\":";
    out += std::to_string(sequence);
    if (status) {
        out += ",\"status\":";
        out += std::to_string(*status);
    }
    out += '}';
    return out;
}

} // namespace

std::string NativeDesktopRuntimeIPC::frame(std::string_view body) {
    // An empty body is refused because the reading side does not accept a length of 0 either.
    if (body.empty() || body.size() > maxFrameLength) {
        refuse();
    }
    std::string out;
    out.reserve(4 + body.size());
    appendHeader(out, body.size());
    out += body;
    return out;
}

std::size_t NativeDesktopRuntimeIPC::frameLength(std::string_view header, std::size_t max) {
    // The caller's limit must itself lie between 1 and the general frame limit, so a wrong limit
    // fails instead of letting a larger frame in.
    if (header.size() != 4 || max < 1 || max > maxFrameLength) {
        refuse();
    }
    std::size_t length = 0;
    for (const char c : header) {
        // The cast keeps a byte of 128 or more from being sign-extended where char is signed. The
        // bytes 0, 0, 1, 44 give 1 × 256 + 44 = 300.
        length = (length << 8) | static_cast<unsigned char>(c);
    }
    if (length < 1 || length > max) {
        refuse();
    }
    return length;
}

std::string NativeDesktopRuntimeIPC::request(std::string_view owner, std::uint64_t sequence, Command command,
                                             std::string_view payload) {
    if (sequence == 0) {
        refuse();
    }
    requireCanonicalOwner(owner);
    // Checked before sending, since a request the runtime refuses would close its dispatcher for
    // good.
    validatePayload(payload, command);
    return frame(envelope(owner, sequence, command, payload, std::nullopt));
}

std::string NativeDesktopRuntimeIPC::response(std::string_view owner, std::uint64_t sequence, Command command,
                                              std::uint64_t status, std::string_view payload) {
    // The limit applies to the payload before encoding. A non-zero status must come without a
    // payload, the same rule parseResponse() enforces.
    if (sequence == 0 || status > largestStatus || payload.size() > responseLimit(command) ||
        (status != 0 && !payload.empty())) {
        refuse();
    }
    requireCanonicalOwner(owner);
    return frame(envelope(owner, sequence, command, payload, status));
}

NativeDesktopRuntimeIPC::Request NativeDesktopRuntimeIPC::parseRequest(std::string_view body) {
    const StrictObject object = readObject(body);
    requireKeys(object, {"api", "owner", "sequence", "operation", "payload"});
    if (integerField(object, "api") != static_cast<std::uint64_t>(apiVersion)) {
        refuse();
    }
    Request request;
    request.owner = stringField(object, "owner");
    requireCanonicalOwner(request.owner);
    const std::optional<Command> command = nativeDesktopRuntimeCommandFromRawValue(stringField(object, "operation"));
    if (!command) {
        refuse();
    }
    request.command = *command;
    // Only 0 is refused here; whether the number follows the previous one is tested by the
    // dispatcher, which knows the conversation.
    request.sequence = integerField(object, "sequence");
    if (request.sequence == 0) {
        refuse();
    }
    // The operation has to be known by now, because the size limit depends on it.
    request.payload = base64Field(object, "payload", requestLimit(request.command));
    validatePayload(request.payload, request.command);
    return request;
}

std::string NativeDesktopRuntimeIPC::parseResponse(std::string_view body, std::string_view owner,
                                                   std::uint64_t sequence, Command command) {
    const StrictObject object = readObject(body);
    requireKeys(object, {"api", "owner", "sequence", "operation", "status", "payload"});
    // The answer must repeat the owner, number and operation that were asked for, so a reply to
    // request 4 is refused while 5 is waiting.
    if (integerField(object, "api") != static_cast<std::uint64_t>(apiVersion) ||
        stringField(object, "owner") != owner || integerField(object, "sequence") != sequence ||
        stringField(object, "operation") != rawValue(command)) {
        refuse();
    }
    const std::uint64_t status = integerField(object, "status");
    if (status > largestStatus) {
        refuse();
    }
    std::string payload = base64Field(object, "payload", responseLimit(command));
    // A non-zero status with a payload is a malformed message, while one without is a well-formed
    // report of failure. Status 30 with an empty payload therefore becomes unavailable, not
    // format.
    if (status != 0) {
        if (!payload.empty()) {
            refuse();
        }
        throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
    }
    return payload;
}

void NativeDesktopRuntimeIPC::validatePayload(std::string_view payload, Command command) {
    // Comes first, so the UTF-8 check and the JSON reader work on bounded input only.
    if (payload.size() > requestLimit(command)) {
        refuse();
    }
    switch (command) {
    case Command::openBootstrap:
    case Command::running:
    case Command::witness:
        if (!payload.empty()) {
            refuse();
        }
        return;
    case Command::capture:
    case Command::control:
    case Command::start:
    case Command::runCore:
    case Command::closeCore:
        break;
    }
    if (!unicode::isValidUtf8(payload) || payload.find('\0') != std::string_view::npos) {
        refuse();
    }
    // This payload is a bare number, not a JSON object, so it must leave before the object is
    // read.
    if (command == Command::closeCore) {
        requireCloseCore(payload);
        return;
    }
    // For runCore this is the last check: the payload has to be readable as an object, and its
    // members are not examined here.
    const StrictObject object = readObject(payload);
    if (command == Command::capture) {
        // The decoded identity is dropped; the call serves only as a check.
        NativeDesktopPhysicalIdentity::decode(payload);
    } else if (command == Command::start) {
        requireStart(object);
    } else if (command == Command::control) {
        requireControl(object);
    }
}

// The numbers are joined without padding, so 1, 2 and 3 give "1.2.3".
std::string NativeDesktopRuntimeIPC::versionText(int major, int minor, int patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

} // namespace quenvar
