#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/platform/SystemResolver.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The basic checks of the default route: one lookup through the system resolver and one DNS-over-HTTPS query
// (JSON API) to each of three public resolvers, all of the same public sample name, so that no user data leaves.
class NetworkPathDiagnostics {
public:
    static constexpr std::string_view headerLine =
        "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true";
    static constexpr std::string_view cancelledLine = "network.diagnostics; result=cancelled";

    static constexpr std::chrono::milliseconds defaultProbeTimeout{5'000};
    // Our choice: a name reserved for examples, resolvable everywhere and owned by nobody the user talks to.
    static constexpr std::string_view defaultSampleName = "example.com";

    // The DNS-over-HTTPS resolvers, one per tag of the report; the query string is added to each URL.
    struct Endpoints {
        std::string cfHost = "https://cloudflare-dns.com/dns-query"; // "cf-host"
        std::string cfIP = "https://1.1.1.1/dns-query";              // "cf-ip"
        std::string googleHost = "https://dns.google/resolve";       // "google-host"
    };

    struct Options {
        std::string sampleName = std::string(defaultSampleName);
        Endpoints endpoints;
        // Each probe's own limit, the system lookup's included; the probes run side by side.
        std::chrono::milliseconds probeTimeout = defaultProbeTimeout;
        // Test hooks handed to every DNS-over-HTTPS request unchanged (see HTTPSRequest).
        std::optional<std::filesystem::path> caBundle;
        std::vector<std::string> connectTo;
        std::vector<std::string> resolve;
    };

    // The resolver, the transport and the clock must outlive every run.
    NetworkPathDiagnostics(SystemResolver& resolver, HTTPSTransport& transport, const Clock& clock);
    NetworkPathDiagnostics(SystemResolver& resolver, HTTPSTransport& transport, const Clock& clock, Options options);

    // Blocks until every probe has ended (about one probe time-out at most) and returns five lines joined by line
    // feeds: headerLine, "network.dns; path=system; code=…; ipv4=…; ipv6=…; ms=…", then one "network.doh; path=…;
    // result=…" line each for cf-host, cf-ip and google-host, in that order. A stop request, before the start or
    // while probes run (they are aborted), gives cancelledLine alone. Never throws.
    std::string run(std::stop_token stop) const noexcept;

private:
    std::string systemLine(std::stop_token stop) const;
    std::string encryptedLine(std::string_view tag, const std::string& endpoint, std::stop_token stop) const;

    SystemResolver& resolver_;
    HTTPSTransport& transport_;
    const Clock& clock_;
    Options options_;
};

} // namespace quenvar
