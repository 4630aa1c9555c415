/*
 * Runs Url::parse and Url::resolve over tables of texts and compares the results part by part. One
 * table pairs accepted texts with their normalized form and their parts, one holds texts for which
 * parse gives no value, and the last resolves references against a parsed base. The tests share no
 * state, and SCOPED_TRACE names the row at which a check fails.
 */
#include "QuenvarCore/base/Url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// libcurl normalizes what the written text says; the parts keep the written form so that strict checks see it.
TEST(Url, KeepsTheWrittenPartsWherelibcurlNormalizes) {
    struct Row {
        std::string_view name;
        std::string_view text;
        std::string normalized;
        std::string host;
        // The number, not the written digits: ":0443" gives 443. A colon with nothing after it
        // counts as no port.
        std::optional<std::uint16_t> port;
        bool userInfo;
        // Empty when the text has no path, although text() then gains a slash. "/b/../c" stays as
        // it is here and becomes "/c" in text().
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const std::vector<Row> rows = {
        {"plain", "https://a.example/x", "https://a.example/x", "a.example", {}, false, "/x", {}, {}},
        {"scheme case", "HTTPS://A.Example/x", "https://A.Example/x", "A.Example", {}, false, "/x", {}, {}},
        {"no path", "https://a.example", "https://a.example/", "a.example", {}, false, "", {}, {}},
        {"port", "https://a.example:443/", "https://a.example:443/", "a.example", 443, false, "/", {}, {}},
        {"leading zero port",
         "https://a.example:0443/",
         "https://a.example:443/",
         "a.example",
         443,
         false,
         "/",
         {},
         {}},
        {"empty port", "https://a.example:/", "https://a.example/", "a.example", {}, false, "/", {}, {}},
        {"empty user", "https://@a.example/", "https://@a.example/", "a.example", {}, true, "/", {}, {}},
        {"dot segments", "https://a.example/b/../c", "https://a.example/c", "a.example", {}, false, "/b/../c", {}, {}},
        {"empty query", "https://a.example/?", "https://a.example/", "a.example", {}, false, "/", "", {}},
        {"empty fragment", "https://a.example/#", "https://a.example/", "a.example", {}, false, "/", {}, ""},
        {"query without path", "https://a.example?q", "https://a.example/?q", "a.example", {}, false, "", "q", {}},
        {"trailing dot", "https://a.example./", "https://a.example./", "a.example.", {}, false, "/", {}, {}},
        {"empty label", "https://a..example/", "https://a..example/", "a..example", {}, false, "/", {}, {}},
        {"percent in path", "https://a.example/%zz", "https://a.example/%zz", "a.example", {}, false, "/%zz", {}, {}},
        {"raw UTF-8 host",
         "https://пример.example/",
         "https://пример.example/",
         "пример.example",
         {},
         false,
         "/",
         {},
         {}},
        {"IPv6", "https://[::1]:8443/", "https://[::1]:8443/", "[::1]", 8443, false, "/", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        const auto url = Url::parse(row.text);
        // Has to be fatal because the checks below dereference url. A row that does not parse
        // therefore ends the test, and the rows after it are not run.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->text(), row.normalized);
        EXPECT_EQ(url->scheme(), "https");
        EXPECT_EQ(url->host(), row.host);
        EXPECT_EQ(url->port(), row.port);
        EXPECT_EQ(url->hasUserInfo(), row.userInfo);
        EXPECT_EQ(url->path(), row.path);
        EXPECT_EQ(url->query(), row.query);
        EXPECT_EQ(url->fragment(), row.fragment);
    }
}

// What libcurl itself refuses, and what it accepts but reads differently from the written text.
TEST(Url, RefusesTextsThatAreNoAbsoluteURL) {
    // 65536 is one more than a 16-bit port can hold. The last row states its length, 18 characters
    // up to the slash plus the NUL and the x, because a view made from the bare literal would stop
    // at the NUL and test a well-formed URL instead.
    const std::vector<std::string_view> refused = {
        "",
        "a.example/x",
        "/x",
        " https://a.example/",
        "https://a.example/a b",
        "https://a.example/a\x01",
        "https:\\\\a.example\\x",
        "https://a.example\\x",
        "https:a.example/",
        "https:/a.example/",
        "https:///a.example/",
        "https://a%2eexample/",
        "https://0x7f.1/",
        "https://a.example:65536/",
        "https://a.example:+443/",
        "unknownscheme://a.example/",
        std::string_view("https://a.example/\0x", 20),
    };
    for (const auto text : refused) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(Url::parse(text), std::nullopt);
    }
}

// "other" replaces the last segment of /s/abc and drops the query, which gives /s/other.
// "//evil.example/x" takes over just the scheme. resolve sets no limit on host or scheme, so a
// caller that wants one has to check the result.
TEST(Url, ResolvesARedirectReferenceAgainstTheBase) {
    const auto base = Url::parse("https://sub.quenvar.net/s/abc?x=1");
    ASSERT_TRUE(base);
    const struct {
        const char* reference;
        const char* resolved; // "" for none
    } rows[] = {
        {"/s/new", "https://sub.quenvar.net/s/new"},
        {"other", "https://sub.quenvar.net/s/other"},
        {"https://api.quenvar.net/x", "https://api.quenvar.net/x"},
        {"//evil.example/x", "https://evil.example/x"},
        {"http://sub.quenvar.net/", "http://sub.quenvar.net/"},
        {"https://", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reference);
        const auto resolved = base->resolve(row.reference);
        // A reference without a result is turned into "", so that one comparison serves both kinds
        // of row.
        EXPECT_EQ(resolved ? resolved->text() : "", row.resolved);
    }
}

} // namespace
} // namespace quenvar
