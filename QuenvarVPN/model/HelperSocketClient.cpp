/*
 * Talks to the root helper over a Unix stream socket, with one connection for one command. The
 * exchange opens the socket, sets its time-outs, sends a single encoded line, reads a single line
 * back and turns a rejection into an exception. Commands that change the helper's state are
 * connected and sent under a process-wide lock, while replies are read outside it. The request
 * method adds logging and timing around the exchange, and the two functions at the end turn its
 * exceptions into values for callers that must not throw.
 */
#include "QuenvarVPN/model/HelperSocketClient.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace quenvar {
namespace {

constexpr auto component = DebugLog::Component::helper;

// Commands that take the mutation lane and obey the permit. One that is missing here is sent
// without the lane, and a permit given with it is not looked at.
constexpr std::array<std::string_view, 8> mutatingCommands = {
    HelperCommand::start,
    HelperCommand::stop,
    HelperCommand::forget,
    HelperCommand::protectedBegin,
    HelperCommand::protectedOperation,
    HelperCommand::protectedEnd,
    HelperCommand::protectedConfigure,
    HelperCommand::protectedConfirm,
};

// strerror follows the locale Qt sets from LANG and is not thread-safe; the GNU strerror_r is both fixed.
std::string systemText(int code) {
    char buffer[256];
    // The GNU variant may return a fixed text and leave the buffer untouched, so the returned
    // pointer is used; the string copies it before the buffer goes away.
    return ::strerror_r(code, buffer, sizeof buffer);
}

std::string connectionFailureText(std::int32_t code) {
    return "Системный компонент недоступен (socket errno=" + std::to_string(code) + ": " + systemText(code) +
           "). Он может быть не установлен или не запущен.";
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Takes the code by value, so nothing done while logging can change the number reported.
void logErrno(std::string_view event, int code) {
    DebugLog::log(component, [&] { return std::string(event) + "; errno=" + std::to_string(code); });
}

void setTimeouts(int socket, std::chrono::milliseconds timeout) {
    timeval value{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. For these socket
    // options a zero value means no time limit.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    // Unchecked, as the protocol has always done: a socket without them still works, only without a deadline.
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Collects bytes until a line feed, the peer's close or the size limit, and returns them without
// the line feed.
std::string readReply(int socket) {
    std::string reply;
    std::array<char, helperReadBuffer> buffer{};
    while (reply.size() < helperReplyLimit) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        // An expired receive time-out also arrives here, as EAGAIN, and ends the exchange like any
        // other read error.
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            logErrno("socket.read-failed", errno);
            throw ClientError::message("Ошибка чтения ответа системного компонента.");
        }
        // The peer closed the connection; what has arrived so far is returned, possibly nothing,
        // and left to the decoder.
        if (got == 0) {
            break;
        }
        reply.append(buffer.data(), static_cast<std::size_t>(got));
        // The line feed ends the reply, so there is no need to wait for the helper to close the
        // connection.
        if (reply.back() == '\n') {
            break;
        }
    }
    if (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    return reply;
}

} // namespace

// The number is kept beside the text because callers branch on it: the readiness check treats 2 as
// a missing socket.
HelperSocketConnectionFailure::HelperSocketConnectionFailure(std::int32_t code)
    : Error(connectionFailureText(code))
    , code_(code) {}

// The value bounds a single blocking send or receive, not the whole exchange: a reply that arrives
// in pieces starts the wait anew with each piece. Commands not named here, "status" among them,
// get 30 s.
std::chrono::seconds helperCommandTimeout(std::string_view command) noexcept {
    using std::chrono::seconds;
    if (command == HelperCommand::start || command == HelperCommand::protectedConfigure) {
        return seconds(150);
    }
    if (command == HelperCommand::protectedOperation) {
        return seconds(55);
    }
    if (command == HelperCommand::health) {
        return seconds(8);
    }
    return seconds(30);
}

bool isMutatingHelperCommand(std::string_view command) noexcept {
    for (std::string_view name : mutatingCommands) {
        if (command == name) {
            return true;
        }
    }
    return false;
}

// Accepts digits, capital letters and the hyphen: "AB-12" gives false, "ab-12" gives true. An
// empty text has no offending byte and gives false.
bool containsNonPasswordByte(std::string_view text) noexcept {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-')) {
            return true;
        }
    }
    return false;
}

void helperWriteAll(int socket, std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the process by default.
        const ssize_t sent = ::send(socket, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            throw ClientError::message("Ошибка отправки команды системному компоненту.");
        }
        // A stream socket may take only part of the bytes; the next pass goes on behind them.
        offset += static_cast<std::size_t>(sent);
    }
}

