/*
 * Plays a SOCKS5 proxy that connects only to loopback, so tests can check a client's proxy use
 * without a network. The listener calls serve() per connection; it runs handshake(), records what
 * the client sent, sends the last reply and then relays bytes if a destination was connected.
 * handshake() reads the protocol in its fixed order and fills the record step by step, so refused
 * clients leave a partial one. The list of requests is shared between connections and the test
 * under mutex_.
 */
#include "tests/support/Socks5StandIn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

constexpr std::uint8_t version = 0x05;
constexpr std::uint8_t noAuthentication = 0x00;
constexpr std::uint8_t usernamePassword = 0x02;
constexpr std::uint8_t noAcceptableMethod = 0xFF;

enum Reply : std::uint8_t {
    succeeded = 0x00,
    notAllowed = 0x02,
    hostUnreachable = 0x04,
    connectionRefused = 0x05,
    commandNotSupported = 0x07,
    addressTypeNotSupported = 0x08,
};

std::vector<std::uint8_t> reply(Reply code) {
    return {version, code, 0x00, 0x01, 127, 0, 0, 1, 0, 0};
}

// Reads a string with a one-byte length in front, so 255 bytes at most: 03 61 62 63 gives "abc".
// Length 0 succeeds with an empty text and no second read.
bool readString(int socket, std::string& text) {
    std::uint8_t length = 0;
    if (!readExactly(socket, &length, 1)) {
        return false;
    }
    text.resize(length);
    return length == 0 || readExactly(socket, text.data(), length);
}

// Takes the socket's family from the address, so IPv4 and IPv6 share this path. A connected
// descriptor passes through Outcome to serve(), which closes it.
int connectTo(const sockaddr* address, socklen_t length) {
    const int socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return {};
    }
    if (::connect(socket, address, length) != 0) {
        ::close(socket);
        return {};
    }
    return socket;
}

int connectIPv4(in_addr address, std::uint16_t port) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = address;
    destination.sin_port = htons(port);
    return connectTo(reinterpret_cast<sockaddr*>(&destination), sizeof destination);
}

