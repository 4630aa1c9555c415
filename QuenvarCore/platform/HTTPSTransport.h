#pragma once

#include "QuenvarCore/base/Error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

// How an HTTPS exchange failed below HTTP. A response of any status, 3xx included, is not a transport error.
enum class TransportError {
    timedOut,
    cannotConnect,
    cannotFindHost,
    dnsFailed,
    connectionLost,
    notConnected,
    secureConnectionFailed,
    // The server's certificate was refused (verification, issuer, pinned key or certificate status), or the trust
    // anchors to judge it could not be read. Apart from secureConnectionFailed because another road to the same
    // service meets the same certificate and the same trust store.
    certificateUntrusted,
    cancelled,
    // The declared Content-Length or the received body went past the request's bodyCap. A case of its own (not
    // `other`) because callers report an oversized document differently from a broken connection.
    bodyTooLarge,
    other,
};

std::string_view transportErrorName(TransportError error) noexcept;

// The thrown form of a TransportError. The description names the case and a fixed text for the cause; it never
// holds the URL, header values or proxy credentials.
class HTTPSTransportError : public Error {
public:
    HTTPSTransportError(TransportError error, std::string description)
        : Error(std::move(description))
        , error_(error) {}

    TransportError error() const noexcept { return error_; }

private:
    TransportError error_;
};

// Header fields in arrival order. Names compare case-insensitively (ASCII); a name may occur more than once.
class HTTPSHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPSHeaders() = default;
    HTTPSHeaders(std::initializer_list<Field> fields)
        : fields_(fields) {}
    explicit HTTPSHeaders(std::vector<Field> fields)
        : fields_(std::move(fields)) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    std::optional<std::string> first(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    bool contains(std::string_view name) const { return first(name).has_value(); }
    // True when any Content-Length field is all digits and names more than `cap` bytes.
    bool declaresLengthAbove(std::size_t cap) const;
    const std::vector<Field>& fields() const noexcept { return fields_; }

private:
    std::vector<Field> fields_;
};

// A SOCKS5 proxy, reached as socks5h: the proxy resolves host names, so no name is looked up locally.
struct Socks5Proxy {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

struct HTTPSRequest {
    std::string method = "GET";
    std::string url;
    HTTPSHeaders headers;
    std::string body;
    std::chrono::milliseconds connectTimeout{15'000};
    std::chrono::milliseconds totalTimeout{60'000};
    // The longest pause without a byte sent or received, from the start of the transfer; none for no such limit.
    // Past it the transfer ends with timedOut, like the total time-out.
    std::optional<std::chrono::milliseconds> stallTimeout;
    // Largest body accepted, in bytes; a body of exactly this size passes.
    std::size_t bodyCap = 4 * 1024 * 1024;
    // Called once with the final status and headers, before any body byte is taken. Throwing aborts the transfer and
    // the exception leaves perform() unchanged, so a caller refuses a wrong status or content type with its own error.
    std::function<void(int status, const HTTPSHeaders& headers)> onHeaders;
    // Binds the connection to this network interface; the transfer fails with notConnected when it cannot.
    std::optional<std::string> requiredInterface;
    // Called with every socket the transfer opens, before it is bound or connected: false (or a throw, which leaves
    // perform() unchanged) fails the connection with notConnected. A caller pins its sockets here to a leased
    // interface, which SO_BINDTODEVICE by name (requiredInterface) cannot hold to one index and one generation.
    std::function<bool(int socket)> prepareSocket;
    std::optional<Socks5Proxy> proxy;
    // When set, only the certificates of this PEM bundle are trusted (the system store is not consulted).
    std::optional<std::filesystem::path> caBundle;
    // Test hooks in curl's own forms: "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" and "HOST:PORT:ADDRESS".
    std::vector<std::string> connectTo;
    std::vector<std::string> resolve;
};

// What libcurl measured of a transfer that returned: complete once perform() returns, so none of it can still change.
struct HTTPSMetrics {
    std::optional<std::chrono::microseconds> startTransfer; // CURLINFO_STARTTRANSFER_TIME_T: to the first response byte
    std::optional<std::chrono::microseconds> total;         // CURLINFO_TOTAL_TIME_T: to the end of the transfer
    long redirectCount = 0;                                 // CURLINFO_REDIRECT_COUNT
    std::optional<std::string> effectiveURL;                // CURLINFO_EFFECTIVE_URL: the URL last asked for
};

struct HTTPSResponse {
    int status = 0;
    HTTPSHeaders headers;
    std::string body;
    HTTPSMetrics metrics{};
};

// One HTTPS exchange per call, no state kept between calls (no cookies, cache or connection reuse). Redirects are not
// followed: a 3xx comes back as a response. Throws HTTPSTransportError; a stop request ends the call with cancelled.
class HTTPSTransport {
public:
    virtual ~HTTPSTransport() = default;
    virtual HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) = 0;
};

} // namespace quenvar
