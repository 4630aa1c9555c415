/*
 * Runs the native routing requests against a scripted TLS server on the loopback address and
 * checks which error code each kind of reply leads to. The fixture sends the API host name to that
 * server and supplies the test CA, so the real HTTPS client does the exchange. Time for the
 * validity checks comes from a manual clock that tests set and advance, which lets a window run
 * out without waiting. Where the outgoing request alone matters, a recording transport takes the
 * place of the client. Replies have to be scripted before the call that fetches them, and the
 * server's list of requests shows when nothing was sent.
 */
#include "QuenvarVPN/routing/NativeRoutingAPI.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarVPN/routing/NativeHTTPRequest.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/NativeDocumentFixtures.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeRoutingError::Code;
using test::ModelClock;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::TestPKI;

// The test certificate, the request URL and the connection override all use this one value,
// because the name in the URL must match both of the others.
const std::string apiHost = ServiceEndpoints::standard().apiHost;
// Lower-case hexadecimal. The same digits with capital letters are refused in a later test.
const std::string installationID = "0123456789abcdef0123456789abcdef";
// The moment the scripted Date header names. Validity windows below are offsets from it, so the
// date on the machine running the tests does not matter.
constexpr std::int64_t serverDate = 1'700'000'000;

// The case a call throws, or none when it returns.
template <typename Call>
std::optional<Code> routingErrorOf(Call call) {
    // CancellationError is not caught here, so the test for a cancelled caller checks for it with
    // EXPECT_THROW.
    try {
        call();
    } catch (const NativeRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

// The two versions differ, so a test would notice if the version and build headers were swapped.
BundleInfo bundle() {
    BundleInfo info;
    info.shortVersion = "2.4.1";
    info.version = "57";
    return info;
}

// Records what reaches the wire and answers with a fixed response.
class RecordingTransport final : public HTTPSTransport {
public:
    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token) override {
        // Keeps a copy of the request as the transport received it, after the version headers and
        // limits were added. A second call would overwrite it.
        seen = request;
        // Status, media type and body are ones the response gate accepts, so run returns normally
        // and the test can go on to inspect the request.
        return {200, {{"Content-Type", "application/json"}}, "{}"};
    }
    std::optional<HTTPSRequest> seen;
};

// Runs the real client, then moves the manual clock on: the exchange took `duration` of uptime.
class SlowTransport final : public HTTPSTransport {
public:
    // Holds a reference to the clock, so the clock must outlive the transport. The tests pass the
    // fixture's own clock.
    SlowTransport(ModelClock& clock, std::chrono::milliseconds duration)
        : clock_(clock)
        , duration_(duration) {}
    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) override {
        HTTPSResponse response = client_.perform(request, stop);
        // The clock moves after the real exchange and before the response is handed back, so the
        // caller sees the duration as uptime spent on the request. If the client throws, the clock
        // stays where it is.
        clock_.advance(duration_);
        return response;
    }

private:
    ModelClock& clock_;
    std::chrono::milliseconds duration_;
    HTTPSClient client_;
};

class NativeRoutingAPITest : public ::testing::Test {
protected:
    // The API host reached at the scripted server, trusted through the test CA.
    NativeRoutingEnvironment environment(std::shared_ptr<HTTPSTransport> transport = std::make_shared<HTTPSClient>()) {
        // The lambda captures this and the clock is passed by address, so an environment must not
        // be used after the fixture is gone.
        return {std::move(transport), bundle(), &clock, [this](HTTPSRequest& request) {
                    request.caBundle = pki.ca().certificateFile;
                    // Has curl's form of host, port, target host and target port. The connection
                    // goes to the local port, while the URL keeps the API host, so TLS still
                    // checks the certificate against that name.
                    request.connectTo = {apiHost + ":443:127.0.0.1:" + std::to_string(server.port())};
                }};
    }

    // For tests that use NativeHTTPRequest directly. It borrows the environment's adjustment so
    // that these requests reach the scripted server too.
    HTTPSRequest requestFor(const std::string& target) {
        HTTPSRequest request;
        request.url = "https://" + apiHost + target;
        environment().adjustRequest(request);
        return request;
    }