void helperConnect(int socket, const std::filesystem::path& socketPath, std::string_view request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socketPath.native();
    // Leaves at least the last byte of the zeroed array untouched, so the path stays
    // zero-terminated.
    const std::size_t length = std::min(path.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path, path.data(), length);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, because the logging that follows may overwrite errno.
        const int code = errno;
        logErrno("socket.connect-failed", code);
        throw HelperSocketConnectionFailure(code);
    }
    // Sent in the same call as the connect, so a caller that holds the lane covers both.
    helperWriteAll(socket, request);
}

HelperSocketClient::HelperSocketClient(std::filesystem::path socketPath, const Clock& clock)
    : socketPath_(std::move(socketPath))
    , clock_(clock) {}

HelperResponse HelperSocketClient::helperExchange(std::string_view command, std::optional<std::string_view> payload,
                                                  const NativeOperationPermit* permit,
                                                  std::optional<std::chrono::milliseconds> timeout) const {
    // Close-on-exec: the helper admits only a client whose end of the connection no started program can inherit.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        logErrno("socket.failed", errno);
        throw ClientError::message("Не удалось открыть канал системного компонента.");
    }
    // Set before connecting, so that sending the request is bounded as well as receiving the
    // reply.
    setTimeouts(socket.get(), timeout.value_or(helperCommandTimeout(command)));

    HelperRequest request{std::string(command), std::nullopt};
    if (payload) {
        request.configBase64 = encodeBase64(*payload);
    }
    // Encoded before the lane is taken, so a large payload does not hold up other commands.
    const std::string line = request.encodedLine();

    if (isMutatingHelperCommand(command)) {
        // The permit is read only once the lane is held, so a command that waited behind another is still stopped
        // when its operation was abandoned meanwhile. The reply is awaited outside the lane.
        std::lock_guard lane(NativeMutationLane::shared().lock);
        if (permit != nullptr && permit->cancelled()) {
            throw NativeRoutingError(NativeRoutingError::Code::cancelled);
        }
        helperConnect(socket.get(), socketPath_, line);
    } else {
        // Read-only commands skip the lane, so a status query need not wait for a change being
        // sent.
        helperConnect(socket.get(), socketPath_, line);
    }

    // Reached after the lane is released: a start that takes long to answer does not keep a stop
    // from being sent.
    HelperResponse response = HelperResponse::decode(readReply(socket.get()));
    // A well-formed refusal becomes an exception carrying the helper's own message, so a returned
    // response is always ok. The log line leaves that message out.
    if (!response.ok) {
        DebugLog::log(component, [&] {
            return "response.rejected; command=" + std::string(command) + "; running=" + flag(response.running);
        });
        throw ClientError::message(std::move(response.message));
    }
    return response;
}

HelperResponse HelperSocketClient::helperRequest(std::string_view command, std::optional<std::string_view> payload,
                                                 const NativeOperationPermit* permit) const {
    const Clock::MonotonicTime start = clock_.monotonicNow();
    const auto elapsedMilliseconds = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - start).count());
    };
    // "status" goes out every few seconds while connected: only its failures are worth a line.
    const bool quiet = command == HelperCommand::status;
    if (!quiet) {
        DebugLog::log(component, [&] { return "request.begin; command=" + std::string(command); });
    }
    try {
        // No time-out is passed, so the value for the command applies.
        HelperResponse response = helperExchange(command, payload, permit);
        if (!quiet) {
            DebugLog::log(component, [&] {
                return "request.finished; command=" + std::string(command) + "; running=" + flag(response.running) +
                       "; elapsed-ms=" + elapsedMilliseconds();
            });
        }
        return response;
    } catch (const std::exception& error) {
        // Also written for "status", whose begin and finish lines are left out.
        DebugLog::log(component, [&] {
            return "request.failed; command=" + std::string(command) + "; elapsed-ms=" + elapsedMilliseconds();
        });
        DebugLog::error(component, "request", error);
        // Rethrows the original object, so callers can still tell a connection failure from a
        // rejection.
        throw;
    }
}

// Either the response is set, or the failure holds the exception's text. The text is empty when
// something other than a std::exception was thrown, so test the response and not the text.
HelperRequestOutcome helperRequestOutcome(const HelperSocketClient& client, std::string_view command) noexcept {
    HelperRequestOutcome outcome;
    try {
        outcome.response = client.helperRequest(command);
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    } catch (...) {
        outcome.failure.clear();
    }
    return outcome;
}

// Drops the reason of a failure: no value means only that no accepted reply came. The failure has
// been logged by the request already.
std::optional<HelperResponse> helperStatusProbe(const HelperSocketClient& client) noexcept {
    return helperRequestOutcome(client, HelperCommand::status).response;
}

} // namespace quenvar
