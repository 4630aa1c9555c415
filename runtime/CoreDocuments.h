#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The session's local ports, which the helper gives the run core's inbounds (the SOCKS capture, health and DNS
// inbounds). The bootstrap core never takes one: the helper refuses to configure while 10890 or 10891 accepts.
inline constexpr std::array<std::uint16_t, 3> sessionLocalPorts = {10889, 10890, 10891};
inline constexpr std::uint16_t sessionHealthPort = 10890;
inline constexpr std::uint16_t sessionDNSPort = 10891;

// The bootstrap core's one inbound: SOCKS5 on 127.0.0.1 for the user "native" with a password of its own.
struct BootstrapEndpoint {
    static constexpr std::string_view user = "native";

    std::uint16_t port = 0;
    std::string password; // 43 URL-safe base64 characters of 32 random bytes

    // {"password":"…","port":N}: the reply to openBootstrap.
    std::string encoded() const;
};

// The bootstrap core's document: the endpoint as its only inbound and the envelope's outbound, every leg of it bound
// to the captured interface, as its only outbound. Throws NativeDesktopRuntimeFailure format when the outbound's
// legs cannot be bound.
std::string bootstrapCoreDocument(const nlohmann::json& outbound, std::string_view interfaceName,
                                  const BootstrapEndpoint& endpoint);

// What a core must hold open before it counts as started: local TCP and UDP ports.
struct CoreListeners {
    std::set<std::uint16_t> tcp;
    std::set<std::uint16_t> udp;

    friend bool operator==(const CoreListeners&, const CoreListeners&) = default;
};

// A run core's document as the runtime starts it.
struct PreparedCore {
    std::string document;
    // The device its tun inbound creates; none without a tun inbound.
    std::optional<std::string> tunnel;
    CoreListeners listeners;
};

// The helper's core configuration made ready to run: every outbound that dials out (all but blackhole and
// loopback) bound to the captured interface on every leg, or a real core's own direct and DNS traffic would loop into
// its tunnel; the tun inbound (at most one) named by `chooseTunnelName`. The listeners are those of every other
// inbound: TCP for each, UDP too for a dokodemo-door whose network holds "udp" (tcp alone is the core's default).
// Throws NativeDesktopRuntimeFailure format for a document without inbound and outbound arrays of objects, an inbound
// whose port is not an integer of 1 to 65535, a second tun inbound or an outbound whose legs cannot be bound; the
// strict scan's ClientFailure passes through.
PreparedCore prepareCoreDocument(std::string_view payload, std::string_view interfaceName,
                                 const std::function<std::string()>& chooseTunnelName);

} // namespace quenvar
