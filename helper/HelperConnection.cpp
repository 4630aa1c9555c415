#include "helper/HelperConnection.h"

#include "QuenvarCore/platform/WriteAll.h"
#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quenvar {

void setConnectionTimeouts(int socket, std::chrono::milliseconds timeout) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    const timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::string readRequest(int socket) {
    std::array<char, 32768> buffer{};
    std::string request;
    while (request.size() <= maxHelperRequestBytes) {
        const ssize_t count = ::read(socket, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw HelperFailure(std::string(HelperMessage::readFailed));
        }
        if (count == 0) {
            break;
        }
        request.append(buffer.data(), static_cast<std::size_t>(count));
        if (request.back() == '\n') {
            break;
        }
    }
    if (request.size() > maxHelperRequestBytes) {
        throw HelperFailure(std::string(HelperMessage::requestTooLarge));
    }
    if (!request.empty() && request.back() == '\n') {
        request.pop_back();
    }
    return request;
}

void writeResponse(const HelperResponse& response, int socket) noexcept {
    std::string line;
    try {
        line = response.encodedLine();
    } catch (...) {
        return;
    }
    // A client that has gone hears nothing more; the connection ends either way.
    [[maybe_unused]] const int error = sendAll(socket, line);
}

} // namespace quenvar
