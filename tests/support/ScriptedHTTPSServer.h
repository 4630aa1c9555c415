#pragma once

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPKI.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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
};

struct RecordedRequest {
    std::string raw; // request line, header fields and body, byte for byte
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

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
    // `target` is the request target as sent, e.g. "/sub/abc?x=1".
    void script(std::string target, ScriptedResponse response);
    // Complete requests in the order they arrived.
    std::vector<RecordedRequest> requests() const;

private:
    struct Context;
    void serve(int socket, std::stop_token stop);

    std::unique_ptr<Context> context_;
    mutable std::mutex mutex_;
    std::map<std::string, ScriptedResponse> scripts_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<LoopbackServer> listener_; // last: stopped before the state its handlers use goes away
};

} // namespace quenvar::test
