#include "QuenvarCore/subscription/SubscriptionAddress.h"

#include "QuenvarCore/base/ClientFailure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The code of the ClientFailure the check throws; none when it accepts.
std::optional<ClientFailureCode> failureOf(std::string_view text) {
    try {
        SubscriptionAddress::validate(text);
        return std::nullopt;
    } catch (const ClientFailure& failure) {
        return failure.code();
    }
}

// A link on the service's domain of exactly `bytes` UTF-8 bytes, its path mostly Cyrillic (two bytes a letter).
std::string linkOfBytes(std::size_t bytes) {
    std::string link = "https://sub.quenvar.net/";
    while (link.size() + 2 <= bytes) {
        link += "д";
    }
    while (link.size() < bytes) {
        link += "a";
    }
    return link;
}

TEST(SubscriptionAddress, AcceptsLinksOnTheServiceDomain) {
    const std::vector<std::string_view> accepted = {
        "https://quenvar.net/abc",
        "https://sub.quenvar.net/abc",
        "https://deep.sub.quenvar.net/",
        "https://sub.quenvar.net",
        "HTTPS://Sub.QUENVAR.net/Token",
        "hTtPs://sub.quenvar.net/x",
        "https://sub.quenvar.net:443/abc",
        "https://sub.quenvar.net/abc?token=1&b=%20",
        "https://a-b.9x.quenvar.net/",
        "https://xn--e1afmkfd.quenvar.net/",
        "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.quenvar.net/",
        " \t https://sub.quenvar.net/abc \r\n",
        "\u00A0https://sub.quenvar.net/abc\u2028",
        "https://sub.quenvar.net/%zz",
    };
    for (const auto text : accepted) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(failureOf(text), std::nullopt);
    }
}

TEST(SubscriptionAddress, RefusesEveryBrokenRule) {
    struct Row {
        std::string_view name;
        std::string_view text;
    };
    const std::vector<Row> rows = {
        {"empty", ""},
        {"blank", " \n "},
        {"not a URL", "not a url"},
        {"no scheme", "sub.quenvar.net/abc"},
        {"http", "http://sub.quenvar.net/abc"},
        {"other scheme", "ftp://sub.quenvar.net/abc"},
        {"import link", "quenvar://import?url=https://sub.quenvar.net/abc"},
        {"one slash", "https:/sub.quenvar.net/abc"},
        {"three slashes", "https:///sub.quenvar.net/abc"},
        {"no slashes", "https:sub.quenvar.net/abc"},
        {"backslash authority", "https:\\\\sub.quenvar.net\\abc"},
        {"backslash path", "https://sub.quenvar.net\\abc"},
        {"space inside", "https://sub.quenvar.net/a b"},
        {"tab inside", "https://sub.quenvar.net/a\tb"},
        {"NUL inside", std::string_view("https://sub.quenvar.net/a\0b", 27)},
        {"user", "https://user@sub.quenvar.net/abc"},
        {"user and password", "https://user:secret@sub.quenvar.net/abc"},
        {"empty user", "https://@sub.quenvar.net/abc"},
        {"empty user and password", "https://:@sub.quenvar.net/abc"},
        {"user naming the domain", "https://sub.quenvar.net@evil.example/abc"},
        {"fragment", "https://sub.quenvar.net/abc#part"},
        {"empty fragment", "https://sub.quenvar.net/abc#"},
        {"port 8443", "https://sub.quenvar.net:8443/abc"},
        {"port 80", "https://sub.quenvar.net:80/abc"},
        {"port 0", "https://sub.quenvar.net:0/abc"},
        {"port too large", "https://sub.quenvar.net:65536/abc"},
        {"trailing dot", "https://sub.quenvar.net./abc"},
        {"domain with trailing dot", "https://quenvar.net./abc"},
        {"percent-encoded dot", "https://sub%2equenvar.net/abc"},
        {"percent in host", "https://s%41b.quenvar.net/abc"},
        {"empty label", "https://sub..quenvar.net/abc"},
        {"leading dot", "https://.quenvar.net/abc"},
        {"label starts with hyphen", "https://-sub.quenvar.net/abc"},
        {"label ends with hyphen", "https://sub-.quenvar.net/abc"},
        {"underscore", "https://a_b.quenvar.net/abc"},
        {"label of 64", "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.quenvar.net/"},
        {"Cyrillic label", "https://пример.quenvar.net/abc"},
        {"Kelvin sign", "https://\u212A.quenvar.net/abc"},
        {"suffix without a dot", "https://evilquenvar.net/abc"},
        {"domain as a label", "https://quenvar.net.evil.example/abc"},
        {"longer top-level label", "https://sub.quenvar.network/abc"},
        {"other domain", "https://example.com/abc"},
        {"IPv4", "https://192.0.2.1/abc"},
        {"IPv6", "https://[2001:db8::1]/abc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(failureOf(row.text), ClientFailureCode::address);
    }
}

TEST(SubscriptionAddress, LengthIsCountedInBytesAfterTrimming) {
    EXPECT_EQ(linkOfBytes(8192).size(), 8192u);
    EXPECT_EQ(failureOf(linkOfBytes(8192)), std::nullopt);
    EXPECT_EQ(failureOf("  " + linkOfBytes(8192) + "\n"), std::nullopt);
    EXPECT_EQ(failureOf(linkOfBytes(8193)), ClientFailureCode::address);
    // The same 8193 bytes with the odd byte in Cyrillic: a letter is two bytes, not one character.
    std::string cyrillicEnd = linkOfBytes(8191);
    cyrillicEnd += "д";
    ASSERT_EQ(cyrillicEnd.size(), 8193u);
    EXPECT_EQ(failureOf(cyrillicEnd), ClientFailureCode::address);
}

TEST(SubscriptionAddress, GivesTheTrimmedLinkAsAURL) {
    const Url url = SubscriptionAddress::validate("  HTTPS://Sub.Quenvar.net/abc?x=1\n");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), "Sub.Quenvar.net");
    EXPECT_EQ(url.path(), "/abc");
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(Url::parse(url.text()), url);
}

TEST(SubscriptionAddress, FailsWithTheAddressText) {
    try {
        SubscriptionAddress::validate("http://sub.quenvar.net/abc");
        FAIL() << "accepted";
    } catch (const ClientFailure& failure) {
        EXPECT_STREQ(failure.what(), "Некорректная ссылка подписки.");
    }
}

} // namespace
} // namespace quenvar