    static ScriptedResponse json(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
        // Tests rely on this order: Content-Type is header 0 and Date is the last one when no
        // extras are given. One row replaces headers[0] and another removes the Date with
        // pop_back.
        ScriptedResponse response{
            .headers = {{"Content-Type", "application/json"}, {"Date", *formatIMFFixdate(serverDate)}},
            .body = std::move(body)};
        response.headers.insert(response.headers.end(), extra.begin(), extra.end());
        return response;
    }

    // Exposes the two times the tests vary and the status, and fixes the rest. The byte counts are
    // strings in the document, although the reading yields them as numbers.
    static std::string accountDocument(std::int64_t observedAt, std::int64_t validUntil,
                                       std::string status = "active") {
        return nlohmann::json{{"format", "quenvar-account-state"},
                              {"schemaVersion", 1},
                              {"observedAt", observedAt},
                              {"validUntil", validUntil},
                              {"refreshAfterSeconds", 30},
                              {"status", status},
                              {"usedBytes", "1024"},
                              {"totalBytes", "4096"},
                              {"expiresAt", 0},
                              {"lastResetAt", nullptr},
                              {"configurationRevision", std::string(64, 'c')}}
            .dump();
    }

    NativeRoutingAPITest() {
        // Five minutes before the server's Date: the local clock must play no part in reading the account state.
        clock.setWall(Clock::WallTime(std::chrono::seconds(serverDate - 300)));
    }

    ModelClock clock;
    TestPKI pki{{apiHost}};
    // Must stay below pki, because members are initialised in the order of their declaration and
    // the server takes its certificate from there.
    ScriptedHTTPSServer server{pki.server()};
    HTTPSClient client;
    const BundleInfo info = bundle();
    // The last path segment is the token that the account request is expected to carry in its
    // body.
    const Url tokenLink = *Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
};

