#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarVPN/routing/NativeDesktopPrivateHTTP.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/Socks5StandIn.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/NativeDocumentFixtures.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeRoutingError::Code;
using Purpose = NativeDesktopPrivateHTTP::Purpose;
using test::routingErrorOf;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::Socks5StandIn;
using test::TestPKI;

const std::string apiHost = ServiceEndpoints::standard().apiHost;
const std::string installationID(test::nativeInstallationID);
// 32 bytes are 256 bits, which unpadded base64 writes as 43 characters. The allow-list table
// relies on that length: appending one letter gives its refused 44-character password.
const std::string password = encodeBase64URLUnpadded(std::string(32, '\x42'));
// Stands in the Date header of scripted replies, far from the small local times used elsewhere, so
// a mix-up of server time and local time shows as a huge difference.
constexpr std::int64_t serverDate = 1'700'000'000;

// The short version comes back literally in the assertion on X-App-Version, so the two must change
// together.
BundleInfo bundle() {
    BundleInfo info;
    info.shortVersion = "2.4.1";
    info.version = "57";
    return info;
}

// A session whose bearer and device the capacity and probe requests carry; its deadline lies far ahead.
NativeAPISession sessionForRequests() {
    NativeAPISession session;
    // The document is parsed as of 1000, between the 900 and 1100 it is built with.
    session.catalog = NativeCatalog::fromJSON(test::nativeCatalogDocument(900, 1100).dump(), 1000);
    session.bearer = test::nativeAccessToken;
    session.device = installationID;
    session.deadline = 1e12;
    return session;
}

// The real client, with a look at the request and a change to the response on its way back.
class HookedTransport final : public HTTPSTransport {
public:
    // Works on a copy, so the caller's request keeps its own header callback. If the client
    // throws, the exception passes through and alter does not run.
    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) override {
        HTTPSRequest sent = request;
        // Stores the request before the callback is wrapped, so assertions see exactly what the
        // caller handed over. A later call overwrites it.
        seen = request;
        if (afterHead) {
            // The original callback runs first, so afterHead fires only once the caller has
            // accepted the status and headers; if that callback throws, afterHead is skipped. It
            // is called without a check, so a request used with afterHead must carry an onHeaders
            // callback.
            sent.onHeaders = [this, inner = request.onHeaders](int status, const HTTPSHeaders& headers) {
                inner(status, headers);
                afterHead();
            };
        }
        HTTPSResponse response = client.perform(sent, stop);
        // Comes after the transfer, so it can change what the caller reads from the finished
        // response, such as its metrics, but not what the header callback has already seen.
        if (alter) {
            alter(response);
        }
        return response;
    }
    HTTPSClient client;
    // Empty until perform has been called, which lets a test tell that no request reached the
    // transport.
    std::optional<HTTPSRequest> seen;
    std::function<void()> afterHead;
    std::function<void(HTTPSResponse&)> alter;
};

// GoogleTest builds a new fixture for each test, so request counts on the server and the proxy
// start from zero every time.
class NativePrivateTransportTest : public ::testing::Test {
protected:
    // The result holds the address of the fixture's clock and a callback that captures the
    // fixture, so it must not outlive the test.
    NativeRoutingAPI api(std::shared_ptr<HTTPSTransport> transport = std::make_shared<HTTPSClient>()) {
        return {.privateEndpoint = NativeProbeEndpoint{standIn.port(), password},
                .environment = {std::move(transport), info, &clock, [this](HTTPSRequest& request) {
                                    // Makes the client accept the test authority; without it the
                                    // TLS handshake with the scripted server would fail
                                    // verification.
                                    request.caBundle = pki.ca().certificateFile;
                                }}};
    }

    // Does for a request run directly through NativeDesktopPrivateHTTP what the callback in api()
    // does for requests sent by the API object.
    HTTPSRequest trusted(HTTPSRequest request) const {
        request.caBundle = pki.ca().certificateFile;
        return request;
    }

    // The bypass flag has to be true here, since the allow-list refuses a private session request
    // without it.
    HTTPSRequest sessionRequest() { return trusted(api().sessionRequest(link, installationID, true)); }

