/*
 * Sends one DNS query to the local resolver over UDP and reports whether a correct answer came in
 * time. `probeOnce` builds the query, polls a non-blocking socket and leaves the judgement to
 * `NativeDNSProof`; `probe` turns whatever it throws into false. The first non-empty datagram
 * settles the result, so a wrong answer is not followed by more waiting.
 */
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/runtime/NativeDNSProof.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace quenvar {
namespace {

constexpr auto answerWait = std::chrono::seconds(2);
constexpr auto pollStep = std::chrono::milliseconds(5);
constexpr std::size_t longestAnswer = 4096;

UniqueFd connectedSocket() {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return socket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(NativeDesktopDNSProbe::port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a UDP socket this sends nothing. It limits `recv` to datagrams from this peer and lets a
    // closed port show up as a socket error, which ends the probe before the deadline.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        socket.reset();
    }
    return socket;
}

bool probeOnce(const std::function<bool()>& stillWanted, RandomSource& random) {
    if (!stillWanted()) {
        return false;
    }
    const std::optional<std::string> query =
        NativeDNSProof::query(NativeDesktopDNSProbe::host, NativeDNSProof::randomQueryId(random));
    if (!query) {
        return false;
    }
    const UniqueFd socket = connectedSocket();
    if (!socket) {
        return false;
    }
    const ssize_t sent = ::send(socket.get(), query->data(), query->size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != query->size()) {
        return false;
    }
    // One byte more than an answer may hold, so an oversized datagram is seen rather than cut.
    std::string answer(longestAnswer + 1, '\0');
    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    ssize_t received = 0;
    while (received < 1) {
        // Checked before every read, so a withdrawn request is noticed after about one 5 ms step.
        if (std::chrono::steady_clock::now() >= deadline || !stillWanted()) {
            return false;
        }
        received = ::recv(socket.get(), answer.data(), answer.size(), 0);
        if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // An empty datagram returns 0 and is treated like no data yet.
        if (received < 1) {
            std::this_thread::sleep_for(pollStep);
        }
    }
    if (static_cast<std::size_t>(received) > longestAnswer) {
        return false;
    }
    answer.resize(static_cast<std::size_t>(received));
    // Asked again because the caller may have lost interest while the answer was on its way.
    return NativeDNSProof::checkAnswer(answer, *query) && stillWanted();
}

} // namespace

bool NativeDesktopDNSProbe::probe(const std::function<bool()>& stillWanted, RandomSource& random) {
    try {
        return probeOnce(stillWanted, random);
    } catch (...) {
        // The random source failed, or the predicate threw: not proven.
        return false;
    }
}

} // namespace quenvar
