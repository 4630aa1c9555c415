#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarVPN/model/NativeOperationPermit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quenvar {

// The helper version this application needs; callers compare it with the `version` of a status reply.
inline constexpr std::string_view requiredHelperVersion = helperVersion;

// Reading a reply stops once this many bytes or more have arrived (checked before each read).
inline constexpr std::size_t helperReplyLimit = 65'536;
inline constexpr std::size_t helperReadBuffer = 4096;

// Connecting to the helper's socket failed. code() is the errno of the connect; 2 (ENOENT) means no socket: the
// helper is not installed. The description names the code and the system's text for it:
// "Системный компонент недоступен (socket errno=2: No such file or directory). Он может быть не установлен или не
// запущен."
class HelperSocketConnectionFailure : public Error {
public:
    explicit HelperSocketConnectionFailure(std::int32_t code);

    std::int32_t code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

// The send and receive time-out of one command: 150 s for "start" and "protected-configure", 55 s for
// "protected-operation", 8 s for "health", 30 s for anything else. Names compare exactly.
std::chrono::seconds helperCommandTimeout(std::string_view command) noexcept;

// The commands that change the helper's state and go through the mutation lane: start, stop, forget,
// protected-begin, protected-operation, protected-end, protected-configure and protected-confirm. Exact comparison:
// everything else (status, health, logs, protected-bootstrap, unknown names) is sent without the lane.
bool isMutatingHelperCommand(std::string_view command) noexcept;

// True at the first byte that is not 0-9, A-Z or "-"; false for the empty text. The control password of a protected
// configure reply is 72 bytes for which this is false.
bool containsNonPasswordByte(std::string_view text) noexcept;

// Sends every byte on a connected socket: an interrupted send is resumed at the same offset; a failing send or one
// that sends nothing throws ClientError "Ошибка отправки команды системному компоненту.". A peer that has gone
// fails the send (MSG_NOSIGNAL) instead of raising SIGPIPE. Nothing to send succeeds at once.
void helperWriteAll(int socket, std::string_view bytes);

// Connects the socket to the helper's socket path (cut to the 107 bytes sun_path holds) and sends the request with
// helperWriteAll. A failed connect logs "socket.connect-failed; errno=N" and throws HelperSocketConnectionFailure.
void helperConnect(int socket, const std::filesystem::path& socketPath, std::string_view request);

// The application's client of the helper socket: one request per connection, a new socket each time, closed
// before returning on every path. It keeps nothing between requests; the calls block and may run on many threads
// at once, never on the main thread.
class HelperSocketClient {
public:
    explicit HelperSocketClient(std::filesystem::path socketPath = SystemPaths::standard().helperSocket,
                                const Clock& clock = Clock::system());

    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }

    // One request and its reply. The payload travels as standard base64 in "configBase64". A mutating command is
    // connected and sent under the mutation lane, and not at all when `permit` is cancelled by the time the lane is
    // taken (NativeRoutingError cancelled); the permit of any other command is ignored. Throws ClientError for a
    // socket, send or read failure and for a refusal (ok false: the helper's message), HelperSocketConnectionFailure,
    // or HelperRecordError for a reply that does not decode (empty, or cut at the size limit). `timeout` replaces
    // the command's own send and receive time-out.
    HelperResponse helperExchange(std::string_view command, std::optional<std::string_view> payload = std::nullopt,
                                  const NativeOperationPermit* permit = nullptr,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // helperExchange with its log lines: "request.begin" and "request.finished" for every command but "status", and
    // for any failure "request.failed" followed by the error line of stage "request". Same result and errors.
    HelperResponse helperRequest(std::string_view command, std::optional<std::string_view> payload = std::nullopt,
                                 const NativeOperationPermit* permit = nullptr) const;

private:
    std::filesystem::path socketPath_;
    const Clock& clock_;
};

// What one logged request gave: the reply, or the description of its failure.
struct HelperRequestOutcome {
    std::optional<HelperResponse> response;
    std::string failure; // empty on success, and when the error had no description
};

// helperRequest that never throws: its result or the failure's description.
HelperRequestOutcome helperRequestOutcome(const HelperSocketClient& client, std::string_view command) noexcept;

// "status" through helperRequest: the reply, or none when the request fails for any reason.
std::optional<HelperResponse> helperStatusProbe(const HelperSocketClient& client) noexcept;

} // namespace quenvar