    // Adds the transport and bypass headers by hand, because the session that builds the probe is
    // not tied to a private endpoint. The challenge is 32 lower-case characters; 31 of them, or
    // capitals, are refused.
    HTTPSRequest probeRequest() const {
        const NativeAPISession session = sessionForRequests();
        HTTPSRequest request = session.probeRequest(session.catalog.routes[0], std::string(32, 'c'), clock);
        request.headers.add("X-Native-Transport", "private-v2");
        request.headers.add("X-Native-Bypass", "1");
        return trusted(std::move(request));
    }

    // Date is the last of the fixed headers and extras follow it. The reply without a Date depends
    // on this order: it drops the last header of a response that was built with no extras.
    static ScriptedResponse json(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
        ScriptedResponse response{
            .headers = {{"Content-Type", "application/json"}, {"Date", *formatIMFFixdate(serverDate)}},
            .body = std::move(body)};
        response.headers.insert(response.headers.end(), extra.begin(), extra.end());
        return response;
    }

    // Builds a new NativeDesktopPrivateHTTP for every call because an instance runs only once. A
    // port of 0 selects the fixture's own proxy, and 1000 is the body limit in bytes that the
    // reply tests probe from both sides.
    NativeServerReply run(const HTTPSRequest& request, HTTPSTransport& transport, Purpose purpose = Purpose::control,
                          std::uint16_t port = 0) {
        NativeDesktopPrivateHTTP http(1000, {port ? port : standIn.port(), password}, purpose, transport, info, clock);
        return http.run(request);
    }

    test::ModelClock clock;
    TestPKI pki{{apiHost}};
    // Takes its certificate from pki, so it has to be declared after it.
    ScriptedHTTPSServer server{pki.server()};
    // Declared after server because it reads the server's port. The map turns a request for the
    // API host into a connection to the local server, so the client can use the real host name and
    // port 443 while the traffic stays on this machine.
    Socks5StandIn standIn{Socks5StandIn::Credentials{"native", password}, {{apiHost, server.port()}}};
    HTTPSClient client;
    const BundleInfo info = bundle();
    // The last path segment is the subscription token, which the session request later carries in
    // its JSON body.
    const Url link = *Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
};

