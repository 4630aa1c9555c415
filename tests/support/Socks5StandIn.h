#pragma once

#include "tests/support/LoopbackServer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenvar::test {

// A SOCKS5 server on 127.0.0.1 (RFC 1928, CONNECT only, with RFC 1929 username and password when credentials are
// required) that relays only to loopback: IPv4 127.0.0.0/8 and IPv6 ::1 at the asked port, and domain names through
// the test's map to a port on 127.0.0.1. Other destinations get "not allowed by ruleset", unknown names "host
// unreachable"; no name ever reaches the real resolver.
class Socks5StandIn {
public:
    enum class AddressType { ipv4, domain, ipv6 };

    struct Credentials {
        std::string username;
        std::string password;
        bool operator==(const Credentials&) const = default;
    };

    // One per connection: what the client sent, recorded also when it was refused.
    struct Request {
        std::vector<std::uint8_t> offeredMethods;
        std::optional<Credentials> credentials;
        bool authenticated = false;
        std::optional<AddressType> addressType; // empty when no CONNECT request arrived
        std::string host;                       // the domain name, or the address in text form
        std::uint16_t port = 0;
    };

    // `required` empty admits clients without authentication.
    Socks5StandIn(std::optional<Credentials> required, std::map<std::string, std::uint16_t> loopbackPortOfName);
    ~Socks5StandIn();
    Socks5StandIn(const Socks5StandIn&) = delete;
    Socks5StandIn& operator=(const Socks5StandIn&) = delete;

    std::uint16_t port() const noexcept { return listener_->port(); }
    std::vector<Request> requests() const;

private:
    void serve(int socket);
    struct Outcome {
        int destination = -1; // connected, or -1 when refused
        std::vector<std::uint8_t> lastReply;
    };
    // Runs the handshake up to its last reply, which serve() sends only after recording the request, so that a
    // client that sees the reply also sees the record.
    Outcome handshake(int socket, Request& request);

    const std::optional<Credentials> required_;
    const std::map<std::string, std::uint16_t> loopbackPortOfName_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::unique_ptr<LoopbackServer> listener_; // last: stopped before the state its handlers use goes away
};

} // namespace quenvar::test
