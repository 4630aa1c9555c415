/*
 * Runs the subscription download against scripted HTTPS servers on the loopback address and checks
 * what each response, redirect, timeout or stop turns into. The fixture reroutes the service's
 * host names to two local servers, so requests keep their real URLs. A result passes through
 * outcome(), which folds the body or the exception into one string for the tables.
 * SubscriptionDownload::run covers a single request, while download also walks the candidate hosts
 * of a native POST. The last tests need no server: they check error descriptions and the identity
 * read from the environment.
 */
#include "QuenvarVPN/subscription/SubscriptionDownload.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/subscription/SubscriptionClient.h"
#include "QuenvarVPN/shell/Localization.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::TestPKI;

// Both values come back literally in the expected POST body further down, so a change here must be
// repeated there.
constexpr std::string_view installationID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view token = "Tok3n_abc-123456";

// The outcome of a download as one comparable text: the body, or the error's kind and description.
std::string outcome(const std::function<HTTPSResponse()>& action) {
    try {
        const HTTPSResponse response = action();
        return "body:" + response.body;
    } catch (const ClientFailure& failure) {
        return "failure:" + std::string(rawValue(failure.code()));
    } catch (const ClientError& error) {
        // Each listed kind returns from inside the switch. A kind without a case would fall
        // through to the "?" at the end, which matches no expected outcome.
        switch (error.kind()) {
        case ClientError::Kind::deviceLimit:
            return "deviceLimit";
        case ClientError::Kind::accessDenied:
            return "accessDenied";
        case ClientError::Kind::message:
            return std::string("message:") + error.what();
        }
    } catch (const SubscriptionDownloadFailure& failure) {
        // HTTP failures carry a status and the others a transport error, so the kind has to be
        // checked before either is read.
        if (failure.kind() == SubscriptionDownloadFailure::Kind::http) {
            return "http:" + std::to_string(failure.status());
        }
        return "transport:" + std::string(transportErrorName(failure.transportError()));
    } catch (const CancellationError&) {
        return "cancelled";
    }
    return "?";
}

// GoogleTest builds a new fixture for each test, so scripts and recorded requests never carry over
// between tests. Within one test they do, which matters for the loops over rows.
class SubscriptionDownloadTest : public ::testing::Test {
protected:
    // The service's hosts reach the scripted servers: the subscription host and the direct API the first, the
    // CDN-fronted origin the second.
    HTTPSRequest prepared(HTTPSRequest request) const {
        // The servers present certificates from the test authority, so verification succeeds only
        // when the client is given that authority's certificate.
        request.caBundle = pki.ca().certificateFile;
        // Each entry reads host:port:target host:target port. Only the connection is redirected:
        // the URL, the Host header and the name checked in the certificate stay those of the
        // service. other.quenvar.net has no entry because no request may reach it.
        request.connectTo = {"sub.quenvar.net:443:127.0.0.1:" + std::to_string(server.port()),
                             "api.quenvar.net:443:127.0.0.1:" + std::to_string(server.port()),
                             "edge.quenvar.net:443:127.0.0.1:" + std::to_string(origin.port())};
        request.connectTimeout = 2s;
        return request;
    }

    // The identity is filled in by hand instead of being read from the system, so the header
    // values are the same on every machine.
    HTTPSRequest get(const std::string& target) const {
        SubscriptionIdentity identity;
        identity.applicationVersion = "1.4.2";
        identity.localeIdentifier = "ru_RU";
        identity.operatingSystemVersion = "Debian GNU/Linux 12 (bookworm); kernel 6.1.0";
        return prepared(SubscriptionDownload::getRequest(*Url::parse("https://sub.quenvar.net" + target),
                                                         installationID, identity));
    }

    // The link's last path segment is the token. The resulting request is a POST to
    // /native/v1/subscription that carries the token and the identifier as JSON.
    HTTPSRequest native() const {
        const auto request = SubscriptionClient::nativeSubscriptionRequest(
            *Url::parse("https://sub.quenvar.net/" + std::string(token)), installationID, "1.4.2", "macOS");
        return prepared(*request);
    }