// Calls the validator directly, with no proxy or server involved. Whatever the reason for a
// refusal, the code is format, so the row name in the trace is what tells the cases apart.
TEST_F(NativePrivateTransportTest, TheAllowList) {
    const NativeAPISession session = sessionForRequests();
    const auto withHeader = [](HTTPSRequest request, std::string name, std::string value) {
        request.headers.add(std::move(name), std::move(value));
        return request;
    };
    // Rebuilds the field list without the named header. Names are compared without regard to case,
    // so a field spelled differently is dropped too.
    const auto without = [](HTTPSRequest request, std::string_view name) {
        std::vector<HTTPSHeaders::Field> kept;
        for (const auto& field : request.headers.fields()) {
            if (!equalsIgnoringAsciiCase(field.first, name)) {
                kept.push_back(field);
            }
        }
        request.headers = HTTPSHeaders(std::move(kept));
        return request;
    };
    // Removes the old field before adding the new one; otherwise the row could be refused for a
    // duplicate name and not for the value it is about. The name is copied, not moved, because
    // both inner calls read it and their order is unspecified.
    const auto replaced = [&](HTTPSRequest request, std::string name, std::string value) {
        return withHeader(without(std::move(request), name), name, std::move(value));
    };
    const auto at = [](HTTPSRequest request, std::string url) {
        request.url = std::move(url);
        return request;
    };
    // Takes a std::string, so a row can pass a body with an embedded NUL by giving its length. The
    // body of 2,048 spaces is admitted although it is not JSON: size, NUL bytes and UTF-8 are
    // checked, JSON syntax is not.
    const auto body = [](HTTPSRequest request, std::string text) {
        request.body = std::move(text);
        return request;
    };
    const HTTPSRequest sessionRequest = api().sessionRequest(link, installationID, true);
    const HTTPSRequest capacity = api().capacityRequest(session, true);
    const HTTPSRequest probe = probeRequest();
    const std::string longPassword = std::string(71, 'p') + "_";
    // The value length that brings the session's header fields, version headers included, to `total` bytes with
    // one more field named Accept.
    const auto roomFor = [&](std::size_t total) {
        // Starts at six for the name Accept, which is still to be added. Only names and values
        // count, not separators: if the existing fields took 300 bytes, roomFor(8192) would give
        // 8192 - 306 = 7886.
        std::size_t used = 6;
        const HTTPSRequest versioned = applyNativeVersionHeaders(sessionRequest, bundle());
        for (const auto& [name, value] : versioned.headers.fields()) {
            used += name.size() + value.size();
        }
        // The subtraction is unsigned, so total must not be smaller than the bytes already used.
        return total - used;
    };
    // The defaults describe an acceptable setting that is expected to be refused, so a refused row
    // can stop after its purpose while an admitted row has to spell out every column.
    struct Row {
        const char* name;
        HTTPSRequest request;
        Purpose purpose;
        std::int64_t limit = 1000;
        // The lowest port in the table that passes; the row with 1024 is refused.
        std::uint16_t port = 1025;
        std::string secret = password;
        // Needs the qualified name because the member hides the function of the same name inside
        // the struct.
        BundleInfo bundle = ::quenvar::bundle();
        bool admitted = false;
    };
    // Limits are tested in pairs, one value admitted and the next refused: a body limit of
    // 10,000,000 and 10,000,001, header bytes of 8,192 and 8,193, a body of 2,048 and 2,049, a
    // route of 128 and 129. Rows with an empty BundleInfo put the version or platform value in the
    // request's own header under test.
    const Row rows[] = {
        {"a session", sessionRequest, Purpose::control, 1000, 1025, password, bundle(), true},
        {"an account", api().accountRequest(link, installationID), Purpose::control, 1000, 1025, password, bundle(),
         true},
        {"a capacity request", capacity, Purpose::control, 1000, 1025, password, bundle(), true},
        {"a probe", probe, Purpose::runningRouteProof, 1000, 1025, password, bundle(), true},
        {"a probe for control", probe, Purpose::control},
        {"a session for the route proof", sessionRequest, Purpose::runningRouteProof},
        // The private channel is the bypass: a session there without it is not one of the client's requests.
        {"a session without the bypass", api().sessionRequest(link, installationID, false), Purpose::control},
        {"the direct transport's session",
         NativeRoutingAPI{.environment = {}}.sessionRequest(link, installationID, true), Purpose::control},
        {"a limit of 10,000,000", sessionRequest, Purpose::control, 10'000'000, 1025, password, bundle(), true},
        {"a limit of 10,000,001", sessionRequest, Purpose::control, 10'000'001},
        {"a limit of 0", sessionRequest, Purpose::control, 0},
        {"port 1024", sessionRequest, Purpose::control, 1000, 1024},
        {"a 72-character password", sessionRequest, Purpose::control, 1000, 1025, longPassword, bundle(), true},
        {"a 72-character password with a colon", sessionRequest, Purpose::control, 1000, 1025,
         std::string(71, 'p') + ":"},
        {"a 44-character password", sessionRequest, Purpose::control, 1000, 1025, password + "A"},
        {"an empty password", sessionRequest, Purpose::control, 1000, 1025, ""},
        {"capacity without Authorization", without(capacity, "Authorization"), Purpose::control},
        {"capacity with a 42-character token", replaced(capacity, "Authorization", "Bearer " + std::string(42, 'T')),
         Purpose::control},
        {"capacity with a device in capitals", replaced(capacity, "X-Device-ID", std::string(32, 'A')),
         Purpose::control},
        {"a cookie", withHeader(sessionRequest, "Cookie", "a=b"), Purpose::control},
        {"a header named twice", withHeader(sessionRequest, "accept", "*/*"), Purpose::control, 1000, 1025, password,
         bundle(), true},
        {"a header named twice in two cases", withHeader(withHeader(sessionRequest, "accept", "a"), "Accept", "b"),
         Purpose::control},
        {"a value with a tab", withHeader(sessionRequest, "Accept", "a\tb"), Purpose::control},
        {"a value with a byte above 126", withHeader(sessionRequest, "Accept", "a\x7f"), Purpose::control},
        {"a value with a quote and a backslash", withHeader(sessionRequest, "Accept", "a\"b\\c"), Purpose::control,
         1000, 1025, password, bundle(), true},
        {"8,192 header bytes", withHeader(sessionRequest, "Accept", std::string(roomFor(8192), 'a')), Purpose::control,
         1000, 1025, password, bundle(), true},
        {"8,193 header bytes", withHeader(sessionRequest, "Accept", std::string(roomFor(8193), 'a')), Purpose::control},
        {"no transport header", without(sessionRequest, "X-Native-Transport"), Purpose::control},
        {"the CDN transport", replaced(sessionRequest, "X-Native-Transport", "cdn-1"), Purpose::control},
        {"bypass 0", replaced(sessionRequest, "X-Native-Bypass", "0"), Purpose::control},
        {"a version of its own that is no version", replaced(sessionRequest, "X-App-Version", "1.2"), Purpose::control,
         1000, 1025, password, BundleInfo{}},
        {"a build of its own that is no build", replaced(sessionRequest, "X-App-Build", "01"), Purpose::control, 1000,
         1025, password, BundleInfo{}},
        {"another platform", replaced(sessionRequest, "X-Quenvar-Platform", "ios"), Purpose::control, 1000, 1025,
         password, BundleInfo{}},
        {"http", at(sessionRequest, "http://" + apiHost + "/native/v1/session"), Purpose::control},
        {"another host", at(sessionRequest, "https://example.com/native/v1/session"), Purpose::control},
        {"the host in capitals", at(sessionRequest, "https://API.QUENVAR.NET/native/v1/session"), Purpose::control},
        {"a query", at(sessionRequest, "https://" + apiHost + "/native/v1/session?x=1"), Purpose::control},
        {"a dot segment", at(sessionRequest, "https://" + apiHost + "/native/v1/x/../session"), Purpose::control},
        {"the port written out", at(sessionRequest, "https://" + apiHost + ":443/native/v1/session"), Purpose::control},
        {"a session by GET",
         [&] {
             // Changes the method alone and keeps the path, headers and body of an admitted
             // session request.
             HTTPSRequest request = sessionRequest;
             request.method = "GET";
             return request;
         }(),
         Purpose::control},
        {"capacity with a body", body(capacity, "{}"), Purpose::control},
        {"a body of 2,048 bytes", body(sessionRequest, std::string(2048, ' ')), Purpose::control, 1000, 1025, password,
         bundle(), true},
        {"a body of 2,049 bytes", body(sessionRequest, std::string(2049, ' ')), Purpose::control},
        {"a body with NUL", body(sessionRequest, std::string("{\0}", 3)), Purpose::control},
        {"a body that is not UTF-8", body(sessionRequest, "{\"a\":\"\xff\"}"), Purpose::control},
        {"a challenge of 31 digits", replaced(probe, "X-Native-Challenge", std::string(31, 'c')),
         Purpose::runningRouteProof},
        {"a challenge in capitals", replaced(probe, "X-Native-Challenge", std::string(32, 'C')),
         Purpose::runningRouteProof},
        {"a route of 128 characters", replaced(probe, "X-Native-Route-ID", std::string(128, 'r')),
         Purpose::runningRouteProof, 1000, 1025, password, bundle(), true},
        {"a route of 129 characters", replaced(probe, "X-Native-Route-ID", std::string(129, 'r')),
         Purpose::runningRouteProof},
        {"a route with a slash", replaced(probe, "X-Native-Route-ID", "a/b"), Purpose::runningRouteProof},
        {"a probe without a device", without(probe, "X-Device-ID"), Purpose::runningRouteProof},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty result means that the validator returned without a routing error. The explicit
        // optional is required, since nullopt and a plain Code have no common type for the
        // conditional operator.
        EXPECT_EQ(routingErrorOf([&] {
                      validateNativePrivateRequest(row.request, row.limit, row.port, row.secret, row.purpose,
                                                   row.bundle);
                  }),
                  row.admitted ? std::nullopt : std::optional<Code>(Code::format));
    }
}

