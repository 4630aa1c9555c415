/*
 * Encodes and decodes the JSON records exchanged with the helper, one object to a line. Encoding
 * appends members by hand in a fixed order. Decoding runs the strict reader and then picks out the
 * known members by name, ignoring unknown ones. Whatever the reader refuses becomes a
 * HelperRecordError, which tells only a missing member from bad format.
 */
#include "QuenvarCore/helperipc/HelperRecords.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/JSONStringWriter.h"
#include "QuenvarCore/format/StrictJSON.h"

namespace quenvar {
namespace {

using Code = HelperRecordError::Code;

// A request may fill the whole size limit with one base64 string; a reply is read the same way.
const StrictJSONOptions& recordOptions() {
    // Built once, on first use. Both limits become 16777216 bytes; with the default of 1000000 for
    // one string, a large base64 member would be refused. Depth, entry counts and exact key
    // comparison keep their defaults.
    static const StrictJSONOptions options = [] {
        StrictJSONOptions o;
        o.limits.maxBytes = maxHelperRequestBytes + 1;
        o.limits.maxStringBytes = maxHelperRequestBytes + 1;
        return o;
    }();
    return options;
}

StrictObject readObject(std::string_view json) {
    StrictValue value;
    try {
        value = readStrictJSON(json, recordOptions());
    } catch (const StrictJSONError&) {
        throw HelperRecordError(Code::format);
    }
    if (value.kind() != StrictValueKind::object) {
        throw HelperRecordError(Code::format);
    }
    // Returns a copy, since the object belongs to the local value.
    return value.asObject();
}

// A null member counts as missing, not as badly formed. The reference points into `object`, which
// must outlive it.
const StrictValue& required(const StrictObject& object, std::string_view key, StrictValueKind kind) {
    const StrictValue* value = object.find(key);
    if (value == nullptr || value->isNull()) {
        throw HelperRecordError(Code::missing);
    }
    if (value->kind() != kind) {
        throw HelperRecordError(Code::format);
    }
    return *value;
}

std::string requiredString(const StrictObject& object, std::string_view key) {
    return required(object, key, StrictValueKind::string).asString();
}

bool requiredBoolean(const StrictObject& object, std::string_view key) {
    return required(object, key, StrictValueKind::boolean).asBoolean();
}

// Absent and null both give none, but a value of another type is still an error.
std::optional<std::string> optionalString(const StrictObject& object, std::string_view key) {
    const StrictValue* value = object.find(key);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (value->kind() != StrictValueKind::string) {
        throw HelperRecordError(Code::format);
    }
    return value->asString();
}

// Texts are kept as bytes in C++; the wire carries UTF-8 only.
void appendString(std::string& out, std::string_view text) {
    // Invalid bytes are repaired rather than refused, so such a text does not come back from
    // decode() byte for byte.
    if (unicode::isValidUtf8(text)) {
        appendJSONString(out, text);
    } else {
        appendJSONString(out, unicode::repairedUtf8(text));
    }
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
    // The last character tells whether this is the first member: after "{" no comma is written,
    // after {"ok":true one is. `out` must therefore already hold the opening brace.
    out += out.back() == '{' ? "" : ",";
    appendString(out, key);
    out += ':';
    appendString(out, value);
}

// A string literal passed as the value would choose this overload, because a pointer converts to
// bool ahead of string_view. Pass texts as std::string or string_view.
void appendMember(std::string& out, std::string_view key, bool value) {
    out += out.back() == '{' ? "" : ",";
    appendString(out, key);
    out += ':';
    out += value ? "true" : "false";
}

} // namespace

HelperRecordError::HelperRecordError(Code code)
    : Error(std::string(description(code)))
    , code_(code) {}

std::string_view HelperRecordError::description(Code code) noexcept {
    switch (code) {
    case Code::missing:
        return "The data couldn\u2019t be read because it is missing.";
    // Leaves the switch for the shared return below, so a value outside the enumeration gets the
    // format text too.
    case Code::format:
        break;
    }
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

std::string HelperRequest::encodedLine() const {
    std::string out = "{";
    appendMember(out, "command", command);
    // Left out when there is none, never written as null. An empty string is still written and
    // stays distinct from none.
    if (configBase64) {
        appendMember(out, "configBase64", *configBase64);
    }
    out += "}\n";
    return out;
}

// The line feed from encodedLine() may stay on the input, as the reader allows surrounding white
// space. The command is not compared with the known names here, nor is the base64 text decoded.
HelperRequest HelperRequest::decode(std::string_view json) {
    const StrictObject object = readObject(json);
    HelperRequest request;
    request.command = requiredString(object, "command");
    request.configBase64 = optionalString(object, "configBase64");
    return request;
}

// Sets only the message and the running state; the other members keep the defaults of a new
// response.
HelperResponse HelperResponse::failure(std::string message, bool running) {
    HelperResponse response;
    response.message = std::move(message);
    response.running = running;
    return response;
}

std::string HelperResponse::encodedLine() const {
    std::string out = "{";
    appendMember(out, "ok", ok);
    appendMember(out, "message", message);
    appendMember(out, "running", running);
    appendMember(out, "version", version);
    if (controlBase64) {
        appendMember(out, "controlBase64", *controlBase64);
    }
    out += "}\n";
    return out;
}

HelperResponse HelperResponse::decode(std::string_view json) {
    const StrictObject object = readObject(json);
    HelperResponse response;
    // Members are read in this order, and the first problem decides the error: with "ok" absent
    // and "message" a number, the result is missing, not format.
    response.ok = requiredBoolean(object, "ok");
    response.message = requiredString(object, "message");
    response.running = requiredBoolean(object, "running");
    // Any string is accepted as the version; comparing it is left to the caller.
    response.version = requiredString(object, "version");
    response.controlBase64 = optionalString(object, "controlBase64");
    return response;
}

} // namespace quenvar
