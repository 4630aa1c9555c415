/*
 * Checks redactDiagnosticText(), which replaces private parts of diagnostic text with a marker and
 * leaves the rest readable. A table of short inputs fixes what goes and what stays, a chain of
 * address-like pieces tests the fallback for text that does not settle, and large generated logs
 * and repetitive strings bound the running time. Nearly every check also feeds the result back in,
 * because redacting text a second time must not change it. The timed tests share timeToRedact()
 * and one bound that depends on the build.
 */
#include "QuenvarCore/diagnostics/Redaction.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// One input with its exact output. The views point at string literals, which live for the whole
// program, so a row owns nothing.
struct Row {
    // Printed with a failure to tell which row it came from.
    const char* name;
    std::string_view input;
    // Equal to input for the rows that must pass through untouched; those guard against redacting
    // too much.
    std::string_view expected;
};

using namespace std::string_view_literals;

const Row rows[] = {
    // URLs of any scheme
    {"https URL", "fetch https://sub.example.com/AbCd?x=1 done", "fetch [redacted] done"},
    {"vless share link", "vless://123e4567-e89b-12d3-a456-426614174000@203.0.113.5:443?security=reality&pbk=Zm9v#DE",
     "[redacted]"},
    {"socks URL with credentials", "proxy=socks5h://user:pw@127.0.0.1:10889", "proxy=[redacted]"},
    {"URL in parentheses", "(see https://a.example/x) ok", "(see [redacted]) ok"},
    {"URL before a closing bracket", "[https://a.example/x]", "[[redacted]]"},
    {"URL before a period", "open https://a.example/x.", "open [redacted]."},
    {"URL as a log field", "fetch; url=https://a.example/x; status=200", "fetch; url=[redacted]; status=200"},
    {"URL in JSON", R"({"url":"https://a.example/x","n":1})", R"({"url":"[redacted]","n":1})"},
    {"URL in escaped JSON", R"({\"url\":\"https://a.example/x\"})", R"({\"url\":\"[redacted]\"})"},
    {"URL with non-ASCII path", "Ошибка: https://a.example/путь — повторите", "Ошибка: [redacted] — повторите"},
    {"URL with JSON-escaped slashes", R"({"url":"https:\/\/sub.example.com\/AbCdEfGh12345678"})",
     R"({"url":"[redacted]"})"},
    {"URL with escaped slashes in escaped JSON", R"({\"url\":\"https:\\\/\\\/sub.example.com\\\/AbCd\"})",
     R"({\"url\":\"[redacted]\"})"},
    {"percent-encoded URL", "open?u=https%3A%2F%2Fsub.example.com%2FAbCdEfGh12345678 done", "open?u=[redacted] done"},
    {"percent-encoded URL, lower-case digits", "https%3a%2f%2fsub.example.com%2fAbCd", "[redacted]"},
    {"twice percent-encoded URL", "u=https%253A%252F%252Fsub.example.com%252FAbCd&n=1", "u=[redacted]"},
    {"half-encoded separator", "https:%2F%2Fsub.example.com/AbCd", "[redacted]"},

    // e-mail addresses
    {"e-mail address", "contact user.name+tag@mail.example.org now", "contact [redacted] now"},
    {"user at a dotless host", "root@localhost", "root@localhost"},

    // UUIDs and long hex runs
    {"UUID lower case", "id 123e4567-e89b-12d3-a456-426614174000 end", "id [redacted] end"},
    {"UUID upper case", "123E4567-E89B-12D3-A456-426614174000", "[redacted]"},
    {"UUID glued to more hex", "x123e4567-e89b-12d3-a456-426614174000ff", "x[redacted]"},
    {"32 hex digits", "installation 0123456789abcdef0123456789ABCDEF", "installation [redacted]"},
    {"64 hex digits", "sha256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha256=[redacted]"},
    {"31 hex digits", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},

    // IPv4
    {"IPv4 with port", "connect 203.0.113.5:443 failed", "connect [redacted]:443 failed"},
    {"IPv4 network", "route 198.51.100.0/24", "route [redacted]/24"},
    {"IPv4 after a protocol", "tcp:198.51.100.7:443", "tcp:[redacted]:443"},
    {"IPv4 glued to a word", "ab10.1.2.3", "ab[redacted]"},
    {"IPv4 range", "10.0.0.1-10.0.0.9", "[redacted]-[redacted]"},
    {"IPv4 loopback", "socks 127.0.0.1:10889 and 127.8.9.10", "socks 127.0.0.1:10889 and 127.8.9.10"},
    {"tunnel addresses", "tunnel 169.254.77.2/30 gateway 169.254.77.1", "tunnel 169.254.77.2/30 gateway 169.254.77.1"},
    {"other link-local addresses", "169.254.77.3 169.254.1.1", "[redacted] [redacted]"},
    {"unspecified addresses", "0.0.0.0/0 ::/0", "0.0.0.0/0 ::/0"},
    {"four-part number", "build 1.2.3.4", "build [redacted]"},

    // IPv6
    {"IPv6 compressed", "2001:db8::1", "[redacted]"},
    {"IPv6 full", "2001:0db8:0000:0000:0000:ff00:0042:8329", "[redacted]"},
    {"IPv6 mapped IPv4", "::ffff:198.51.100.1", "[redacted]"},
    {"IPv6 with port", "[2001:db8::1]:443", "[[redacted]]:443"},
    {"IPv6 with zone", "fe80::1%en0 up", "[redacted] up"},
    {"full IPv6 with a port", "peer 2001:db8:1:2:3:4:5:6:443 reset", "peer [redacted]:443 reset"},
    {"full IPv6 before more groups", "2001:db8:1:2:3:4:5:6:7:198.51.100.1", "[redacted]:7:[redacted]"},
    {"IPv6 after a key", "addr:2001:db8::2", "addr:[redacted]"},
    {"IPv6 before a colon", "peer 2001:db8::1: reset", "peer [redacted]: reset"},
    {"IPv6 loopback", "[::1]:10890 ::ffff:127.0.0.1", "[::1]:10890 ::ffff:127.0.0.1"},
    {"IPv6 tunnel address", "fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1/126"},
    {"scoped names", "ClientModel::add failed; std::string", "ClientModel::add failed; std::string"},

    // secret-named keys
    {"token field", "refresh; token=abc123; ok=true", "refresh; token=[redacted]; ok=true"},
    {"password field", "password=hunter2 next", "password=[redacted] next"},
    {"key in capitals", "PASSWORD=x", "PASSWORD=[redacted]"},
    {"header form", "X-Subscription-Token: AbC_dEf-123", "X-Subscription-Token: [redacted]"},
    {"snake-case suffix", "auth_token=xyz&port=443", "auth_token=[redacted]&port=443"},
    {"JSON keys", R"({"subscriptionToken":"tok","installationID":"0123"})",
     R"({"subscriptionToken":"[redacted]","installationID":"[redacted]"})"},
    {"JSON key with space", R"("publicKey": "Zm9vYmFy")", R"("publicKey": "[redacted]")"},
    {"JSON value with escaped quote", R"("secret":"a\"b, c","x":1)", R"("secret":"[redacted]","x":1)"},
    {"escaped JSON value", R"({\"privateKey\":\"ab\\\"cd\",\"x\":1})", R"({\"privateKey\":\"[redacted]\",\"x\":1})"},
    {"JSON array value", R"("shortIds":["6ba85179e30d4fc2",""],"x":1)", R"("shortIds":[redacted],"x":1)"},
    {"authorization phrase", "Authorization: Bearer eyJhbGciOi.abc", "Authorization: [redacted]"},
    {"bearer field", "session; bearer=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE; ok=true",
     "session; bearer=[redacted]; ok=true"},
    {"bearer JSON key", R"({"bearer":"AbCd.EfGh-IjKl"})", R"({"bearer":"[redacted]"})"},
    {"bearer token without a key", "header Bearer eyJhbGciOi.eyJzdWIi.c2ln end", "header Bearer [redacted] end"},
    {"bearer token after a tab, lower case", "sent bearer\tAbCd+/Ef== ok", "sent bearer\t[redacted] ok"},
    {"bearer inside a word", "unbearer x Bearers y", "unbearer x Bearers y"},
    {"secret words with more letters", "passwords=abc tokens=def secretKey=ghi private_keys=jkl",
     "passwords=[redacted] tokens=[redacted] secretKey=[redacted] private_keys=[redacted]"},
    {"JSON key with more letters", R"({"accessTokens":["a","b"],"n":1})", R"({"accessTokens":[redacted],"n":1})"},
    {"secret word with more letters and digits", "token2=abc", "token2=[redacted]"},
    {"authorization field", "request; authorization=Basic dXNlcjpwYXNz; status=401",
     "request; authorization=[redacted]; status=401"},
    {"cookie header", "Cookie: session=abc; theme=dark", "Cookie: [redacted]"},
    {"hwid header", "x-hwid: 5f2b0c", "x-hwid: [redacted]"},
    {"hwid limit header", "x-hwid-max-devices-reached: true", "x-hwid-max-devices-reached: true"},
    {"secret word before another segment", "token-present=true password_required=yes",
     "token-present=true password_required=yes"},
    {"exact-only names stay exact", "bypass=1 passive=2 sidebar=3 pwdx=4 pbkdf=5 passes=6",
     "bypass=1 passive=2 sidebar=3 pwdx=4 pbkdf=5 passes=6"},
    {"share-link parameters", "pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179",
     "pbk=[redacted]&sid=[redacted]"},
    {"SOCKS account", R"("user":"quenvar","pass":"s3cr3t" bypass=true)",
     R"("user":"quenvar","pass":"[redacted]" bypass=true)"},
    {"VLESS user id", R"("users":[{"id":"any-text-id","flow":""}])", R"("users":[{"id":"[redacted]","flow":""}])"},
    {"configuration payload", "configBase64=eyJ4IjoxfQ==", "configBase64=[redacted]"},
    {"key wins over the version rule", "password=1.2.3.4-beta", "password=[redacted]"},
    {"key wins without a pattern", "uuid=short", "uuid=[redacted]"},
    {"empty value", "token=; next=1", "token=; next=1"},
    {"unclosed quoted value", "\"token\":\"abc def\nnext=1", "\"token\":\"[redacted]\nnext=1"},

    // what stays
    {"attempt context", "attempt.context; id=0123456789abcdef; kind=connect; selection=auto; country=DE",
     "attempt.context; id=0123456789abcdef; kind=connect; selection=auto; country=DE"},
    {"network diagnostics",
     "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true",
     "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true"},
    {"resolver line", "network.dns; path=system; code=0; ipv4=2; ipv6=1; ms=12",
     "network.dns; path=system; code=0; ipv4=2; ipv6=1; ms=12"},
    {"support upload", "support.upload; stage=request; status=200", "support.upload; stage=request; status=200"},
    {"ports", "listening :443 port=10808", "listening :443 port=10808"},
    {"durations", "took 1.5s then 250ms", "took 1.5s then 250ms"},
    {"versions", "app.launch; version=1.0.0-app14; xray=26.1.23", "app.launch; version=1.0.0-app14; xray=26.1.23"},
    {"four-part versions", R"(version=1.2.3.4 version 1.2.3.4 v1.2.3.4 1.2.3.4-beta "version":"1.2.3.4")",
     R"(version=1.2.3.4 version 1.2.3.4 v1.2.3.4 1.2.3.4-beta "version":"1.2.3.4")"},
    {"five-part number", "oid 1.3.6.1.4", "oid 1.3.6.1.4"},
    {"times", "2026-12-26T10:00:00Z 10:00:00.123 2026-12-26T10:00:00.123+03:00",
     "2026-12-26T10:00:00Z 10:00:00.123 2026-12-26T10:00:00.123+03:00"},
    {"core text", "app/observatory/burst: error ping", "app/observatory/burst: error ping"},
    {"sink line", "[10:00:00.123] [Native] selection.ready; role=primary",
     "[10:00:00.123] [Native] selection.ready; role=primary"},
    {"marker", "[redacted]", "[redacted]"},
    {"marker as a value", R"(token=[redacted] "token":"[redacted]")", R"(token=[redacted] "token":"[redacted]")"},
    {"bytes that are not UTF-8", "\xff\xfe token=abc \xc3", "\xff\xfe token=[redacted] \xc3"},
    {"empty text", "", ""},

    // neighbours and ends
    {"URL then key", "https://a.example/x,token=abc", "[redacted]"},
    {"key then URL", "token=abc,https://a.example/x", "token=[redacted],[redacted]"},
    {"address glued to a long hex run", "1:2:3:4:5:6:7:8:0123456789abcdef0123456789abcdef", "[redacted]:[redacted]"},
    {"secret at the start", "token=abc rest", "token=[redacted] rest"},
    {"address at the end", "peer 203.0.113.5", "peer [redacted]"},
    {"URL at the end", "see https://a.example", "see [redacted]"},
    {"mixed line",
     "[10:00:00.123] [HelperIPC] start; url=https://sub.example.com/AbCd; peer=203.0.113.5:443; "
     "id=0123456789abcdef; uuid=123e4567-e89b-12d3-a456-426614174000; took 250ms",
     "[10:00:00.123] [HelperIPC] start; url=[redacted]; peer=[redacted]:443; id=0123456789abcdef; uuid=[redacted]; "
     "took 250ms"},
};

TEST(Redaction, EachPatternAndWhatStays) {
    // A failed row does not stop the loop, so one run lists all rows that broke.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string once = redactDiagnosticText(row.input);
        EXPECT_EQ(once, row.expected);
        // In password=[redacted] the key still stands before the marker, so the second pass meets
        // the same rule again; it has to accept the marker as a finished value and not wrap or
        // extend it.
        EXPECT_EQ(redactDiagnosticText(once), once) << "not idempotent";
    }
}