    // Sends exactly one request with no fallback to another host. Tests of the fallback call
    // SubscriptionDownload::download themselves.
    std::string run(const HTTPSRequest& request, std::stop_token stop = {}) {
        return outcome([&] { return SubscriptionDownload::run(client, request, stop); });
    }

    // The servers take their certificates from pki in their initialisers, so pki has to be
    // declared before them.
    TestPKI pki{{"sub.quenvar.net", "api.quenvar.net", "edge.quenvar.net", "other.quenvar.net"}};
    ScriptedHTTPSServer server{pki.server()};
    ScriptedHTTPSServer origin{pki.server()};
    HTTPSClient client;
};

TEST_F(SubscriptionDownloadTest, ResponseChecksInTheirOrder) {
    const std::string size = "message:Подписка превышает допустимый размер.";
    // The rows fix the order of the checks. A known access word on a 401 or 403 is looked at
    // first, so "limited" beats the device-limit header and gives trafficLimit. The device-limit
    // header in turn beats a 200. Header names and the value "TRUE" ignore case, but the access
    // word does not: "Expired" is just accessDenied. The row with the declared length sends a
    // single byte, so its size message can only come from the declaration.
    const struct {
        const char* name;
        ScriptedResponse response;
        std::string outcome;
    } rows[] = {
        {"the device-limit header wins over a 200",
         {.headers = {{"x-hwid-max-devices-reached", " TRUE\t"}}},
         "deviceLimit"},
        {"a 403 with a known access word",
         {.status = 403, .headers = {{"X-Quenvar-Access", "expired"}}},
         "failure:expired"},
        {"a 401 of a revoked device",
         {.status = 401, .headers = {{"x-quenvar-access", "device-revoked"}}},
         "failure:deviceRevoked"},
        {"an access word outside the list",
         {.status = 403, .headers = {{"X-Quenvar-Access", "Expired"}}},
         "accessDenied"},
        {"the access word counts only on 401 and 403",
         {.status = 410, .headers = {{"X-Quenvar-Access", "expired"}}},
         "accessDenied"},
        {"a 410 without headers", {.status = 410}, "accessDenied"},
        {"a device limit on a 403 with an access word",
         {.status = 403, .headers = {{"X-Quenvar-Access", "limited"}, {"x-hwid-max-devices-reached", "true"}}},
         "failure:trafficLimit"},
        {"another status", {.status = 500, .body = "oops"}, "http:500"},
        {"a declared length past the cap", {.body = "x", .declaredLength = 10'000'001}, size},
        {"an empty body is a body", {.body = ""}, "body:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one server and one path, so each row replaces the response of the row
        // before it.
        server.script("/s/abc", row.response);
        EXPECT_EQ(run(get("/s/abc")), row.outcome);
    }
}

TEST_F(SubscriptionDownloadTest, BodyCapCountsTheBytesThatArrive) {
    // A chunked response declares no length, so the limit can only be enforced by counting bytes
    // as they arrive. Exactly bodyCap bytes pass and one more is refused.
    server.script("/exact", {.body = std::string(SubscriptionDownload::bodyCap, 'x'), .chunked = true});
    server.script("/over", {.body = std::string(SubscriptionDownload::bodyCap + 1, 'x'), .chunked = true});
    const HTTPSResponse exact = SubscriptionDownload::run(client, get("/exact"), {});
    EXPECT_EQ(exact.body.size(), SubscriptionDownload::bodyCap);
    EXPECT_EQ(run(get("/over")), "message:Подписка превышает допустимый размер.");
}

TEST_F(SubscriptionDownloadTest, RedirectsOnlyToPermittedURLsOfTheSameHost) {
    server.script("/s/new", {.body = "moved"});
    // A redirect that is not permitted is not followed, and the 302 itself becomes the failure,
    // hence "http:302". Host names are compared without regard to case. A loop is cut off after a
    // number of hops and reported as a transport error, not as a status.
    const struct {
        const char* name;
        std::string location;
        std::string outcome;
    } rows[] = {
        {"a relative target on the same host", "/s/new", "body:moved"},
        {"an absolute target on the same host in capitals", "https://SUB.quenvar.net/s/new", "body:moved"},
        {"another host of the service", "https://other.quenvar.net/s/new", "http:302"},
        {"a plain HTTP target", "http://sub.quenvar.net/s/new", "http:302"},
        {"a host outside the service", "https://example.com/s/new", "http:302"},
        {"a loop past our cap", "/s/loop", "transport:other"},
    };
    // This target points back to itself. The row's /s/old leads into it, and it never reaches a
    // body.
    server.script("/s/loop", {.status = 302, .headers = {{"Location", "/s/loop"}}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/s/old", {.status = 302, .headers = {{"Location", row.location}}});
        EXPECT_EQ(run(get("/s/old")), row.outcome);
    }
    // A POST is never redirected.
    server.script("/native/v1/subscription", {.status = 307, .headers = {{"Location", "/native/v1/other"}}});
    EXPECT_EQ(outcome([&] { return SubscriptionDownload::download(client, native(), {}); }), "http:307");
}

TEST_F(SubscriptionDownloadTest, TheGetCarriesTheIdentityHeadersInOrder) {
    server.script("/s/abc", {.body = "ok"});
    ASSERT_EQ(run(get("/s/abc")), "body:ok");
    const auto requests = server.requests();
    // One recorded request shows that a successful GET is neither repeated nor preceded by a
    // probe.
    ASSERT_EQ(requests.size(), 1u);
    // Comparing whole vectors checks order, spelling and completeness together, so an added header
    // fails the test too. The platform words and the model are fixed, while the version, locale
    // and system version come from the identity: X-Device-OS says macOS even though X-Ver-OS
    // carries the Debian text.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "sub.quenvar.net"},
        {"Accept", "application/json, text/plain;q=0.9, */*;q=0.8"},
        {"Accept-Language", "ru_RU"},
        {"User-Agent", "QuenvarVPN/1.4.2/macOS"},
        {"X-Client", "QuenvarVPN"},
        {"X-App-Version", "1.4.2"},
        {"X-Device-OS", "macOS"},
        {"X-Ver-OS", "Debian GNU/Linux 12 (bookworm); kernel 6.1.0"},
        {"X-Device-model", "Mac"},
        {"X-Device-Locale", "ru_RU"},
        {"X-HWID", std::string(installationID)},
        {"X-Device-ID", std::string(installationID)},
    };
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(SubscriptionDownloadTest, NativeCandidatesMoveOnOnlyPastTransientFailures) {
    // The column unavailable lists the candidate indexes reported to the callback, where 0 is the
    // direct host. Only a timeout and a 503 report one and move on to the origin. A 404 or a 403
    // is a definite answer, so it is thrown without asking the second host.
    const struct {
        const char* name;
        ScriptedResponse direct;
        std::string outcome;
        std::vector<std::size_t> unavailable;
        std::size_t originRequests;
    } rows[] = {
        {"the direct candidate times out", {.body = "late", .delayBeforeHeaders = 3s}, "body:from origin", {0}, 1},
        {"a 503 moves on", {.status = 503}, "body:from origin", {0}, 1},
        {"a 404 is thrown at once", {.status = 404}, "http:404", {}, 0},
        {"an access failure is thrown at once", {.status = 403}, "accessDenied", {}, 0},
        {"the direct answer", {.body = "direct"}, "body:direct", {}, 0},
    };
    origin.script("/native/v1/subscription", {.body = "from origin"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The origin keeps its request list across rows, so each row counts only what was added
        // since this point.
        const std::size_t before = origin.requests().size();
        server.script("/native/v1/subscription", row.direct);
        HTTPSRequest request = native();
        // The direct host waits 3 s before its headers in the timeout row, well past its 1 s
        // share, which leaves the other second for the origin.
        request.totalTimeout = 2s; // each candidate 1 s
        std::vector<std::size_t> unavailable;
        EXPECT_EQ(outcome([&] {
                      return SubscriptionDownload::download(client, request, {},
                                                            [&](std::size_t index) { unavailable.push_back(index); });
                  }),
                  row.outcome);
        EXPECT_EQ(unavailable, row.unavailable);
        EXPECT_EQ(origin.requests().size() - before, row.originRequests);
    }
    // The last request at the origin comes from the 503 row, as the rows after it never get there.
    // It shows that the fallback repeats the same method, path, body and headers.
    const auto sent = origin.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/native/v1/subscription");
    EXPECT_EQ(sent.body,
              R"({"installationID":"0123456789abcdef0123456789abcdef","subscriptionToken":"Tok3n_abc-123456"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "QuenvarVPN/1.4.2/macOS");
}

TEST_F(SubscriptionDownloadTest, AStopEndsARunningGetAsCancelled) {
    // Ten of the 1000 bytes are sent and then nothing more, so the stop arrives while the client
    // is waiting in the middle of a body.
    server.script("/s/slow", {.body = std::string(1000, 'x'), .stallAfter = 10});
    std::stop_source stop;
    // The jthread is declared after the stop source it refers to, so it is joined before that
    // source is destroyed, even if an assertion ends the test early.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(get("/s/slow"), stop.get_token()), "cancelled");
    // Without the stop the transfer would hang on the stalled body. The stop comes after 200 ms,
    // so the limit of 5 s leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A token that was stopped before the call must give the same result as one stopped during it.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(run(get("/s/slow"), stopped.get_token()), "cancelled");
}

// A transport failure gets a general message that does not name the cause, while an HTTP failure
// puts its status into the localized text.
TEST(SubscriptionDownloadFailure, Descriptions) {
    EXPECT_EQ(std::string(SubscriptionDownloadFailure::transport(TransportError::timedOut).what()),
              "Не удалось загрузить подписку. Повторите позже.");
    EXPECT_EQ(std::string(SubscriptionDownloadFailure::http(502).what()),
              formatLocalized("ui.subscriptionHTTPError", {"502"}));
}

TEST(SubscriptionIdentity, LocaleAsLanguageRegionAndTheSystemsVersion) {
    // An empty variable counts as unset, so "" in LC_ALL lets LANG through, as the de_DE row
    // shows. A set LC_ALL wins even when it is "C", which maps to en_US_POSIX despite the Russian
    // LANG. The value with a line break is dropped as a whole rather than cut down to "ru_RU",
    // since the locale ends up in request headers.
    const struct {
        const char* name;
        const char* lcAll;
        const char* lang;
        const char* locale;
    } rows[] = {
        {"the encoding is dropped", "ru_RU.UTF-8", "", "ru_RU"},
        {"a modifier is dropped", "", "de_DE@euro", "de_DE"},
        {"LC_ALL wins over LANG", "en_GB.UTF-8", "ru_RU.UTF-8", "en_GB"},
        {"the C locale", "C", "ru_RU.UTF-8", "en_US_POSIX"},
        {"nothing set", "", "", "en_US_POSIX"},
        {"a value that could break a header", "ru_RU\r\nX-Evil: 1", "", "en_US_POSIX"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::setenv("LC_ALL", row.lcAll, 1);
        ::setenv("LC_MESSAGES", "", 1);
        ::setenv("LANG", row.lang, 1);
        // The environment has to be set before this call, because the locale is worked out from it
        // here.
        const SubscriptionIdentity identity = SubscriptionIdentity::system("1.4.2");
        EXPECT_EQ(identity.localeIdentifier, row.locale);
        EXPECT_EQ(identity.applicationVersion, "1.4.2");
        EXPECT_NE(identity.operatingSystemVersion.find("; kernel "), std::string::npos);
        // The system version is sent as the X-Ver-OS header, where a line break would end the
        // header early.
        EXPECT_EQ(identity.operatingSystemVersion.find_first_of("\r\n"), std::string::npos);
    }
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
}

} // namespace
} // namespace quenvar