// The purpose decides the SOCKS5 user name: native for control requests, quenvar-health for the
// proof of the running route. The password is the same for both.
TEST_F(NativePrivateTransportTest, EachPurposeReachesTheStandInByName) {
    server.script("/native/v1/session", json("{\"a\":1}"));
    server.script("/native/v1/probe", json("{\"b\":2}", {{"X-Quenvar-Bypass-State", "available"}}));
    const NativeServerReply reply = run(sessionRequest(), client);
    EXPECT_EQ(reply.data, "{\"a\":1}");
    EXPECT_EQ(reply.serverSeconds, serverDate);
    EXPECT_EQ(reply.started, 1000);
    EXPECT_FALSE(reply.bypassMaintenance);
    // Response time is measured from first to last byte, so a tiny local reply stays close to
    // zero; two seconds leaves room for a slow machine.
    EXPECT_GE(reply.responseSeconds, 0);
    EXPECT_LT(reply.responseSeconds, 2);

    // The fixture's proxy is set up with the native credentials only, so the route proof gets a
    // second one on its own port. Both lead to the same server.
    Socks5StandIn health{Socks5StandIn::Credentials{"quenvar-health", password}, {{apiHost, server.port()}}};
    EXPECT_EQ(run(probeRequest(), client, Purpose::runningRouteProof, health.port()).bypassMaintenance, false);

    // The first pair spells out its type so that the second can be written in plain braces.
    // Pointers let the loop read the live proxies.
    for (const auto& [stand, username] :
         {std::pair<const Socks5StandIn*, std::string>{&standIn, "native"}, {&health, "quenvar-health"}}) {
        SCOPED_TRACE(username);
        const auto requests = stand->requests();
        // Stops here on a wrong count, because the lines below index the first element.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].credentials, (Socks5StandIn::Credentials{username, password}));
        EXPECT_TRUE(requests[0].authenticated);
        // The proxy receives the host as a name, not as an address the client resolved itself.
        EXPECT_EQ(requests[0].addressType, Socks5StandIn::AddressType::domain);
        EXPECT_EQ(requests[0].host, apiHost);
        // The client asks for the standard HTTPS port; the local port is known only to the proxy's
        // map.
        EXPECT_EQ(requests[0].port, 443);
    }
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("X-App-Version"), "2.4.1");
    EXPECT_EQ(sent[0].header("X-Native-Transport"), "private-v2");
    EXPECT_FALSE(sent[0].header("Cookie"));
    EXPECT_EQ(sent[1].target, "/native/v1/probe");
}

