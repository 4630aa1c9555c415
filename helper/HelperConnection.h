#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"

#include <chrono>
#include <string>

namespace quenvar {

// Sets the receive and then the send time-out of an accepted connection; failures are ignored.
void setConnectionTimeouts(int socket, std::chrono::milliseconds timeout) noexcept;

// Reads one request in 32 KiB pieces, up to a line feed at the end of a piece or the caller's end of stream, and
// returns it without its one trailing line feed (a line feed inside stays). Throws HelperFailure "Ошибка чтения
// команды." on a read error or once `deadline` has passed (one limit for the whole request, not per read: a caller
// trickling its bytes would hold its connection slot for ever), "Команда слишком большая." for 16 MiB or more.
std::string readRequest(int socket, std::chrono::steady_clock::time_point deadline);

// Writes the reply line whole, after partial writes and EINTR; any other failure ends the writing silently.
void writeResponse(const HelperResponse& response, int socket) noexcept;

} // namespace quenvar
