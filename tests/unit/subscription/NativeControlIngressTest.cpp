#include "QuenvarCore/subscription/NativeControlIngress.h"

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/SubscriptionClient.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

constexpr std::string_view installationID = "0123456789abcdef0123456789abcdef";

Url url(std::string_view text) {
    auto parsed = Url::parse(text);
    if (!parsed) {
        throw std::invalid_argument("fixture is no URL: " + std::string(text));
    }
    return *parsed;
}

std::optional<std::string> tokenOf(std::string_view text) {
    return NativeControlIngress::subscriptionToken(url(text));
}

TEST(InstallationIdentity, IsValidOnlyFor32LowerCaseHexDigits) {
    struct Row {
        std::string_view name;
        std::string_view text;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"32 digits", "0123456789abcdef0123456789abcdef", true},
        {"all f", "ffffffffffffffffffffffffffffffff", true},
        {"31", "0123456789abcdef0123456789abcde", false},
        {"33", "0123456789abcdef0123456789abcdef0", false},
        {"empty", "", false},
        {"upper case", "0123456789ABCDEF0123456789abcdef", false},
        {"g", "0123456789abcdeg0123456789abcdef", false},
        {"UUID with hyphens", "01234567-89ab-cdef-0123-456789abcd", false},
        {"space", "0123456789abcdef 123456789abcdef", false},
        {"NUL",
         std::string_view("0123456789abcdef\0"
                          "123456789abcdef",
                          32),
         false},
        {"non-ASCII of 32 bytes", "ааааааааааааааааа0123456789abcdef", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(InstallationIdentity::isValid(row.text), row.valid);
    }
}

TEST(NativeControlIngress, TokenOfEverySubscriptionHost) {
    ASSERT_FALSE(ServiceEndpoints::standard().subscriptionHosts.empty());
    for (const auto& host : ServiceEndpoints::standard().subscriptionHosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(tokenOf("https://" + host + "/AZaz09_-"), "AZaz09_-");
    }
    EXPECT_FALSE(NativeControlIngress::isSubscriptionHost(ServiceEndpoints::standard().serviceDomain));
}

TEST(NativeControlIngress, TokenRules) {
    const std::string host = "https://" + ServiceEndpoints::standard().subscriptionHosts.front();
    struct Row {
        std::string name;
        std::string text;
        std::optional<std::string> token;
    };
    const std::vector<Row> rows = {
        {"7 characters", host + "/abcdefg", {}},
        {"8 characters", host + "/abcdefgh", "abcdefgh"},
        {"512 characters", host + "/" + std::string(512, 'x'), std::string(512, 'x')},
        {"513 characters", host + "/" + std::string(513, 'x'), {}},
        {"port 443", host + ":443/abcdefgh", "abcdefgh"},
        {"port 8443", host + ":8443/abcdefgh", {}},
        {"host in capitals", "HTTPS://API.QUENVAR.NET/abcdefgh", "abcdefgh"},
        {"query", host + "/abcdefgh?x=1", {}},
        {"empty query", host + "/abcdefgh?", {}},
        {"fragment", host + "/abcdefgh#x", {}},
        {"empty fragment", host + "/abcdefgh#", {}},
        {"user", "https://user@api.quenvar.net/abcdefgh", {}},
        {"empty user", "https://@api.quenvar.net/abcdefgh", {}},
        {"http", "http://api.quenvar.net/abcdefgh", {}},
        {"no path", host, {}},
        {"root path", host + "/", {}},
        {"trailing slash", host + "/abcdefgh/", {}},
        {"two segments", host + "/sub/abcdefgh", {}},
        {"double slash", host + "//abcdefgh", {}},
        {"dot segments", host + "/x/../abcdefgh", {}},
        {"dot", host + "/abcd.efgh", {}},
        {"percent escape", host + "/abcd%41efgh", {}},
        {"plus", host + "/abcd+efgh", {}},
        {"tilde", host + "/abcd~efgh", {}},
        {"Cyrillic", host + "/abcdefgh\u0434", {}},
        {"service domain", "https://quenvar.net/abcdefgh", {}},
        {"CDN host", "https://" + ServiceEndpoints::standard().cdnIngressHost + "/abcdefgh", {}},
        {"suffix without a dot", "https://evilapi.quenvar.net/abcdefgh", {}},
        {"below a subscription host", "https://x.api.quenvar.net/abcdefgh", {}},
        {"trailing dot", "https://api.quenvar.net./abcdefgh", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tokenOf(row.text), row.token);
    }
}