TEST_F(NativePrivateTransportTest, ARequestOutsideTheAllowListOpensNoConnection) {
    // A valid answer is ready, so a request that slipped past the check would succeed and be
    // recorded, not fail for some other reason.
    server.script("/native/v1/session", json("{}"));
    HTTPSRequest request = sessionRequest();
    request.headers.add("Cookie", "a=b");
    EXPECT_EQ(routingErrorOf([&] { (void)run(request, client); }), Code::format);
    // The request itself is acceptable here; only the purpose is wrong for it.
    EXPECT_EQ(routingErrorOf([&] { (void)run(sessionRequest(), client, Purpose::runningRouteProof); }), Code::format);
    // An empty list at the proxy shows that the refusal comes before any connection, not merely
    // before the HTTP request.
    EXPECT_TRUE(standIn.requests().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativePrivateTransportTest, TheRequestAsHandedToTheClient) {
    HookedTransport hooked;
    server.script("/native/v1/session", json("{}"));
    (void)run(sessionRequest(), hooked);
    // Guards the dereference below, as does the check on the proxy.
    ASSERT_TRUE(hooked.seen);
    const HTTPSRequest& sent = *hooked.seen;
    ASSERT_TRUE(sent.proxy);
    EXPECT_EQ(sent.proxy->host, "127.0.0.1");
    EXPECT_EQ(sent.proxy->port, standIn.port());
    EXPECT_EQ(sent.proxy->username, "native");
    EXPECT_EQ(sent.proxy->password, password);
    EXPECT_EQ(sent.stallTimeout, 8s);
    EXPECT_EQ(sent.totalTimeout, 12s);
    // The limit given to run becomes the transport's own cap, so an oversized body can be stopped
    // while it is still arriving.
    EXPECT_EQ(sent.bodyCap, 1000u);
}

TEST_F(NativePrivateTransportTest, Replies) {
    // A null alter leaves the real response as it came, and an empty expected code means that the
    // reply is accepted.
    struct Row {
        const char* name;
        ScriptedResponse response;
        std::function<void(HTTPSResponse&)> alter;
        std::optional<Code> expected;
    };
    // Announces 1001 bytes against a limit of 1000, then stalls after the first. The format error
    // therefore has to come from the declared length; waiting for the body would run into a
    // timeout instead.
    ScriptedResponse announced = json("{}");
    announced.declaredLength = 1001;
    announced.stallAfter = 1;
    // Chunked encoding declares no length, so the extra byte can be noticed only by counting what
    // arrives. The next response uses the same encoding with exactly 1000 bytes and passes.
    ScriptedResponse streamed = json(std::string(1001, ' '));
    streamed.chunked = true;
    ScriptedResponse atLimit = json(std::string(1000, ' '));
    atLimit.chunked = true;
    ScriptedResponse noDate = json("{}");
    noDate.headers.pop_back();
    const std::string date = *formatIMFFixdate(serverDate);
    // Turns a change to the metrics into a change to the response. Timings and URLs that a local
    // server cannot readily produce are set this way after a genuine transfer.
    const auto metrics = [](std::function<void(HTTPSMetrics&)> change) {
        return [change](HTTPSResponse& response) {
            change(response.metrics);
        };
    };
    const Row rows[] = {
        {"a reply", json("{}"), nullptr, std::nullopt},
        {"a body of exactly the limit", atLimit, nullptr, std::nullopt},
        {"one byte more, streamed", streamed, nullptr, Code::format},
        {"one byte more, announced", announced, nullptr, Code::format},
        {"text/json",
         {.headers = {{"Content-Type", "text/json"}, {"Date", date}}, .body = "{}"},
         nullptr,
         Code::format},
        {"no media type", {.headers = {{"Date", date}}, .body = "{}"}, nullptr, Code::format},
        // Only 200 passes the status mapping; every other status it does not name is unavailable.
        {"201", {.status = 201, .headers = {{"Content-Type", "application/json"}}}, nullptr, Code::unavailable},
        {"a redirect",
         {.status = 302, .headers = {{"Location", "https://" + apiHost + "/native/v1/account"}}},
         nullptr,
         Code::unavailable},
        {"a device removed",
         {.status = 403, .headers = {{"X-Quenvar-Access", "device-revoked"}}},
         nullptr,
         Code::deviceRevoked},
        {"no Date", noDate, nullptr, Code::expired},
        {"a cached reply", json("{}", {{"Age", "1"}}), nullptr, Code::expired},
        {"an unknown bypass state", json("{}", {{"X-Quenvar-Bypass-State", "x"}}), nullptr, Code::format},
        {"13 s between first and last byte", json("{}"), metrics([](HTTPSMetrics& m) {
             // 14 s minus 1 s is 13 s, so the check uses the span between the two marks, not the
             // total alone.
             m.startTransfer = 1s;
             m.total = 14s;
         }),
         Code::expired},
        {"12.1 s between first and last byte", json("{}"), metrics([](HTTPSMetrics& m) {
             // Slightly more than the 12 s given to the transport, and still accepted. Together
             // with the 13 s row this places the cut-off for replies at 12.1 s or above, but below
             // 13 s.
             m.startTransfer = 0s;
             m.total = 12'100'000us;
         }),
         std::nullopt},
        {"a last byte before the first", json("{}"), metrics([](HTTPSMetrics& m) {
             // The span would be -1 s; a negative time is refused, not treated as zero.
             m.startTransfer = 2s;
             m.total = 1s;
         }),
         Code::expired},
        {"no timing", json("{}"), metrics([](HTTPSMetrics& m) { m.total.reset(); }), Code::expired},
        {"a redirect in the metrics", json("{}"), metrics([](HTTPSMetrics& m) { m.redirectCount = 1; }), Code::format},
        {"another URL in the metrics", json("{}"),
         metrics([](HTTPSMetrics& m) { m.effectiveURL = "https://" + apiHost + "/native/v1/account"; }), Code::format},
        {"no transaction", json("{}"), metrics([](HTTPSMetrics& m) { m.effectiveURL.reset(); }), Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Scripted anew in each round, just before the request that fetches it, and used with a
        // fresh transport so that no hook carries over.
        server.script("/native/v1/session", row.response);
        HookedTransport hooked;
        hooked.alter = row.alter;
        EXPECT_EQ(routingErrorOf([&] { (void)run(sessionRequest(), hooked); }), row.expected);
    }
    // The measured timing is the one the reply carries.
    server.script("/native/v1/session", json("{}"));
    // 1 s minus 250 ms gives the expected 0.75. The altered metrics, not the real duration of the
    // local transfer, decide the value.
    HookedTransport hooked;
    hooked.alter = [](HTTPSResponse& response) {
        response.metrics.startTransfer = 250ms;
        response.metrics.total = 1s;
    };
    EXPECT_DOUBLE_EQ(run(sessionRequest(), hooked).responseSeconds, 0.75);
}

TEST_F(NativePrivateTransportTest, ATransferTricklingPastTwelveSecondsIsUnavailable) {
    ScriptedResponse trickling = json(std::string(40, ' '));
    // Forty bytes 400 ms apart need about 16 s. Each gap is far below the 8 s stall timeout, so it
    // is the 12 s total timeout that has to end the transfer.
    trickling.trickleEvery = 400ms;
    server.script("/native/v1/session", trickling);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(routingErrorOf([&] { (void)run(sessionRequest(), client); }), Code::unavailable);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the transfer was not given up early and allows for timer
    // tolerance; the upper one lies below the 16 s of a full transfer, so it must have been cut
    // short.
    EXPECT_GE(elapsed, 11500ms);
    EXPECT_LT(elapsed, 15s);
}

TEST_F(NativePrivateTransportTest, ACancelAfterTheHeadAndASecondRun) {
    // The headers arrive, but only 1 of 100 declared bytes follows, which keeps run blocked in the
    // transfer until the cancel reaches it.
    ScriptedResponse stalled = json("{}");
    stalled.declaredLength = 100;
    stalled.stallAfter = 1;
    server.script("/native/v1/session", stalled);
    HookedTransport hooked;
    std::mutex mutex;
    std::condition_variable headSeen;
    bool head = false;
    // Signals from inside the transfer, after the headers were accepted, so the cancel cannot
    // arrive before the request is under way.
    hooked.afterHead = [&] {
        const std::lock_guard lock(mutex);
        head = true;
        headSeen.notify_all();
    };
    NativeDesktopPrivateHTTP http(1000, {standIn.port(), password}, Purpose::control, hooked, info, clock);
    // Declared after everything its lambda uses. A jthread joins in its destructor, so the thread
    // ends before the mutex, the condition variable and http are destroyed.
    std::jthread canceller([&] {
        std::unique_lock lock(mutex);
        // The wait is bounded so that a missing head cannot hang the thread; the cancel follows
        // either way, and the later check on head tells which case occurred.
        headSeen.wait_for(lock, 10s, [&] { return head; });
        http.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // Cancelling a running transfer surfaces as CancellationError, whereas starting a spent or
    // already cancelled instance gives a routing error with the code cancelled.
    EXPECT_THROW((void)http.run(sessionRequest()), CancellationError);
    // Five seconds is below the 8 s stall timeout, so ending this soon points to the cancel and
    // not to the stalled body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(head);
    EXPECT_EQ(routingErrorOf([&] { (void)http.run(sessionRequest()); }), Code::cancelled);

    // Used once, it runs no more, cancelled or not.
    server.script("/native/v1/session", json("{}"));
    NativeDesktopPrivateHTTP once(1000, {standIn.port(), password}, Purpose::control, client, info, clock);
    (void)once.run(sessionRequest());
    EXPECT_EQ(routingErrorOf([&] { (void)once.run(sessionRequest()); }), Code::cancelled);
    NativeDesktopPrivateHTTP early(1000, {standIn.port(), password}, Purpose::control, client, info, clock);
    // A cancel before the first run is remembered, so that run is refused as well.
    early.cancel();
    EXPECT_EQ(routingErrorOf([&] { (void)early.run(sessionRequest()); }), Code::cancelled);
    // Two requests were sent: the stalled one and the first run of once. The three refused runs
    // added none.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Goes through NativeRoutingAPI from end to end, so building the request, the private transport
// and reading the reply are checked together.
TEST_F(NativePrivateTransportTest, TheClientThroughThePrivateEndpoint) {
    server.script("/native/v1/session", json(test::nativeSessionDocument(serverDate - 10, serverDate + 60).dump()));
    const NativeRoutingAPI routing = api();
    const NativeAPISession session = routing.session(link, installationID, true);
    EXPECT_EQ(session.bearer, test::nativeAccessToken);
    // The lease counts from one second after the Date header, which has a resolution of whole
    // seconds.
    EXPECT_EQ(session.lease.serverAtStart, serverDate + 1);
    EXPECT_TRUE(session.isReusable(link, installationID, "de", clock));

    // Its validity, from 5 s before to 30 s after serverDate, contains the time in the scripted
    // Date header.
    const std::string capacity = nlohmann::json{{"format", "quenvar-capacity"},
                                                {"schemaVersion", 1},
                                                {"catalogRevision", "rev-1"},
                                                {"revision", "cap-1"},
                                                {"generatedAt", serverDate - 5},
                                                {"validUntil", serverDate + 30},
                                                {"routes", {{{"routeID", "de-1"}, {"weight", 9}, {"admit", true}}}}}
                                     .dump();
    server.script("/native/v1/capacity", json(capacity));
    // The false argument asks for no rebalance, so the request below must lack that header
    // altogether, not carry a 0.
    EXPECT_EQ(routing.capacity(session, false).weights.at("de-1"), 9);

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("X-Native-Transport"), "private-v2");
    EXPECT_EQ(sent[0].header("X-Native-Bypass"), "1");
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body),
              (nlohmann::json{{"subscriptionToken", "AbCdEf0123456789"}, {"installationID", installationID}}));
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + test::nativeAccessToken);
    EXPECT_EQ(sent[1].header("X-Device-ID"), installationID);
    EXPECT_EQ(sent[1].header("X-Native-Transport"), "private-v2");
    EXPECT_FALSE(sent[1].header("X-Native-Rebalance"));
    EXPECT_EQ(standIn.requests().size(), 2u);

    // A session past its deadline sends nothing more.
    clock.advance(60s);
    EXPECT_EQ(routingErrorOf([&] { (void)routing.capacity(session, false); }), Code::expired);
    // Still two, so the expired session was refused before anything was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Only builds requests and inspects them, so it needs no fixture, and the API objects can have an
// empty environment.
TEST(NativeRoutingRequestsTest, TransportAndBypassHeaders) {
    const Url link = *Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
    const NativeRoutingAPI direct{.environment = {}};
    // A private endpoint is all that separates this object from the direct one. Nothing connects
    // to port 2000 here.
    const NativeRoutingAPI viaCore{.privateEndpoint = NativeProbeEndpoint{2000, password}, .environment = {}};
    struct Row {
        const char* name;
        HTTPSRequest request;
        // An empty optional means that the header must be absent.
        std::optional<std::string> transport;
        std::optional<std::string> bypass;
    };
    const NativeAPISession session = sessionForRequests();
    // On the direct path only the session names a transport, and its bypass header follows the
    // flag. With a private endpoint all three kinds name private-v2, and account and capacity
    // carry the bypass without being asked, while the session still follows its flag.
    const Row rows[] = {
        {"direct session", direct.sessionRequest(link, installationID, false), "cdn-1", std::nullopt},
        {"direct session with the bypass", direct.sessionRequest(link, installationID, true), "cdn-1", "1"},
        {"private session", viaCore.sessionRequest(link, installationID, false), "private-v2", std::nullopt},
        {"private session with the bypass", viaCore.sessionRequest(link, installationID, true), "private-v2", "1"},
        {"direct account", direct.accountRequest(link, installationID), std::nullopt, std::nullopt},
        {"private account", viaCore.accountRequest(link, installationID), "private-v2", "1"},
        {"direct capacity", direct.capacityRequest(session, false), std::nullopt, std::nullopt},
        {"private capacity", viaCore.capacityRequest(session, false), "private-v2", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.request.headers.first("X-Native-Transport"), row.transport);
        EXPECT_EQ(row.request.headers.first("X-Native-Bypass"), row.bypass);
    }
    const HTTPSRequest sessionRequest = direct.sessionRequest(link, installationID, false);
    EXPECT_EQ(sessionRequest.method, "POST");
    EXPECT_EQ(sessionRequest.url, "https://" + apiHost + "/native/v1/session");
    EXPECT_EQ(sessionRequest.headers.first("Content-Type"), "application/json");
    EXPECT_EQ(direct.capacityRequest(session, true).headers.first("X-Native-Rebalance"), "1");
    // A malformed installation ID, or a link to a foreign host as in the next check, fails while
    // the request is being built, so no token can leave in such a request.
    EXPECT_EQ(routingErrorOf([&] { (void)direct.sessionRequest(link, "ABC", false); }), Code::format);
    EXPECT_EQ(routingErrorOf([&] {
                  (void)direct.sessionRequest(*Url::parse("https://example.com/AbCdEf0123456789"), installationID,
                                              false);
              }),
              Code::format);
}

} // namespace
} // namespace quenvar
