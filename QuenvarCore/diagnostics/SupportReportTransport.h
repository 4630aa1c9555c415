#pragma once

#include "QuenvarCore/diagnostics/SupportReport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

struct addrinfo;

namespace quenvar {

// Uploads one prepared support report: an HTTP/1.1 POST of its body to "/support/v1/reports" over TLS, answered
// by a receipt identifier. Each uploader serves exactly one upload, on a thread of its own.
class SupportReportTransport {
public:
    // Receives the upload's progress lines, which name neither the host nor the receipt; called on the uploader's
    // thread. Their fields are our choice: "support.upload; stage=start; bytes=N" when the upload begins, then one
    // end line "support.upload; result=ok|failed|timeout|cancelled|rate-limited[; stage=S]; ms=N", where S is the
    // step it stopped in (start, lookup, connect, tls, send, receive, reply).
    using Event = std::function<void(std::string_view line)>;

    static constexpr std::chrono::milliseconds uploadDeadline = std::chrono::seconds(25);
    static constexpr std::string_view requestPath = "/support/v1/reports";

    // A numeric IP address and port, reached without any name look-up.
    struct Address {
        std::string ip;
        std::uint16_t port;
    };

    // getaddrinfo's contract: the list it leaves in `result` is released with freeaddrinfo. Tests put a look-up of
    // their own in place of the system resolver.
    using NameLookup =
        std::function<int(const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** result)>;

    struct Settings {
        std::string host; // the TLS server name, the name the certificate must carry, the Host header
        std::uint16_t port = 443;
        // A PEM file of trusted certificate authorities; the system's trust store when absent.
        std::optional<std::string> certificateAuthorities;
        // Where to connect instead of the addresses the resolver gives for host and port.
        std::optional<Address> connectTo;
        // Resolves host and port when connectTo is absent; the system's getaddrinfo when empty.
        NameLookup lookup;
        // Covers the whole upload: look-up, connect, handshake, request and reply.
        std::chrono::milliseconds deadline = uploadDeadline;

        // The support host of ServiceEndpoints::standard() on port 443 with the system's trust store.
        static Settings standard();
    };

    explicit SupportReportTransport(Event event);
    SupportReportTransport(Event event, Settings settings);
    // Cancels an upload still running and waits for it to end.
    ~SupportReportTransport();
    SupportReportTransport(const SupportReportTransport&) = delete;
    SupportReportTransport& operator=(const SupportReportTransport&) = delete;

    // Starts the upload and returns its receipt ("QV-" and 20 upper-case hexadecimal digits) through the future.
    // The future throws CancellationError when `stop` was requested before or during the upload,
    // SupportReport::Failure rateLimited for HTTP 429, invalid when this uploader was already asked to submit, and
    // unavailable for every other failure, the deadline included.
    std::future<std::string> submit(SupportReport::Prepared report, std::stop_token stop = {});

private:
    void upload(const SupportReport::Prepared& report, std::stop_token callerStop, std::stop_token ownStop,
                std::promise<std::string>& promise);

    Event event_;
    Settings settings_;
    std::atomic<bool> submitted_{false};
    // Last, so that it ends before the members the upload uses.
    std::jthread worker_;
};

} // namespace quenvar