// Each of these address-like pieces only counts once its neighbour is replaced, so the chain outlasts the passes;
// the word holding it becomes one marker and the rest of the text stays as it was.
TEST(Redaction, AChainOfFindsBecomesOneMarker) {
    std::string chain;
    for (int piece = 0; piece < 40; ++piece) {
        // The %d is plain text, no number is filled in. Forty equal pieces of 10 characters make
        // one word of 400 without a space.
        chain += "::f%d.hort";
    }
    // The chain stands once in the middle and once at the very end, with harmless fields around
    // it. The id has 16 hex digits, too few for the rule on long hex runs, so it must survive.
    const std::string input = "id=0123456789abcdef " + chain + " ms=12\nport=10808 " + chain;
    const std::string once = redactDiagnosticText(input);
    // Each chain collapses to a single marker, bounded by the space or the end of the text. The
    // fields and the line break between the chains show that the fallback takes the word, not the
    // line or the whole text.
    EXPECT_EQ(once, "id=0123456789abcdef [redacted] ms=12\nport=10808 [redacted]");
    EXPECT_EQ(redactDiagnosticText(once), once);
}

// Returns at least size bytes made of whole lines, so the result can be longer by less than one
// line. The same size gives the same text every time.
std::string mixedLog(std::size_t size) {
    // Lines with something to hide alternate with lines that must stay as they are, so the timing
    // covers both finding and passing over. Non-ASCII text is included because its bytes must get
    // through as well. Later searches depend on these exact values; change both together.
    static const std::vector<std::string_view> lines = {
        "[10:00:00.123] [macOS] attempt.context; id=0123456789abcdef; kind=connect; selection=auto; country=DE\n",
        "[10:00:00.124] [HelperIPC] start; url=https://sub.example.com/AbCdEfGh; peer=203.0.113.5:443\n",
        "[10:00:00.125] [Native] network.dns; path=system; code=0; ipv4=2; ipv6=1; ms=12\n",
        "2026/12/26 10:00:00 [Info] app/observatory/burst: error ping tcp:[2001:db8::1]:443 via 169.254.77.2\n",
        "{\"subscriptionToken\":\"AbCd_EfGh\",\"installationID\":\"0123456789abcdef0123456789abcdef\"}\n",
        "[10:00:00.126] [macOS] session.phase; from=connecting; to=connected; took 1.5s; Подключение заняло 250 мс\n",
        "vless://123e4567-e89b-12d3-a456-426614174000@198.51.100.9:443?pbk=Zm9v&sid=ab#DE user@mail.example.org\n",
    };
    std::string text;
    // The extra 256 bytes cover the last line running past size, as each line is shorter than
    // that, so the text is built without growing the buffer.
    text.reserve(size + 256);
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += lines[i % lines.size()];
    }
    return text;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow each memory access, so these builds get twenty times the normal limit.