// Copies both ways until either side ends.
void relay(int client, int destination) {
    char buffer[16 * 1024];
    for (;;) {
        pollfd descriptors[2] = {{client, POLLIN, 0}, {destination, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents, even though only POLLIN was asked for; the
            // recv() below then reports them and ends the relay.
            if (descriptors[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::recv(descriptors[i].fd, buffer, sizeof buffer, 0);
            // `1 - i` is the other side: what arrives from the client (0) goes to the destination
            // (1), and the reverse.
            if (count <= 0 || !writeAll(descriptors[1 - i].fd, buffer, static_cast<std::size_t>(count))) {
                return;
            }
        }
    }
}

} // namespace

// The listener is created after the credentials and the name map are in place, since a connection
// may reach serve() at once.
Socks5StandIn::Socks5StandIn(std::optional<Credentials> required,
                             std::map<std::string, std::uint16_t> loopbackPortOfName)
    : required_(std::move(required))
    , loopbackPortOfName_(std::move(loopbackPortOfName))
    , listener_(std::make_unique<LoopbackServer>([this](int socket, std::stop_token) { serve(socket); })) {}

Socks5StandIn::~Socks5StandIn() {
    listener_->stop();
}

std::vector<Socks5StandIn::Request> Socks5StandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Socks5StandIn::serve(int socket) {
    Request request;
    const Outcome outcome = handshake(socket, request);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    // An empty last reply means that the handshake broke off, so there is nothing to send.
    const bool replied =
        outcome.lastReply.empty() || writeAll(socket, outcome.lastReply.data(), outcome.lastReply.size());
    if (outcome.destination >= 0) {
        if (replied) {
            relay(socket, outcome.destination);
        }
        ::close(outcome.destination);
    }
}

// An empty Outcome drops the connection in silence, for broken input or a failed read or write. An
// Outcome with -1 and bytes refuses the client with a protocol answer.
Socks5StandIn::Outcome Socks5StandIn::handshake(int socket, Request& request) {
    std::uint8_t greeting[2];
    if (!readExactly(socket, greeting, 2) || greeting[0] != version) {
        return {};
    }
    request.offeredMethods.resize(greeting[1]);
    if (greeting[1] == 0 || !readExactly(socket, request.offeredMethods.data(), greeting[1])) {
        return {};
    }
    // Just one method is acceptable per server. If credentials are required, a client that offers
    // only "no authentication" gets 05 FF and no further step.
    const std::uint8_t wanted = required_ ? usernamePassword : noAuthentication;
    const bool offered =
        std::find(request.offeredMethods.begin(), request.offeredMethods.end(), wanted) != request.offeredMethods.end();
    if (!offered) {
        return {-1, {version, noAcceptableMethod}};
    }
    const std::uint8_t choice[2] = {version, wanted};
    if (!writeAll(socket, choice, 2)) {
        return {};
    }

    if (required_) {
        std::uint8_t subnegotiationVersion = 0;
        Credentials sent;
        // The username and password exchange has its own version number, 1, apart from the SOCKS
        // version 5.
        if (!readExactly(socket, &subnegotiationVersion, 1) || subnegotiationVersion != 0x01 ||
            !readString(socket, sent.username) || !readString(socket, sent.password)) {
            return {};
        }
        // Recorded before the comparison, so a test can also see wrong credentials.
        request.credentials = sent;
        request.authenticated = sent == *required_;
        if (!request.authenticated) {
            return {-1, {0x01, 0x01}};
        }
        const std::uint8_t status[2] = {0x01, 0x00};
        if (!writeAll(socket, status, 2)) {
            return {};
        }
    } else {
        request.authenticated = true;
    }

    std::uint8_t header[4];
    if (!readExactly(socket, header, 4) || header[0] != version) {
        return {};
    }
    in_addr ipv4{};
    in6_addr ipv6{};
    // The address type decides how many bytes follow: 4, a length byte with a name, or 16. For an
    // unknown type the length is unknown too, so the refusal comes before the port is read.
    switch (header[3]) {
    case 0x01: {
        request.addressType = AddressType::ipv4;
        if (!readExactly(socket, &ipv4, 4)) {
            return {};
        }
        char text[INET_ADDRSTRLEN] = {};
        request.host = ::inet_ntop(AF_INET, &ipv4, text, sizeof text);
        break;
    }
    case 0x03:
        request.addressType = AddressType::domain;
        if (!readString(socket, request.host)) {
            return {};
        }
        break;
    case 0x04: {
        request.addressType = AddressType::ipv6;
        if (!readExactly(socket, &ipv6, 16)) {
            return {};
        }
        char text[INET6_ADDRSTRLEN] = {};
        request.host = ::inet_ntop(AF_INET6, &ipv6, text, sizeof text);
        break;
    }
    default:
        return {-1, reply(addressTypeNotSupported)};
    }
    std::uint8_t portBytes[2];
    if (!readExactly(socket, portBytes, 2)) {
        return {};
    }
    // The port comes high byte first: 1F 90 gives 31 * 256 + 144 = 8080.
    request.port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    // Only CONNECT (1) is served. The check waits until address and port are read, so the record
    // of a refused command is complete.
    if (header[1] != 0x01) {
        return {-1, reply(commandNotSupported)};
    }

    int destination = -1;
    if (*request.addressType == AddressType::domain) {
        // Names must match the map exactly, including case. The port from the map is used for the
        // connection; the one the client asked for is only recorded.
        const auto mapped = loopbackPortOfName_.find(request.host);
        if (mapped == loopbackPortOfName_.end()) {
            return {-1, reply(hostUnreachable)};
        }
        destination = connectIPv4(in_addr{htonl(INADDR_LOOPBACK)}, mapped->second);
    } else if (*request.addressType == AddressType::ipv4) {
        if ((ntohl(ipv4.s_addr) >> 24) != 127) {
            return {-1, reply(notAllowed)};
        }
        destination = connectIPv4(ipv4, request.port);
    } else {
        if (!IN6_IS_ADDR_LOOPBACK(&ipv6)) {
            return {-1, reply(notAllowed)};
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = ipv6;
        address.sin6_port = htons(request.port);
        destination = connectTo(reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (destination < 0) {
        return {-1, reply(connectionRefused)};
    }
    return {destination, reply(succeeded)};
}

} // namespace quenvar::test