TEST_F(NativeRoutingAPITest, ResponseGate) {
    struct Row {
        const char* name;
        ScriptedResponse response;
        std::int64_t limit;
        std::optional<Code> expected;
    };
    // Leaves out the Date header. The rows that succeed without it show that the gate does not ask
    // for one.
    const auto typed = [](std::string type, std::string body = "{}") {
        return ScriptedResponse{.headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
    };
    // Chunked replies announce no length, so the limit has to be enforced while the body arrives.
    // 100 bytes against a limit of 100 pass, and 101 give the format code.
    ScriptedResponse chunkedAtLimit = typed("application/json", std::string(100, ' '));
    chunkedAtLimit.chunked = true;
    ScriptedResponse chunkedPastLimit = typed("application/json", std::string(101, ' '));
    chunkedPastLimit.chunked = true;
    ScriptedResponse streamedCapacity = typed("application/json", std::string(65'537, ' '));
    streamedCapacity.chunked = true;
    ScriptedResponse announcedCapacity = typed("application/json", "{}");
    // Announces 70,000 bytes against a limit of 65,536 but has a body of two. The expected code is
    // unavailable, whereas a streamed body that grows past the limit gives format.
    announcedCapacity.declaredLength = 70'000;
    announcedCapacity.stallAfter = 2;
    const Row rows[] = {
        {"application/json", typed("application/json"), 100, std::nullopt},
        {"with a charset parameter", typed("application/json; charset=utf-8"), 100, std::nullopt},
        {"text/json", typed("text/json"), 100, Code::unavailable},
        {"no media type", {.body = "{}"}, 100, Code::unavailable},
        {"application/json-seq", typed("application/json-seq"), 100, Code::unavailable},
        {"a body of exactly the limit", chunkedAtLimit, 100, std::nullopt},
        {"one byte more, streamed", chunkedPastLimit, 100, Code::format},
        {"65,537 bytes streamed to a capacity request", streamedCapacity, 65'536, Code::format},
        {"70,000 bytes announced to a capacity request", announcedCapacity, 65'536, Code::unavailable},
        {"201",
         {.status = 201, .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
         100,
         Code::unavailable},
        {"403 access-denied", {.status = 403, .headers = {{"X-Quenvar-Access", "access-denied"}}}, 100, Code::revoked},
        {"401 limited", {.status = 401, .headers = {{"X-Quenvar-Access", "limited"}}}, 100, Code::accountLimited},
        {"429", {.status = 429}, 100, Code::rateLimited},
        {"426", {.status = 426}, 100, Code::updateRequired},
        {"503 bypass maintenance",
         {.status = 503,
          .headers = {{"X-Quenvar-Bypass-State", "maintenance"}, {"X-Quenvar-Error", "bypass-maintenance"}}},
         100,
         Code::bypassMaintenance},
        {"500", {.status = 500}, 100, Code::unavailable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/gate", row.response);
        // A new request object for each row, since the limit is given at construction. The script
        // above replaces the reply for the same path.
        NativeHTTPRequest request(row.limit, client, info);
        EXPECT_EQ(routingErrorOf([&] { (void)request.run(requestFor("/gate")); }), row.expected);
    }
}

TEST_F(NativeRoutingAPITest, ARedirectIsJudgedAsTheFinalResponse) {
    server.script("/moved", {.status = 302, .headers = {{"Location", "https://" + apiHost + "/elsewhere"}}});
    // This target would answer with an acceptable reply. If the redirect were followed, the run
    // would succeed and the server would have seen two requests.
    server.script("/elsewhere", json("{}"));
    NativeHTTPRequest request(100, client, info);
    EXPECT_EQ(routingErrorOf([&] { (void)request.run(requestFor("/moved")); }), Code::unavailable);
    // An assertion, because the next line reads the first element.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/moved");
}

TEST_F(NativeRoutingAPITest, CancelBeforeTheRunSendsNothingAndDuringItEndsUnavailable) {
    server.script("/slow", {.headers = {{"Content-Type", "application/json"}}, .body = "{}", .delayBeforeHeaders = 5s});
    NativeHTTPRequest early(100, client, info);
    // The cancellation is remembered by the object and takes effect when run is called, before a
    // connection is made.
    early.cancel();
    EXPECT_EQ(routingErrorOf([&] { (void)early.run(requestFor("/slow")); }), Code::cancelled);
    EXPECT_TRUE(server.requests().empty());

    NativeHTTPRequest running(100, client, info);
    // Declared after running, so it is destroyed first, and the jthread destructor joins. The
    // captured reference therefore stays valid even if the test ends early.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        running.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // The code differs from the early case: a cancel that interrupts an exchange under way shows
    // up as unavailable, not as cancelled.
    EXPECT_EQ(routingErrorOf([&] { (void)running.run(requestFor("/slow")); }), Code::unavailable);
    // The reply is held back for 5 seconds, so finishing in under 3 shows that the cancel cut the
    // wait short. Real time is measured here, not the manual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(NativeRoutingAPITest, EachRequestCarriesTheVersionHeadersAndTheShortLimits) {
    RecordingTransport transport;
    HTTPSRequest request;
    request.url = "https://" + apiHost + "/native/v1/capacity";
    // A header already present under another spelling. The check for exactly one X-App-Version
    // value below shows that it is replaced without regard to case and not sent twice.
    request.headers = {{"x-app-version", "0.0.1"}};
    NativeHTTPRequest(65'536, transport, info).run(request);
    ASSERT_TRUE(transport.seen);
    const HTTPSRequest& sent = *transport.seen;
    EXPECT_EQ(sent.headers.all("X-App-Version"), std::vector<std::string>{"2.4.1"});
    EXPECT_EQ(sent.headers.first("X-App-Build"), "57");
    EXPECT_EQ(sent.headers.first("X-Quenvar-Platform"), "macos");
    // The limit given to the constructor reaches the transport as the body cap, which lets the
    // client stop reading early.
    EXPECT_EQ(sent.bodyCap, 65'536u);
    EXPECT_EQ(sent.stallTimeout, 10s);
    EXPECT_EQ(sent.totalTimeout, 12s);
}

TEST_F(NativeRoutingAPITest, TheAccountRequestExactly) {
    server.script("/native/v1/account", json(accountDocument(serverDate - 5, serverDate + 30)));
    const NativeRoutingAPI api{.environment = environment()};
    const NativeAccountReading reading = api.account(tokenLink, installationID);
    EXPECT_EQ(reading.state.status, "active");
    EXPECT_EQ(reading.state.usedBytes, 1024);
    // The server's clock, five minutes ahead of the local one, and going on with the uptime.
    EXPECT_EQ(reading.serverTime(reading.started), serverDate + 1);
    // The server's time at the start is the Date plus one second, and elapsed uptime is added to
    // it: 1 + 30 = 31.
    EXPECT_EQ(reading.serverTime(reading.started + 30), serverDate + 31);
    // A moment before the start counts as no time elapsed, so the result stays at 1 and does not
    // fall to 1 - 5 = -4.
    EXPECT_EQ(reading.serverTime(reading.started - 5), serverDate + 1);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/native/v1/account");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Quenvar-Platform"), "macos");
    EXPECT_EQ(sent.header("X-App-Version"), "2.4.1");
    EXPECT_EQ(sent.header("X-App-Build"), "57");
    // The transport and bypass headers belong to session requests, and the session test checks for
    // them there.
    EXPECT_FALSE(sent.header("X-Native-Transport"));
    EXPECT_FALSE(sent.header("X-Native-Bypass"));
    EXPECT_FALSE(sent.header("Cookie"));
    // Compared as parsed JSON, so the order of the keys is free, but an additional or missing
    // member would fail.
    EXPECT_EQ(nlohmann::json::parse(sent.body),
              (nlohmann::json{{"subscriptionToken", "AbCdEf0123456789"}, {"installationID", installationID}}));
}

TEST_F(NativeRoutingAPITest, AccountReplies) {
    struct Row {
        const char* name;
        ScriptedResponse response;
        // Added to the manual clock by SlowTransport, so the row takes no real waiting time.
        std::chrono::milliseconds exchange; // uptime the exchange takes
        std::optional<Code> expected;
    };
    // Sent in chunks, the reply is found too long while it is read and gives format. The next case
    // announces the same 4,097 bytes in advance and gives unavailable.
    ScriptedResponse oversized = json(std::string(4097, ' '));
    oversized.chunked = true;
    ScriptedResponse announced = json(accountDocument(serverDate - 5, serverDate + 30));
    announced.declaredLength = 4097;
    announced.stallAfter = 1;
    ScriptedResponse textJSON = json(accountDocument(serverDate - 5, serverDate + 30));
    textJSON.headers[0].second = "text/json";
    ScriptedResponse noDate = json(accountDocument(serverDate - 5, serverDate + 30));
    noDate.headers.pop_back();
    // The server's time at the start is the Date plus 1. A window ending at 1 is therefore already
    // over, and one ending at 2 is still open. With an exchange of 1.5 seconds the time is 1 + 1.5
    // = 2.5, which is past 2. An observation at 2 lies after the reply and is refused as expired
    // too.
    const Row rows[] = {
        {"judged by the server's clock", json(accountDocument(serverDate - 5, serverDate + 30)), 0ms, std::nullopt},
        // Date has whole seconds: the reply may have left up to a second after it.
        {"valid until one second after the Date", json(accountDocument(serverDate - 5, serverDate + 1)), 0ms,
         Code::expired},
        {"valid until two seconds after the Date", json(accountDocument(serverDate - 5, serverDate + 2)), 0ms,
         std::nullopt},
        {"an exchange that outlasts the window", json(accountDocument(serverDate - 5, serverDate + 2)), 1500ms,
         Code::expired},
        {"observed after the reply", json(accountDocument(serverDate + 2, serverDate + 30)), 0ms, Code::expired},
        {"a 4097-byte reply", oversized, 0ms, Code::format},
        {"4097 bytes announced", announced, 0ms, Code::unavailable},
        {"text/json", textJSON, 0ms, Code::unavailable},
        {"no Date", noDate, 0ms, Code::expired},
        {"a cached reply", json(accountDocument(serverDate - 5, serverDate + 30), {{"Age", "3"}}), 0ms, Code::expired},
        {"a bad bypass state",
         json(accountDocument(serverDate - 5, serverDate + 30), {{"X-Quenvar-Bypass-State", "x"}}), 0ms, Code::format},
        {"a blocked account",
         {.status = 403, .headers = {{"X-Quenvar-Access", "disabled"}}},
         0ms,
         Code::accountDisabled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/native/v1/account", row.response);
        // The clock is shared by the rows and keeps what earlier ones added. This does no harm,
        // because the server's time is counted from the start of each exchange.
        const NativeRoutingAPI api{.environment = environment(std::make_shared<SlowTransport>(clock, row.exchange))};
        EXPECT_EQ(routingErrorOf([&] { (void)api.account(tokenLink, installationID); }), row.expected);
    }
}

TEST_F(NativeRoutingAPITest, SessionsStraightToTheService) {
    const std::string document = test::nativeSessionDocument(serverDate - 10, serverDate + 60).dump();
    const NativeRoutingAPI api{.environment = environment()};

    server.script("/native/v1/session", json(document));
    const NativeAPISession session = api.session(tokenLink, installationID, false);
    EXPECT_EQ(session.catalog.places.size(), 2u);
    // Sessions use the same rule as account readings: the Date plus one second is the server's
    // time at the start.
    EXPECT_EQ(session.lease.serverAtStart, serverDate + 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("X-Native-Transport"), "cdn-1");
    EXPECT_FALSE(server.requests()[0].header("X-Native-Bypass"));

    // Maintenance of the bypass ends a session that asks for it before its body is read; one that does not ask
    // keeps the reading.
    server.script("/native/v1/session", json("[]", {{"X-Quenvar-Bypass-State", "maintenance"}}));
    // The body is an empty array and not a session, so getting the maintenance code rather than
    // format shows that the header is judged first.
    EXPECT_EQ(routingErrorOf([&] { (void)api.session(tokenLink, installationID, true); }), Code::bypassMaintenance);
    EXPECT_EQ(server.requests().back().header("X-Native-Bypass"), "1");
    server.script("/native/v1/session", json(document, {{"X-Quenvar-Bypass-State", "maintenance"}}));
    // The same header on a session that does not ask for the bypass is no error. It is passed on
    // as a flag in the result.
    EXPECT_EQ(api.session(tokenLink, installationID, false).bypassMaintenance, true);

    // A session past its deadline asks nothing more.
    const std::size_t sent = server.requests().size();
    // The session was made with an end of serverDate + 60 and starts at serverDate + 1. Sixty
    // seconds of uptime bring the server's time to serverDate + 61, past the end.
    clock.advance(60s);
    EXPECT_EQ(routingErrorOf([&] { (void)api.capacity(session, false); }), Code::expired);
    // The unchanged count proves that the deadline is checked before a request goes out, not on
    // its reply.
    EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(NativeRoutingAPITest, AnUnusableLinkOrIdentifierSendsNothing) {
    // A good reply is ready, so a refusal below cannot come from the server.
    server.script("/native/v1/account", json(accountDocument(serverDate - 5, serverDate + 30)));
    const NativeRoutingAPI api{.environment = environment()};
    struct Row {
        const char* name;
        std::string link;
        std::string identifier;
    };
    // Each row spoils one argument and keeps the other usable: two have a link of the wrong shape
    // or host, and two have an identifier that is in capitals or empty.
    const Row rows[] = {
        {"a plain link", "https://sub.quenvar.net/sub/AbCdEf0123456789?format=raw", installationID},
        {"another host", "https://example.com/AbCdEf0123456789", installationID},
        {"an identifier in capitals", tokenLink.text(), "0123456789ABCDEF0123456789ABCDEF"},
        {"an empty identifier", tokenLink.text(), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The links are well-formed URLs, so the parse succeeds, and it is the account call that
        // refuses them.
        EXPECT_EQ(routingErrorOf([&] { (void)api.account(*Url::parse(row.link), row.identifier); }), Code::format);
    }
    // Checked once after the loop, which covers the four rows together.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativeRoutingAPITest, ACancelledCallerGetsTheCancellationError) {
    server.script("/native/v1/account",
                  {.headers = {{"Content-Type", "application/json"}}, .body = "{}", .delayBeforeHeaders = 5s});
    // Bootstrap values are set here, unlike in the other tests. The core path leads to no program.
    const NativeRoutingAPI api{
        .bootstrapConfiguration = "{}", .core = "/nonexistent/xray", .environment = environment()};
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    // The caller's own stop token leads to CancellationError, whereas cancel on a
    // NativeHTTPRequest during its run ends as unavailable. Callers can thus tell their own
    // cancellation from a failed connection.
    EXPECT_THROW((void)api.account(tokenLink, installationID, stop.get_token()), CancellationError);

    // Without a cancellation an unavailable direct path stays unavailable: no private core is started yet.
    server.script("/native/v1/account", {.status = 502});
    // No stop token is passed, so the stop requested above has no effect on this call.
    EXPECT_EQ(routingErrorOf([&] { (void)api.account(tokenLink, installationID); }), Code::unavailable);
}

} // namespace
} // namespace quenvar
