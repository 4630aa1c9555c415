/*
 * Carries one request and one reply over an accepted connection. readRequest() waits for each
 * piece with poll against a single deadline and then reads it, so the time left shrinks over the
 * whole request instead of starting anew per read. Failures in reading are thrown as
 * HelperFailure, while writeResponse() swallows its own.
 */
#include "helper/HelperConnection.h"

#include "QuenvarCore/platform/WriteAll.h"
#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quenvar {

void setConnectionTimeouts(int socket, std::chrono::milliseconds timeout) noexcept {
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 µs.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    const timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

namespace {

// Whether `socket` has something to read (or its end) before `deadline`.
bool readableBefore(int socket, std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. It is
        // computed anew on each pass, so an interrupted poll does not extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{socket, POLLIN, 0};
        const int ready = ::poll(
            &watched, 1,
            static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 0) {
            // Readable, or a poll failure that the read reports.
            return true;
        }
    }
}

} // namespace

std::string readRequest(int socket, std::chrono::steady_clock::time_point deadline) {
    std::array<char, 32768> buffer{};
    std::string request;
    // A request exactly at the limit may still read on; the piece that passes the limit ends the
    // loop, so the excess held is at most one buffer.
    while (request.size() <= maxHelperRequestBytes) {
        if (!readableBefore(socket, deadline)) {
            throw HelperFailure(std::string(HelperMessage::readFailed));
        }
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
        // Only the last byte of the piece is looked at: "a\nb" keeps reading, "a\n" ends the
        // request.
        if (request.back() == '\n') {
            break;
        }
    }
    // Checked before the line feed is removed, so that byte counts towards the limit.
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
        // A reply that cannot be encoded is dropped, and the client sees no answer.
        return;
    }
    // A client that has gone hears nothing more; the connection ends either way.
    [[maybe_unused]] const int error = sendAll(socket, line);
}

} // namespace quenvar
