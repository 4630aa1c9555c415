#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quenvar {

// The verdict over one network check text, in this order.
enum class NetworkDiagnosticsSummary {
    available,   // the system resolver and all three encrypted resolvers answered
    partial,     // the system resolver answered, not every encrypted one did
    secureOnly,  // the system resolver failed, at least one encrypted resolver answered
    unavailable, // nothing answered
};

std::string_view networkDiagnosticsSummaryName(NetworkDiagnosticsSummary summary) noexcept;

// The verdict of a check text: the first "network.dns;" line passes with code 0 and an "ipv4" (failing that, "ipv6")
// count above 0; each "network.doh;" line with result ok counts its path once when it is cf-host, cf-ip or
// google-host. A text without a system-resolver line counts as a failed resolver.
NetworkDiagnosticsSummary summarizeNetworkDiagnostics(std::string_view report);

// The "key=value" pieces of one log line (pieces separated by ";", trimmed of spaces and tabs). A piece counts only
// with text on both sides of its first "="; the value keeps any further "=". A later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> networkDiagnosticsFields(std::string_view line);

} // namespace quenvar
