#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

class HelperSocketClient;

// The largest configuration protected-configure carries.
inline constexpr std::size_t helperProtectedConfigurationLimit = 4'194'304;
// The decoded control reply of protected-configure: at most this many bytes of {port, password}.
inline constexpr std::size_t helperProtectedControlLimit = 256;
inline constexpr std::int64_t helperProtectedHealthPort = 10890;
inline constexpr std::size_t helperProtectedHealthPasswordLength = 72;

// The local health proxy a protected configure answers with. The password is a secret of the running session:
// kept in memory by the caller, never logged.
struct HelperProtectedEndpoint {
    std::int64_t port = 0;
    std::string password;
};

// The protected-session commands, each one logged request through helperRequest without a permit. `attempt` is the
// attempt's canonical upper-case UUID text. A reply the command does not admit throws NativeRoutingError; the
// client's own errors (socket, time-out, decoding, ok false) pass through unchanged.

// protected-begin {attempt, physical: base64 of the identity's JSON form, intent}; unavailable when running.
void helperProtectedBegin(const HelperSocketClient& client, std::string_view attempt,
                          const NativeDesktopPhysicalIdentity& physical, NativeDesktopProtectedSession::Intent intent);

// protected-operation {attempt, operation, payload: base64}; only control, start and openBootstrap (anything else
// is unavailable before sending). The payload is first checked as the runtime request it becomes (owner the
// attempt, sequence 1); that failure passes through. The reply must not be running and must carry a canonical
// standard base64 controlBase64 of at most the command's response limit (4096, 16 or 128 bytes), else
// unavailable. Answers the decoded bytes.
std::string helperProtectedOperation(const HelperSocketClient& client, std::string_view attempt,
                                     NativeDesktopRuntimeCommand operation, std::string_view payload);

// protected-end {attempt}; unavailable when the reply is running.
void helperProtectedEnd(const HelperSocketClient& client, std::string_view attempt);

// protected-configure {attempt, configuration: base64}. A configuration over 4,194,304 bytes is unavailable before
// anything else; then the configuration check's error passes through. The reply must not be running and must carry
// canonical base64 of at most 256 bytes holding exactly {port: 10890, password: 72 bytes of 0-9, A-Z and "-"}; any
// other is format (the strict reader's and the integer reader's own errors pass through).
HelperProtectedEndpoint helperProtectedConfigure(const HelperSocketClient& client, std::string_view attempt,
                                                 std::string_view configuration);

// protected-confirm {attempt}; the reply must be running, else unavailable. Answers the reply.
HelperResponse helperProtectedConfirm(const HelperSocketClient& client, std::string_view attempt);

} // namespace quenvar
