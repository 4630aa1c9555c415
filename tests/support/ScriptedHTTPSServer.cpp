/*
 * Runs a TLS server whose answers a test sets per request target. The constructor loads the
 * certificate and key into one shared context and then starts the listener, which calls serve()
 * for each connection. There a connection goes through handshake, request head, body, lookup,
 * recording and answer, and carries one request. Scripts, handlers and recorded requests are
 * shared between the test's thread and the connections under mutex_, while handlerMutex_ keeps
 * handler calls apart. A request that is malformed or too large ends its connection with no HTTP
 * answer and no record.
 */
#include "tests/support/ScriptedHTTPSServer.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Cancellation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace quenvar::test {
namespace {

// Limit for head and body together, 1 MiB, so that a client cannot make the server buffer without
// end.
constexpr std::size_t maximumRequestSize = 1024 * 1024;

// Codes outside the list get the filler "Status": the number before it is what tells a client the
// result.
std::string reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Keeps writing until the view is empty, as one call may take only part of it. Empty data succeeds
// without a call into OpenSSL, so an empty body needs no special case.
bool sslWriteAll(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl, data.data(), data.size(), &written) != 1) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

// Parses the head of `raw` (up to the blank line) into `request`; false when it is not a request head.
bool parseHead(std::string_view head, RecordedRequest& request) {
    // `head` comes without its closing blank line, so the last line has no "\r\n" after it. That
    // is why a missing line end means "take the rest" here and in the loop below.
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // Two different spaces are needed. For "GET /a HTTP/1.1" they are at 3 and 6, which gives the
    // method "GET" and the target "/a"; with a single space both searches find the same one and
    // the line is refused.
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        return false;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        request.headers.emplace_back(std::string(trimmedAscii(line.substr(0, colon), asciiSpaceAndTab)),
                                     std::string(trimmedAscii(line.substr(colon + 1), asciiSpaceAndTab)));
    }
    return true;
}

// A missing field means no body and gives 0. An empty optional means the value cannot be used, and
// serve() then drops the connection.
std::optional<std::size_t> contentLengthOf(const RecordedRequest& request) {
    const auto value = request.header("Content-Length");
    if (!value) {
        return 0;
    }
    // Nine digits at most keep the value at or below 999999999, so std::stoul cannot overflow;
    // signs and spaces are refused because it would accept them.
    if (value->empty() || value->size() > 9 || !std::all_of(value->begin(), value->end(), isAsciiDigit)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(*value));
}

// Gives an empty string when the peer cannot be read or is neither IPv4 nor IPv6.
std::string peerAddressOf(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return {};
    }
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    }
    return text;
}

std::string chunkOf(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string size;
    // Builds the hexadecimal size from its last digit to its first: 26 gives "a", then "1" in
    // front of it, so "1a". Zero never enters the loop and gets its "0" in the return statement.
    for (std::size_t n = data.size(); n != 0; n /= 16) {
        size.insert(size.begin(), digits[n % 16]);
    }
    return (size.empty() ? std::string("0") : size) + "\r\n" + std::string(data) + "\r\n";
}

} // namespace

