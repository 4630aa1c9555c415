#pragma once

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPKI.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::test {

// What the server answers for one request target. The server adds "Content-Length" (or "Transfer-Encoding: chunked")
// and "Connection: close"; every other field, Set-Cookie and Location included, comes from `headers`.
struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::chrono::milliseconds delayBeforeHeaders{0};
    bool chunked = false;
    // Content-Length to declare in place of the body's size, e.g. a length above a client's cap.
    std::optional<std::uint64_t> declaredLength{};
    // Sends this many body bytes, then holds the connection open until the server stops.
    std::optional<std::size_t> stallAfter{};
    // Sends this many body bytes, then closes the connection.
    std::optional<std::size_t> closeAfter{};
    // Sends the body one byte at a time with this pause before each: a transfer that never stalls but goes on.
    std::optional<std::chrono::milliseconds> trickleEvery{};
};

struct RecordedRequest {
    std::string raw; // request line, header fields and body, byte for byte
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peerAddress; // the client's numeric address, as the server's socket saw it

    // The first field of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 server over TLS on 127.0.0.1 or a given address (OpenSSL), one connection per request. Targets without a
// script get 404.
class ScriptedHTTPSServer {
public:
    explicit ScriptedHTTPSServer(const TestPKI::Credential& identity);
    // At `address` and `port` in the calling thread's network namespace (see LoopbackServer).
    ScriptedHTTPSServer(const TestPKI::Credential& identity, const std::string& address, std::uint16_t port);
    ~ScriptedHTTPSServer();
    ScriptedHTTPSServer(const ScriptedHTTPSServer&) = delete;
    ScriptedHTTPSServer& operator=(const ScriptedHTTPSServer&) = delete;

    std::uint16_t port() const noexcept { return listener_->port(); }
    // Answers a request from what it holds: the stateful calls of a service fake (nonces, grants it issued).
    using Handler = std::function<ScriptedResponse(const RecordedRequest& request)>;

    // `target` is the request target as sent, e.g. "/sub/abc?x=1".
    void script(std::string target, ScriptedResponse response);
    // The handler answers that target from now on, in place of a script. It runs on the connection's thread, one
    // request at a time for the whole server.
    void handle(std::string target, Handler handler);
    // Complete requests in the order they arrived.
    std::vector<RecordedRequest> requests() const;

private:
    struct Context;
    void serve(int socket, std::stop_token stop);

    std::unique_ptr<Context> context_;
    mutable std::mutex mutex_;
    std::map<std::string, ScriptedResponse> scripts_;
    std::map<std::string, Handler> handlers_;
    std::mutex handlerMutex_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<LoopbackServer> listener_; // last: stopped before the state its handlers use goes away
};

} // namespace quenvar::test