constexpr auto timeBound = std::chrono::milliseconds(4000);
#else
// For the 2 MiB inputs below this asks for about 10 MiB per second.
constexpr auto timeBound = std::chrono::milliseconds(200);
#endif

// The best of three runs: a slow scanner is slow every time, a loaded machine only now and then.
std::chrono::milliseconds timeToRedact(const std::string& text, std::string& result) {
    // Starts at the largest duration so that the first run always replaces it.
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        // Overwritten by each run; the caller receives the last output, which is as good as any
        // since the input does not change.
        result = redactDiagnosticText(text);
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    // The cast drops fractions, which cannot let a slow run pass: 200.9 ms becomes 200, and that
    // is not below 200.
    return std::chrono::duration_cast<std::chrono::milliseconds>(best);
}

TEST(Redaction, TwoMebibytesOfMixedLogInTime) {
    const std::string log = mixedLog(2 * 1024 * 1024);
    std::string result;
    // Both sides are in milliseconds, so the bare counts compare correctly and print as numbers on
    // failure. The call also fills result for the searches below.
    EXPECT_LT(timeToRedact(log, result).count(), timeBound.count());
    // One leftover among the thousands of repeats is enough to fail, so this covers the whole text
    // and not just its start.
    EXPECT_EQ(result.find("203.0.113.5"), std::string::npos);
    // These letters occur in a URL path and in a subscriptionToken value, so one search checks the
    // URL rule and the key rule.
    EXPECT_EQ(result.find("AbCd"), std::string::npos);
    // The last two searches prove that the output was not simply emptied: a short id and a tunnel
    // address must still be there.
    EXPECT_NE(result.find("id=0123456789abcdef; kind=connect"), std::string::npos);
    EXPECT_NE(result.find("via 169.254.77.2"), std::string::npos);
}

