/*
 * Turns each protected-session command into a JSON request, sends it through the client and checks
 * the reply before handing anything back. Binary fields travel as base64 in both directions, and
 * replies that carry data pass through canonicalControl. The running flag is part of each check:
 * confirm requires it to be true, the other commands require it to be false.
 */
#include "QuenvarVPN/protected/HelperProtectedCommands.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// The bytes of a control reply only in its one canonical spelling (no missing padding, line breaks or stray low
// bits) and within `limit`; none otherwise.
std::optional<std::string> canonicalControl(const std::optional<std::string>& text, std::size_t limit) {
    // Failure is an empty result rather than an exception, so each caller picks its own error:
    // unavailable for an operation, format for configure.
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::string> bytes = decodeBase64(*text);
    // Encoding again exposes spellings a decoder might tolerate. "TWE=" gives "Ma" and encodes
    // back to itself, while "TWF=" carries a stray low bit, so even if it decodes to "Ma" the
    // texts differ and it is refused.
    if (!bytes || bytes->size() > limit || encodeBase64(*bytes) != *text) {
        return std::nullopt;
    }
    return bytes;
}

std::string attemptPayload(std::string_view attempt) {
    return nlohmann::json{{"attempt", std::string(attempt)}}.dump();
}

} // namespace

void helperProtectedBegin(const HelperSocketClient& client, std::string_view attempt,
                          const NativeDesktopPhysicalIdentity& physical, NativeDesktopProtectedSession::Intent intent) {
    const std::string payload =
        nlohmann::json{
            {"attempt", std::string(attempt)},
            {"physical", encodeBase64(physical.encoded())},
            {"intent", std::string(rawValue(intent))},
        }
            .dump();
    if (client.helperRequest(HelperCommand::protectedBegin, payload).running) {
        throw NativeRoutingError(Code::unavailable);
    }
}

std::string helperProtectedOperation(const HelperSocketClient& client, std::string_view attempt,
                                     NativeDesktopRuntimeCommand operation, std::string_view payload) {
    if (operation != NativeDesktopRuntimeCommand::control && operation != NativeDesktopRuntimeCommand::start &&
        operation != NativeDesktopRuntimeCommand::openBootstrap) {
        throw NativeRoutingError(Code::unavailable);
    }
    // Refused here rather than by the helper, with the runtime's own rules, before anything goes out.
    (void)NativeDesktopRuntimeIPC::request(attempt, 1, operation, payload);
    // The payload may hold any bytes, and dump() throws on strings that are not valid UTF-8, so it
    // goes in as base64.
    const std::string request =
        nlohmann::json{
            {"attempt", std::string(attempt)},
            {"operation", std::string(rawValue(operation))},
            {"payload", encodeBase64(payload)},
        }
            .dump();
    const HelperResponse response = client.helperRequest(HelperCommand::protectedOperation, request);
    if (response.running) {
        throw NativeRoutingError(Code::unavailable);
    }
    // The limit counts decoded bytes, not characters: under a limit of 16, a text of 24 characters
    // passes with 16 bytes and fails with 17.
    std::optional<std::string> bytes = canonicalControl(response.controlBase64, responseLimit(operation));
    if (!bytes) {
        throw NativeRoutingError(Code::unavailable);
    }
    return std::move(*bytes);
}

// Returning normally means the helper accepted the end. NativeDesktopImportAttempt relies on the
// exception to know that it has to send the command again.
void helperProtectedEnd(const HelperSocketClient& client, std::string_view attempt) {
    if (client.helperRequest(HelperCommand::protectedEnd, attemptPayload(attempt)).running) {
        throw NativeRoutingError(Code::unavailable);
    }
}

HelperProtectedEndpoint helperProtectedConfigure(const HelperSocketClient& client, std::string_view attempt,
                                                 std::string_view configuration) {
    // The limit applies to the raw configuration. Base64 adds a third, so the full 4,194,304 bytes
    // become 5,592,408 characters in the request.
    if (configuration.size() > helperProtectedConfigurationLimit) {
        throw NativeRoutingError(Code::unavailable);
    }
    validateHelperConfiguration(configuration);
    const std::string request =
        nlohmann::json{
            {"attempt", std::string(attempt)},
            {"configuration", encodeBase64(configuration)},
        }
            .dump();
    const HelperResponse response = client.helperRequest(HelperCommand::protectedConfigure, request);
    // A running reply is treated like one without bytes, so both end in the same format error,
    // unlike the unavailable that the other commands throw.
    const std::optional<std::string> bytes =
        response.running ? std::nullopt : canonicalControl(response.controlBase64, helperProtectedControlLimit);
    if (!bytes) {
        throw NativeRoutingError(Code::format);
    }
    // A compact reply with the expected port and password takes 100 bytes, well within the limit
    // of 256.
    const StrictObject object = nativeJSONObject(*bytes, helperProtectedControlLimit);
    const StrictValue* port = object.find("port");
    const StrictValue* password = object.find("password");
    // With both names found, a size of two rules out additional members.
    if (object.size() != 2 || port == nullptr || password == nullptr) {
        throw NativeRoutingError(Code::format);
    }
    // The kind is tested before asString reads the password below. nativeUnixSeconds serves here
    // only as the integer reader for the port.
    if (nativeUnixSeconds(port) != helperProtectedHealthPort || password->kind() != StrictValueKind::string) {
        throw NativeRoutingError(Code::format);
    }
    const std::string& text = password->asString();
    if (text.size() != helperProtectedHealthPasswordLength || containsNonPasswordByte(text)) {
        throw NativeRoutingError(Code::format);
    }
    return HelperProtectedEndpoint{helperProtectedHealthPort, text};
}

HelperResponse helperProtectedConfirm(const HelperSocketClient& client, std::string_view attempt) {
    // This is the one command whose success is a running session, so the check is the reverse of
    // the others.
    HelperResponse response = client.helperRequest(HelperCommand::protectedConfirm, attemptPayload(attempt));
    if (!response.running) {
        throw NativeRoutingError(Code::unavailable);
    }
    return response;
}

} // namespace quenvar