TEST(NativeControlIngress, DirectBaseIsTheApiOrigin) {
    EXPECT_EQ(NativeControlIngress::directBase().text(), "https://" + ServiceEndpoints::standard().apiHost + "/");
    EXPECT_EQ(NativeControlIngress::directBase().path(), "");
}

TEST(NativeControlIngress, CandidatesPerPath) {
    const std::string direct = "https://" + ServiceEndpoints::standard().apiHost + "/";
    const std::string origin = "https://" + ServiceEndpoints::standard().cdnIngressHost + "/";
    struct Row {
        std::string name;
        std::string url;
        std::vector<std::string> candidates;
    };
    const std::vector<Row> rows = {
        {"session", direct + "native/v1/session", {direct + "native/v1/session", origin + "native/v1/session"}},
        {"subscription",
         direct + "native/v1/subscription",
         {direct + "native/v1/subscription", origin + "native/v1/subscription"}},
        {"account", direct + "native/v1/account", {direct + "native/v1/account", origin + "native/v1/account"}},
        {"capacity", direct + "native/v1/capacity", {direct + "native/v1/capacity", origin + "native/v1/capacity"}},
        {"probe", direct + "native/v1/probe", {direct + "native/v1/probe"}},
        {"longer path", direct + "native/v1/sessions", {direct + "native/v1/sessions"}},
        {"deeper path", direct + "native/v1/session/x", {direct + "native/v1/session/x"}},
        {"query", direct + "native/v1/capacity?x=1", {direct + "native/v1/capacity?x=1"}},
        {"already on the origin", origin + "native/v1/session", {origin + "native/v1/session"}},
        {"other host", "https://quenvar.net/native/v1/session", {"https://quenvar.net/native/v1/session"}},
        {"subscription link", direct + "abcdefgh", {direct + "abcdefgh"}},
        {"not written as the base",
         "https://API.quenvar.net/native/v1/session",
         {"https://API.quenvar.net/native/v1/session"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPSRequest request;
        request.method = "POST";
        request.url = row.url;
        request.headers = HTTPSHeaders{{"Content-Type", "application/json"}};
        request.body = "{}";
        request.totalTimeout = std::chrono::seconds(20);
        const auto candidates = NativeControlIngress::requests(request);
        ASSERT_EQ(candidates.size(), row.candidates.size());
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            EXPECT_EQ(candidates[index].url, row.candidates[index]);
            EXPECT_EQ(candidates[index].method, "POST");
            EXPECT_EQ(candidates[index].headers.fields(), request.headers.fields());
            EXPECT_EQ(candidates[index].body, "{}");
            EXPECT_EQ(candidates[index].totalTimeout, std::chrono::seconds(20));
        }
    }
}

TEST(NativeControlIngress, TransientErrors) {
    struct Row {
        TransportError error;
        bool transient;
    };
    const std::vector<Row> rows = {
        {TransportError::timedOut, true},
        {TransportError::cannotConnect, true},
        {TransportError::cannotFindHost, true},
        {TransportError::dnsFailed, true},
        {TransportError::connectionLost, true},
        {TransportError::notConnected, true},
        {TransportError::secureConnectionFailed, true},
        {TransportError::certificateUntrusted, false},
        {TransportError::cancelled, false},
        {TransportError::bodyTooLarge, false},
        {TransportError::other, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(transportErrorName(row.error)));
        EXPECT_EQ(NativeControlIngress::isTransient(row.error), row.transient);
        EXPECT_EQ(NativeControlIngress::isTransient(HTTPSTransportError(row.error, "x")), row.transient);
    }
    EXPECT_FALSE(NativeControlIngress::isTransient(ClientFailure(ClientFailureCode::timeout)));
    EXPECT_FALSE(NativeControlIngress::isTransient(std::runtime_error("timed out")));
}

// A refused server certificate ends the ingress order: the next candidate is the same service, whose certificate
// the same check would refuse, while a failed handshake may be the path's.
TEST(NativeControlIngress, CertificateFailuresAreNotTransient) {
    struct Row {
        CURLcode code;
        bool transient;
    };
    const std::vector<Row> rows = {
        {CURLE_PEER_FAILED_VERIFICATION, false}, {CURLE_SSL_CACERT_BADFILE, false},    {CURLE_SSL_ISSUER_ERROR, false},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, false}, {CURLE_SSL_INVALIDCERTSTATUS, false}, {CURLE_SSL_CONNECT_ERROR, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(curl_easy_strerror(row.code));
        EXPECT_EQ(NativeControlIngress::isTransient(transportErrorFor(row.code)), row.transient);
    }
}

// The request a token link becomes, down to the bytes.
TEST(SubscriptionClient, NativeRequestOfATokenLink) {
    const auto request = SubscriptionClient::nativeSubscriptionRequest(url("https://api.quenvar.net/AbCd_-09"),
                                                                       installationID, "2.4.1", "macOS");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, "https://api.quenvar.net/native/v1/subscription");
    const std::vector<HTTPSHeaders::Field> headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"User-Agent", "QuenvarVPN/2.4.1/macOS"},
    };
    EXPECT_EQ(request->headers.fields(), headers);
    EXPECT_EQ(request->body, R"({"installationID":"0123456789abcdef0123456789abcdef","subscriptionToken":"AbCd_-09"})");
    EXPECT_EQ(request->totalTimeout, std::chrono::milliseconds(20'000));
    EXPECT_EQ(NativeControlIngress::requests(*request).size(), 2u);
}

TEST(SubscriptionClient, NativeRequestRoads) {
    struct Row {
        std::string name;
        std::string link;
        std::string_view installation;
        std::optional<ClientFailureCode> failure;
        bool request;
    };
    const std::vector<Row> rows = {
        {"token link", "https://sub.quenvar.net/abcdefgh", installationID, {}, true},
        {"token link, bad identifier", "https://sub.quenvar.net/abcdefgh", "0123", ClientFailureCode::storage, false},
        {"plain link, bad identifier", "https://quenvar.net/x", "", ClientFailureCode::storage, false},
        {"host without token, bad identifier", "https://api.quenvar.net/x", "A123456789abcdef0123456789abcdef",
         ClientFailureCode::storage, false},
        {"host, short token", "https://api.quenvar.net/abcdefg", installationID, ClientFailureCode::address, false},
        {"host, query", "https://api.quenvar.net/abcdefgh?x", installationID, ClientFailureCode::address, false},
        {"host, no path", "https://sub.quenvar.net", installationID, ClientFailureCode::address, false},
        {"host, port 8443", "https://api.quenvar.net:8443/abcdefgh", installationID, ClientFailureCode::address, false},
        {"host in capitals, no token", "https://SUB.quenvar.net/", installationID, ClientFailureCode::address, false},
        {"service domain", "https://quenvar.net/abcdefgh", installationID, {}, false},
        {"other subdomain", "https://www.quenvar.net/abcdefgh", installationID, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const auto request =
                SubscriptionClient::nativeSubscriptionRequest(url(row.link), row.installation, "1.0", "macOS");
            EXPECT_EQ(row.failure, std::nullopt);
            EXPECT_EQ(request.has_value(), row.request);
        } catch (const ClientFailure& failure) {
            EXPECT_EQ(std::optional(failure.code()), row.failure);
        }
    }
}

} // namespace
} // namespace quenvar
