/*
 * Reduces a network check text to one of four verdicts. summarizeNetworkDiagnostics walks the text
 * line by line and lets networkDiagnosticsFields split the two kinds of line it cares about. From
 * them it gathers the system resolver's result and the set of encrypted paths that answered, and
 * the verdict follows from these two alone. Malformed pieces are skipped and unreadable counts are
 * taken as not above 0, so odd input lowers the verdict instead of raising an error.
 */
#include "QuenvarCore/diagnostics/NetworkDiagnosticsSummary.h"

#include "QuenvarCore/base/Ascii.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace quenvar {
namespace {

// Whether the text is a decimal integer (optional sign, 64 bits) greater than 0.
bool isPositiveInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends here as well.
    if (text.empty()) {
        return false;
    }
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so the result cannot pass the signed 64-bit maximum,
        // 9223372036854775807. With magnitude 922337203685477580, digit 7 gives the bound
        // 922337203685477580 and is accepted, while digit 8 gives 922337203685477579 and is
        // refused.
        if (magnitude > (std::uint64_t(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    return !negative && magnitude > 0;
}

// A missing key counts the same as a value that is zero, negative or no number.
bool countsAbove0(const std::map<std::string, std::string, std::less<>>& fields, std::string_view key) {
    auto found = fields.find(key);
    if (found == fields.end()) {
        return false;
    }
    return isPositiveInteger(found->second);
}

} // namespace

std::string_view networkDiagnosticsSummaryName(NetworkDiagnosticsSummary summary) noexcept {
    switch (summary) {
    case NetworkDiagnosticsSummary::available:
        return "available";
    case NetworkDiagnosticsSummary::partial:
        return "partial";
    case NetworkDiagnosticsSummary::secureOnly:
        return "secureOnly";
    case NetworkDiagnosticsSummary::unavailable:
        return "unavailable";
    }
    return "unavailable";
}

std::map<std::string, std::string, std::less<>> networkDiagnosticsFields(std::string_view line) {
    std::map<std::string, std::string, std::less<>> fields;
    while (!line.empty()) {
        const std::size_t end = line.find(';');
        std::string_view piece = trimmedAscii(line.substr(0, end), asciiSpaceAndTab);
        // Without a further ';' the piece above took all that remained, and the emptied line ends
        // the loop.
        line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
        const std::size_t equals = piece.find('=');
        // This also drops a line's leading tag: "network.dns" in "network.dns; code=0" has no '='.
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size()) {
            continue;
        }
        // Only the piece as a whole was trimmed, so "code = 0" is stored under "code " and a
        // lookup of "code" misses it.
        fields.insert_or_assign(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
    }
    return fields;
}

NetworkDiagnosticsSummary summarizeNetworkDiagnostics(std::string_view report) {
    static constexpr std::array<std::string_view, 3> encryptedPaths{"cf-host", "cf-ip", "google-host"};
    // Empty until a system line has been read, so the first one decides even when it fails.
    std::optional<bool> resolverPasses;
    std::set<std::string_view> answered;
    while (!report.empty()) {
        const std::size_t end = report.find('\n');
        const std::string_view line = report.substr(0, end);
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        if (!resolverPasses && line.starts_with("network.dns;")) {
            const auto fields = networkDiagnosticsFields(line);
            auto code = fields.find("code");
            // Compared as text, so "00" does not pass.
            const bool codeIs0 = code != fields.end() && code->second == "0";
            resolverPasses = codeIs0 && (countsAbove0(fields, "ipv4") || countsAbove0(fields, "ipv6"));
        } else if (line.starts_with("network.doh;")) {
            const auto fields = networkDiagnosticsFields(line);
            auto result = fields.find("result");
            auto path = fields.find("path");
            if (result == fields.end() || result->second != "ok" || path == fields.end()) {
                continue;
            }
            for (std::string_view known : encryptedPaths) {
                if (path->second == known) {
                    // Stores the view from encryptedPaths, which is static. A view of path->second
                    // would dangle once fields is destroyed at the end of this branch.
                    answered.insert(known);
                }
            }
        }
    }
    const bool resolver = resolverPasses.value_or(false);
    if (resolver) {
        // The set holds nothing but entries of encryptedPaths, so equal sizes mean that each of
        // them answered.
        return answered.size() == encryptedPaths.size() ? NetworkDiagnosticsSummary::available
                                                        : NetworkDiagnosticsSummary::partial;
    }
    return answered.empty() ? NetworkDiagnosticsSummary::unavailable : NetworkDiagnosticsSummary::secureOnly;
}

} // namespace quenvar