// Inputs that make a careless scanner rescan what it already passed.
TEST(Redaction, RepetitiveInputsStayLinear) {
    // Each unit, repeated, keeps offering the start of a pattern or a match directly followed by
    // the next. With a two-byte unit, 2 MiB hold 1,048,576 starts; a scanner that read to the end
    // from each would touch about a million million bytes and miss the bound by far. A new pattern
    // in the redactor deserves a unit here that repeats its opening.
    const std::vector<std::pair<const char*, std::string_view>> units = {
        {"at signs", "a@"},
        {"colons", "a:"},
        {"scheme separators", "a://"},
        {"unclosed quoted keys", "\"token\":\""},
        {"keys without values", "token="},
        {"uuid prefixes", "01234567-0123-"},
        {"dotted numbers", "1.2.3."},
        {"hex words", "abcdef0 "},
        {"open brackets", "token=[{"},
        {"bearer words", "Bearer "},
        {"encoded separators", "a%253A%2F"},
        {"escaped slashes", "a:\\/\\\\"},
        {"long keys", "x_passwordsAndMore="},
        {"address groups", "1:2:3:4:5:6:7:8:"},
    };
    for (const auto& [name, unit] : units) {
        SCOPED_TRACE(name);
        std::string text;
        // Only whole units are added, so the text may end slightly above 2 MiB but never inside a
        // unit.
        while (text.size() < 2 * 1024 * 1024) {
            text += unit;
        }
        std::string result;
        EXPECT_LT(timeToRedact(text, result).count(), timeBound.count());
        // No expected output is written down for these inputs; that a second pass changes nothing
        // is the only check on content. It runs outside the timed part.
        EXPECT_EQ(redactDiagnosticText(result), result);
    }
}

} // namespace
} // namespace quenvar