// Owns the OpenSSL context. Since it sits in a unique_ptr, the context is also freed when the
// constructor throws halfway.
struct ScriptedHTTPSServer::Context {
    SSL_CTX* ssl = nullptr;
    ~Context() { SSL_CTX_free(ssl); }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers) {
        if (equalsIgnoringAsciiCase(fieldName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ScriptedHTTPSServer::ScriptedHTTPSServer(const TestPKI::Credential& identity)
    : ScriptedHTTPSServer(identity, "127.0.0.1", 0) {}

ScriptedHTTPSServer::ScriptedHTTPSServer(const TestPKI::Credential& identity, const std::string& address,
                                         std::uint16_t port)
    : context_(std::make_unique<Context>()) {
    context_->ssl = SSL_CTX_new(TLS_server_method());
    if (context_->ssl == nullptr) {
        throw std::runtime_error("ScriptedHTTPSServer: SSL_CTX_new failed");
    }
    SSL_CTX_set_min_proto_version(context_->ssl, TLS1_2_VERSION);

    std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
        BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The context takes its own references to the certificate and key, so the local owners may
    // free theirs on return. The last check makes sure that the key belongs to the certificate, so
    // a mismatched pair fails here and not in a later handshake.
    if (!certificate || !key || SSL_CTX_use_certificate(context_->ssl, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_->ssl, key.get()) != 1 || SSL_CTX_check_private_key(context_->ssl) != 1) {
        throw std::runtime_error("ScriptedHTTPSServer: the identity does not load");
    }
    // Started last, because a connection may call serve() at once and needs the finished context.
    listener_ = std::make_unique<LoopbackServer>([this](int socket, std::stop_token stop) { serve(socket, stop); },
                                                 address, port);
}

ScriptedHTTPSServer::~ScriptedHTTPSServer() {
    listener_->stop();
}

void ScriptedHTTPSServer::script(std::string target, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    // A target has either a script or a handler, and the latest call wins. serve() prefers a
    // handler, so one left behind would hide the new script. The erase must come before `target`
    // is moved from.
    handlers_.erase(target);
    scripts_[std::move(target)] = std::move(response);
}

void ScriptedHTTPSServer::handle(std::string target, Handler handler) {
    std::lock_guard lock(mutex_);
    scripts_.erase(target);
    handlers_[std::move(target)] = std::move(handler);
}

// Returns a copy, which later connections do not change. A request is recorded before its answer
// is sent, so a client that has the answer can already find it here.
std::vector<RecordedRequest> ScriptedHTTPSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHTTPSServer::serve(int socket, std::stop_token stop) {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_->ssl));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
        // OpenSSL keeps its errors in a queue per thread; a failed handshake must not leave
        // entries that a later call on this thread could take for its own.
        ERR_clear_error();
        return;
    }

    RecordedRequest request;
    std::size_t headEnd = std::string::npos;
    char buffer[16 * 1024];
    while (headEnd == std::string::npos) {
        std::size_t count = 0;
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &count) != 1 ||
            request.raw.size() + count > maximumRequestSize) {
            return;
        }
        request.raw.append(buffer, count);
        // Searches all bytes so far, not just the new ones, because the blank line may be split
        // between two reads. The same read may already hold the start of the body.
        headEnd = request.raw.find("\r\n\r\n");
    }
    if (!parseHead(std::string_view(request.raw).substr(0, headEnd), request)) {
        return;
    }
    const auto bodyLength = contentLengthOf(request);
    // The body starts 4 bytes after headEnd, behind "\r\n\r\n". With headEnd 100 and a
    // Content-Length of 20, the loop below reads until there are 124 bytes.
    if (!bodyLength || headEnd + 4 + *bodyLength > maximumRequestSize) {
        return;
    }
    while (request.raw.size() < headEnd + 4 + *bodyLength) {
        std::size_t count = 0;
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &count) != 1) {
            return;
        }
        request.raw.append(buffer, count);
    }
    request.body = request.raw.substr(headEnd + 4);
    request.peerAddress = peerAddressOf(socket);

    ScriptedResponse response;
    Handler handler;
    {
        // Script and handler are copied under the lock, so a slow answer does not block the test,
        // and a change made meanwhile takes effect with the next request.
        std::lock_guard lock(mutex_);
        const auto script = scripts_.find(request.target);
        response = script != scripts_.end() ? script->second : ScriptedResponse{.status = 404};
        if (const auto found = handlers_.find(request.target); found != handlers_.end()) {
            handler = found->second;
        }
        requests_.push_back(request);
    }
    // mutex_ is free again here, so a handler may itself call script(), handle() or requests().
    // Its answer replaces the 404 or script chosen above.
    if (handler) {
        std::lock_guard lock(handlerMutex_);
        response = handler(request);
    }

    if (response.delayBeforeHeaders.count() > 0 && !sleepFor(response.delayBeforeHeaders, stop)) {
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    if (response.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // declaredLength changes only this field, not the bytes sent, and has no effect on a
        // chunked answer.
        head += "Content-Length: " + std::to_string(response.declaredLength.value_or(response.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!sslWriteAll(ssl.get(), head)) {
        return;
    }

    // stallAfter goes before closeAfter, and with neither the whole body is sent. A body of 10
    // bytes with closeAfter 4 sends 4 while the head still declares 10, so the client sees a
    // transfer cut short.
    const std::size_t sent =
        std::min(response.body.size(), response.stallAfter.value_or(response.closeAfter.value_or(std::string::npos)));
    const std::string_view body = std::string_view(response.body).substr(0, sent);
    if (response.chunked) {
        constexpr std::size_t chunkSize = 4096;
        // A body of 10000 bytes goes out as chunks of 4096, 4096 and 1808. chunkOf() never gets an
        // empty piece here, which would encode the end of the body.
        for (std::size_t offset = 0; offset < body.size(); offset += chunkSize) {
            if (!sslWriteAll(ssl.get(), chunkOf(body.substr(offset, chunkSize)))) {
                return;
            }
        }
        // The closing chunk is sent only after the full body; without it the client can tell that
        // a stalled or closed answer is incomplete.
        if (sent == response.body.size() && !sslWriteAll(ssl.get(), "0\r\n\r\n")) {
            return;
        }
    } else if (response.trickleEvery) {
        for (const char byte : body) {
            if (!sleepFor(*response.trickleEvery, stop) || !sslWriteAll(ssl.get(), std::string_view(&byte, 1))) {
                return;
            }
        }
    } else if (!sslWriteAll(ssl.get(), body)) {
        return;
    }

    // Returns without a TLS close, since the client is meant to see silence and not an end. The
    // stop token is passed on so that the long wait does not hold up the server's stop.
    if (response.stallAfter) {
        sleepFor(std::chrono::hours(1), stop);
        return;
    }
    SSL_shutdown(ssl.get());
    if (response.closeAfter) {
        return;
    }
    // Let the client read to the end before the socket closes, so that no reset overtakes the response.
    ::shutdown(socket, SHUT_WR);
    // Discards what still arrives, without decrypting it. The loop ends at the client's end of
    // stream, at an error, or after 2 seconds of silence.
    pollfd descriptor{socket, POLLIN, 0};
    while (::poll(&descriptor, 1, 2000) > 0 && ::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace quenvar::test
