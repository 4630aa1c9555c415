#pragma once

#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// The messages between the helper and the protected runtime: one length-framed JSON request on the runtime's
// standard input, answered by one length-framed JSON response on its standard output.
//
// A frame is a 4-byte length N, most significant byte first, and N bytes of body (one JSON envelope in UTF-8). The
// request envelope is {api, operation, owner, payload, sequence}, the response adds status; both are written with
// sorted keys, no spaces and "/" as "\/". The owner is the runtime child's UUID in its canonical upper-case form, the
// sequence counts the child's requests from 1, the payload is standard base64 ("" for none).
//
// Every rule throws NativeDesktopRuntimeFailure format; nothing is repaired, trimmed or defaulted. The strict scan's
// ClientFailure and the strict reader's StrictJSONError pass through unchanged.
class NativeDesktopRuntimeIPC {
public:
    NativeDesktopRuntimeIPC() = delete;

    static constexpr std::size_t maxFrameLength = 10'000'000;
    static constexpr int apiVersion = 1;

    struct Request {
        std::string owner;
        std::uint64_t sequence = 0;
        NativeDesktopRuntimeCommand command = NativeDesktopRuntimeCommand::capture;
        std::string payload;

        friend bool operator==(const Request&, const Request&) = default;
    };

    // The header and the body; the body must be 1..10,000,000 bytes.
    static std::string frame(std::string_view body);
    // The length a header announces: exactly 4 bytes, and a length of 1..max, where max itself is 1..10,000,000.
    static std::size_t frameLength(std::string_view header, std::size_t max);

    // The whole request frame. Refuses a sequence of 0, an owner that is not a canonical upper-case UUID, and a
    // payload that breaks the command's payload rules (validatePayload).
    static std::string request(std::string_view owner, std::uint64_t sequence, NativeDesktopRuntimeCommand command,
                               std::string_view payload);
    // The whole response frame. Refuses a sequence of 0, a status above 255, a payload over the command's response
    // limit, a payload beside a non-zero status, and an owner that is not a canonical upper-case UUID.
    static std::string response(std::string_view owner, std::uint64_t sequence, NativeDesktopRuntimeCommand command,
                                std::uint64_t status, std::string_view payload);

    // A request body as the runtime reads it, its payload checked by validatePayload.
    static Request parseRequest(std::string_view body);
    // The payload of a successful response to the request (owner, sequence, command). A non-zero status fails with
    // unavailable when the payload is empty, with format when it is not.
    static std::string parseResponse(std::string_view body, std::string_view owner, std::uint64_t sequence,
                                     NativeDesktopRuntimeCommand command);

    // The command's payload rules: the request limit; empty for openBootstrap, running and witness; otherwise UTF-8
    // without NUL; closeCore the canonical decimal of 1..3000; capture the physical-interface identity; runCore any
    // object; start {envelope, installationID, subscriptionToken}; control by its op: {op:"bootstrap"},
    // "importChallenge" with the credentials, "importCommit" with the credentials, actionNonce and an optional
    // deviceInfo.
    static void validatePayload(std::string_view payload, NativeDesktopRuntimeCommand command);

    // "major.minor.patch" in decimal.
    static std::string versionText(int major, int minor, int patch);
};

} // namespace quenvar
