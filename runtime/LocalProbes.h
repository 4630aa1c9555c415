#pragma once

#include "QuenvarCore/base/Random.h"

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace quenvar {

// Measurements of the local endpoints the runtime's cores open on 127.0.0.1. None throws: a failure is false.

// Whether a TCP connection to 127.0.0.1:port completes within `wait`.
bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds wait) noexcept;

// Whether one DNS query for the probe host (NativeDesktopDNSProbe::host), sent over UDP or over TCP (two-byte length
// before each message) to 127.0.0.1:port, is answered within `wait` as NativeDNSProof::checkAnswer requires: the same
// id and question, no error, a public IPv4 address.
bool loopbackDNSAnswersOverUDP(std::uint16_t port, std::chrono::milliseconds wait, RandomSource& random) noexcept;
bool loopbackDNSAnswersOverTCP(std::uint16_t port, std::chrono::milliseconds wait, RandomSource& random) noexcept;

// A free TCP port of 127.0.0.1 for the bootstrap core, as the kernel hands out ports: 1025 to 65535 and never one of
// sessionLocalPorts, which the helper needs free for the session. A port the kernel offers that is not allowed is
// kept bound while the next is asked for, so the kernel moves on; after a few such offers the choice fails
// (NativeDesktopRuntimeFailure unavailable) rather than take one.
std::uint16_t chooseBootstrapPort();

} // namespace quenvar
