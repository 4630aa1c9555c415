// Reads the input as a helper request, as a helper reply and as a bounded base64 payload.
//
// A record that decodes must encode to a line that nlohmann reads as an object with the same fields and that
// decodes to the same record again; a refusal must be a HelperRecordError. The payload rule either returns at most
// `limit` bytes whose canonical base64 is the input, or refuses with NativeDesktopRuntimeFailure format. The limit
// is taken from the first two bytes so that the length rule is reached too.

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "helper/BoundedBase64.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using quenvar::HelperRecordError;
using quenvar::HelperRequest;
using quenvar::HelperResponse;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::optional<std::string> member(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) {
        return std::nullopt;
    }
    return object.at(key).get<std::string>();
}

void checkRequest(std::string_view bytes) {
    HelperRequest request;
    try {
        request = HelperRequest::decode(bytes);
    } catch (const HelperRecordError&) {
        return;
    }
    const std::string line = request.encodedLine();
    const nlohmann::json written = nlohmann::json::parse(line);
    if (written.at("command").get<std::string>() != request.command ||
        member(written, "configBase64") != request.configBase64 ||
        written.size() != 1 + request.configBase64.has_value()) {
        fail("request line differs from its record");
    }
    if (HelperRequest::decode(line) != request) {
        fail("request does not survive a round trip");
    }
}

void checkResponse(std::string_view bytes) {
    HelperResponse response;
    try {
        response = HelperResponse::decode(bytes);
    } catch (const HelperRecordError&) {
        return;
    }
    const std::string line = response.encodedLine();
    const nlohmann::json written = nlohmann::json::parse(line);
    if (written.at("ok").get<bool>() != response.ok || written.at("message").get<std::string>() != response.message ||
        written.at("running").get<bool>() != response.running ||
        written.at("version").get<std::string>() != response.version ||
        member(written, "controlBase64") != response.controlBase64) {
        fail("reply line differs from its record");
    }
    if (HelperResponse::decode(line) != response) {
        fail("reply does not survive a round trip");
    }
}

void checkPayload(std::string_view bytes) {
    if (bytes.size() < 2) {
        return;
    }
    const std::size_t limit = static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]);
    const std::string text(bytes.substr(2));
    try {
        const std::string decoded = quenvar::decodeBoundedBase64(text, limit);
        if (decoded.empty() || decoded.size() > limit || quenvar::encodeBase64(decoded) != text) {
            fail("payload rule passed a payload it should refuse");
        }
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        if (failure.code() != quenvar::NativeDesktopRuntimeFailureCode::format) {
            fail("payload rule refused with another case");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkRequest(bytes);
    checkResponse(bytes);
    checkPayload(bytes);
    return 0;
}
