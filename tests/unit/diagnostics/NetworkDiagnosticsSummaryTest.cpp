/*
 * Pins how the text of a network check becomes one verdict, and how one line of it splits into
 * fields. The verdict test joins ready-made lines into reports and varies a detail per row. The
 * field test covers the "key=value" pieces, such as code, path and result, that those lines are
 * made of.
 */
#include "QuenvarCore/diagnostics/NetworkDiagnosticsSummary.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Summary = NetworkDiagnosticsSummary;

// Carries no weight in the verdict: rows without this line still expect available.
constexpr const char* header =
    "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true\n";
// Each of these lines ends in a line feed, so they can be joined directly into a report.
constexpr const char* dnsOk = "network.dns; path=system; code=0; ipv4=2; ipv6=1; ms=12\n";
constexpr const char* cfHostOk = "network.doh; path=cf-host; result=ok; status=200; answers=1; ms=30\n";
constexpr const char* cfIPOk = "network.doh; path=cf-ip; result=ok; status=200; answers=1; ms=31\n";
constexpr const char* googleOk = "network.doh; path=google-host; result=ok; status=200; answers=1; ms=40\n";

// The resolver counts when its first line has code exactly 0 and an address count above 0. With
// it, three distinct encrypted paths give available and fewer give partial, even none. Without it,
// the rows with two or three answering paths give secureOnly, and those with none give
// unavailable.
TEST(NetworkDiagnosticsSummaryTest, VerdictOfACheckText) {
    struct Row {
        const char* name;
        std::string report;
        Summary expected;
    };
    // The first operand must be a std::string, since two const char pointers cannot be added.
    const std::string allEncrypted = std::string(cfHostOk) + cfIPOk + googleOk;
    // The oversized count has 20 digits and exceeds 18446744073709551615, the largest unsigned
    // 64-bit value. With no ipv6 field to fall back on, that resolver line fails.
    const Row rows[] = {
        {"everything answered", std::string(header) + dnsOk + allEncrypted, Summary::available},
        {"IPv6 counts when IPv4 is 0, two paths only",
         "network.dns; path=system; code=0; ipv4=0; ipv6=2; ms=3\n" + std::string(cfHostOk) + cfIPOk, Summary::partial},
        {"resolver code 8 with two paths",
         "network.dns; path=system; code=8; ipv4=0; ipv6=2; ms=3\n" + std::string(cfHostOk) + cfIPOk,
         Summary::secureOnly},
        {"resolver code 0 without addresses", "network.dns; path=system; code=0; ipv4=0; ipv6=0\n" + allEncrypted,
         Summary::secureOnly},
        {"code must be exactly 0", "network.dns; path=system; code=00; ipv4=1\n" + allEncrypted, Summary::secureOnly},
        {"a count that is not a number fails over to IPv6", "network.dns; code=0; ipv4=two; ipv6=1\n" + allEncrypted,
         Summary::available},
        {"a count past 64 bits is no number", "network.dns; code=0; ipv4=99999999999999999999\n" + allEncrypted,
         Summary::secureOnly},
        {"only the first resolver line counts",
         "network.dns; code=8; ipv4=0\nnetwork.dns; code=0; ipv4=1\n" + allEncrypted, Summary::secureOnly},
        {"no resolver line", allEncrypted, Summary::secureOnly},
        {"empty text", "", Summary::unavailable},
        {"the cancelled line", "network.diagnostics; result=cancelled", Summary::unavailable},
        {"a path counts once however often it is named", std::string(dnsOk) + cfHostOk + cfHostOk + cfHostOk,
         Summary::partial},
        {"an unknown path does not count", "network.dns; code=8\nnetwork.doh; path=quad9; result=ok\n",
         Summary::unavailable},
        {"result must be exactly ok", std::string(dnsOk) + "network.doh; path=cf-host; result=OK\n" + cfIPOk + googleOk,
         Summary::partial},
        {"failed probes", std::string(dnsOk) + "network.doh; path=cf-host; result=failed; error=timedOut\n",
         Summary::partial},
        {"lines must begin with the event", std::string(" ") + dnsOk + allEncrypted, Summary::secureOnly},
        {"empty lines in between", std::string("\n\n") + dnsOk + "\n" + allEncrypted + "\n", Summary::available},
        {"no final line feed", std::string(dnsOk) + cfHostOk + cfIPOk + "network.doh; path=google-host; result=ok",
         Summary::available},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing names makes a failed row print readable verdicts.
        EXPECT_EQ(networkDiagnosticsSummaryName(summarizeNetworkDiagnostics(row.report)),
                  networkDiagnosticsSummaryName(row.expected));
    }
}

// Pieces are split at ";" and then at their first "=", so "a==b" gives the value "=b". A piece
// without "=", or with an empty key or value, is dropped, which is how the event name disappears.
// A repeated key keeps its last value.
TEST(NetworkDiagnosticsSummaryTest, FieldsOfALine) {
    using Fields = std::map<std::string, std::string, std::less<>>;
    struct Row {
        const char* line;
        Fields expected;
    };
    // Spaces and tabs are trimmed at the ends of a piece but not around "=": "key = v" yields "key
    // " with a trailing space and " v" with a leading one.
    const Row rows[] = {
        {"network.dns; path=system; code=0; ms=4", {{"path", "system"}, {"code", "0"}, {"ms", "4"}}},
        {"url=https://a.test/q?x=1", {{"url", "https://a.test/q?x=1"}}},
        {"a==b", {{"a", "=b"}}},
        {"=b; c=; =; plain", {}},
        {"k=1; k=2", {{"k", "2"}}},
        {"\t x=y \t;;;", {{"x", "y"}}},
        {"key = v", {{"key ", " v"}}},
        {"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(networkDiagnosticsFields(row.line), row.expected);
    }
}

} // namespace
} // namespace quenvar
