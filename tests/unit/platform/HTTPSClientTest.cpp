/*
 * Runs HTTPSClient against a scripted TLS server on the loopback address and checks both sides:
 * the response or error that the caller gets, and the bytes or number of requests that the server
 * recorded. The fixture issues its own certificates, and requestFor builds a request that keeps
 * the public-looking host name in the URL while the connection goes to the local port. Failing
 * requests go through errorOf, which returns the error kind and leaves the message in description.
 * Time limits are chosen so that the measured duration shows which limit or callback ended a
 * transfer. A table test covers the mapping from curl results to transport errors without any
 * network.
 */
#include "QuenvarCore/platform/HTTPSClient.h"

#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/Socks5StandIn.h"
#include "tests/support/TestPKI.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::Socks5StandIn;
using test::TestPKI;
using Clock = std::chrono::steady_clock;

// Sets environment variables for one test and puts the previous values back.
class EnvironmentScope {
public:
    // List each name once. A repeated name would save the value set a moment earlier as its
    // previous one, and the destructor, going forward through the list, would leave that value
    // behind.
    EnvironmentScope(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* previous = std::getenv(name);
            // Copied into a string before setenv runs, because the pointer from getenv may become
            // invalid once the variable changes.
            saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset is removed again instead of being left empty, since
            // programs can treat the two differently.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port whose connections the kernel completes but nobody accepts: the TLS handshake never starts.
class SilentListener {
public:
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the
        // chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls run in this order and stop at the first failure, so errno belongs to the call
        // that failed. The listen call is what lets the kernel complete connections by itself,
        // with a backlog of 8.
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "SilentListener: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(socket_); }
    std::uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// A type of the test's own, so that catching it proves the callback's exception reached the caller
// unchanged and was not wrapped in a transport error.
class WrongContentType : public Error {
public:
    using Error::Error;
};

class HTTPSClientTest : public ::testing::Test {
protected:
    // https://api.example.test/... reaching the scripted server through a connect-to override.
    HTTPSRequest requestFor(const std::string& target, std::uint16_t port = 0) const {
        // The override has curl's form host:port:target-host:target-port. Only the TCP target
        // changes: the name in the URL is still the one used for the Host field and for checking
        // the certificate. A port of 0 selects the fixture's server. The limits of 2 s for
        // connecting and 5 s in total are the yardstick for the durations measured in the tests.
        HTTPSRequest request;
        request.url = "https://api.example.test" + target;
        request.caBundle = pki.ca().certificateFile;
        request.connectTo = {"api.example.test:443:127.0.0.1:" + std::to_string(port ? port : server.port())};
        request.connectTimeout = 2s;
        request.totalTimeout = 5s;
        return request;
    }

    // The transport error of a failing request; the test fails when it succeeds or throws something else.
    std::optional<TransportError> errorOf(const HTTPSRequest& request, std::stop_token stop = {}) {
        // Exceptions of other types pass through and fail the test in the framework. After an
        // unexpected success the function returns nullopt, which matches no expected error.
        try {
            client.perform(request, stop);
            ADD_FAILURE() << "the request succeeded";
        } catch (const HTTPSTransportError& error) {
            description = error.what();
            return error.error();
        }
        return std::nullopt;
    }

    // The order of the members matters: the server takes its certificate from pki, so pki must be
    // built first and destroyed last.
    TestPKI pki{{"api.example.test"}};
    ScriptedHTTPSServer server{pki.server()};
    HTTPSClient client;
    std::string description;
};

TEST_F(HTTPSClientTest, SendsExactlyTheRequestAndReturnsTheResponse) {
    server.script("/native/v1/session?x=1",
                  {.headers = {{"Content-Type", "application/json"}, {"X-Multi", "one"}, {"x-multi", "two"}},
                   .body = "{\"ok\":true}"});
    HTTPSRequest request = requestFor("/native/v1/session?x=1");
    request.method = "POST";
    request.headers = {{"X-Device-OS", "macOS"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
    request.body = "{\"a\":1}";

    const HTTPSResponse response = client.perform(request, {});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    EXPECT_EQ(response.headers.first("content-type"), "application/json");
    // Field names are matched without regard to case, and a repeated field keeps its values apart
    // and in the order received.
    EXPECT_EQ(response.headers.all("X-MULTI"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(response.headers.first("Content-Length"), "11");
    EXPECT_FALSE(response.headers.first("Set-Cookie"));
    const std::vector<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The whole request is compared byte by byte, so an extra field or a different order fails.
    // X-Empty has to survive although libcurl drops a custom header that has nothing after its
    // colon, unless it is passed in a special form. The length 7 is that of {"a":1}.
    EXPECT_EQ(seen[0].raw, "POST /native/v1/session?x=1 HTTP/1.1\r\n"
                           "Host: api.example.test\r\n"
                           "Accept: */*\r\n"
                           "X-Device-OS: macOS\r\n"
                           "Content-Type: application/json\r\n"
                           "X-Empty:\r\n"
                           "Content-Length: 7\r\n"
                           "\r\n"
                           "{\"a\":1}");
}

TEST_F(HTTPSClientTest, AddsNoFieldsOfItsOwnBeyondHostAndAccept) {
    struct Row {
        const char* name;
        std::string method;
        std::string body;
        std::string expected;
    };
    // Left to itself, libcurl labels a POST body as form data, so the second row shows that this
    // default is suppressed. An empty POST still states a length of 0, which tells the server not
    // to wait for a body.
    const Row rows[] = {
        {"GET", "GET", "", "GET /sub HTTP/1.1\r\nHost: api.example.test\r\nAccept: */*\r\n\r\n"},
        {"POST without a content type", "POST", "body",
         "POST /sub HTTP/1.1\r\nHost: api.example.test\r\nAccept: */*\r\nContent-Length: 4\r\n\r\nbody"},
        {"empty POST", "POST", "",
         "POST /sub HTTP/1.1\r\nHost: api.example.test\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
    };
    server.script("/sub", {.body = "links"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPSRequest request = requestFor("/sub");
        request.method = row.method;
        request.body = row.body;
        EXPECT_EQ(client.perform(request, {}).body, "links");
        // An ASSERT, because back() on an empty list is undefined.
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().raw, row.expected);
    }
}

TEST_F(HTTPSClientTest, RefusesServersTheInjectedCADoesNotVouchFor) {
    ScriptedHTTPSServer untrusted(pki.untrustedServer());
    struct Row {
        const char* name;
        std::string host;
        std::uint16_t port;
        const ScriptedHTTPSServer* target;
    };
    // The first server has the right name but a certificate from a CA outside the bundle. The
    // second has a good certificate that does not list the requested name. Both checks are needed:
    // dropping either would let one of the rows succeed.
    const Row rows[] = {
        {"certificate of another CA", "api.example.test", untrusted.port(), &untrusted},
        {"name not in the certificate", "other.example.test", server.port(), &server},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPSRequest request = requestFor("/");
        request.url = "https://" + row.host + "/";
        // An override applies to the host it names, so it has to be rebuilt for the row's host;
        // with the old one, other.example.test would go to real name resolution.
        request.connectTo = {row.host + ":443:127.0.0.1:" + std::to_string(row.port)};
        EXPECT_EQ(errorOf(request), TransportError::certificateUntrusted);
        EXPECT_THAT(description, ::testing::StartsWith("HTTPS request failed (certificateUntrusted): "));
        // The handshake fails before any HTTP is sent, so the server must not have recorded a
        // request.
        EXPECT_TRUE(row.target->requests().empty());
    }
}

TEST_F(HTTPSClientTest, BodyCapAdmitsExactlyTheCap) {
    constexpr std::size_t cap = 10'000;
    const std::string atCap(cap, 'a');
    // One byte above the cap, 10001 in all, which together with atCap pins the limit as inclusive.
    const std::string overCap(cap + 1, 'b');
    struct Row {
        const char* name;
        ScriptedResponse response;
        std::optional<TransportError> expected;
    };
    // A declared length can be refused as soon as the headers arrive. A chunked body announces no
    // size, so there the client has to count what it receives.
    const Row rows[] = {
        {"declared length at the cap", {.body = atCap}, std::nullopt},
        {"chunked body at the cap", {.body = atCap, .chunked = true}, std::nullopt},
        {"declared length one above the cap", {.body = overCap}, TransportError::bodyTooLarge},
        {"chunked body one above the cap", {.body = overCap, .chunked = true}, TransportError::bodyTooLarge},
        // Nothing of the body is sent: only the declared length can end this before the total time-out.
        {"declared length above the cap before any body byte",
         {.body = overCap, .declaredLength = cap + 1, .stallAfter = 0},
         TransportError::bodyTooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/doc", row.response);
        HTTPSRequest request = requestFor("/doc");
        request.bodyCap = cap;
        const auto started = Clock::now();
        if (row.expected) {
            EXPECT_EQ(errorOf(request), row.expected);
            EXPECT_EQ(description, "HTTPS request failed (bodyTooLarge): the response body is larger than 10000 bytes");
            // Well below the total limit of 5 s, so a pass means that the cap ended the transfer
            // and not the time-out. This matters most for the row in which the server sends no
            // body byte.
            EXPECT_LT(Clock::now() - started, 2s);
        } else {
            EXPECT_EQ(client.perform(request, {}).body, atCap);
        }
    }
}

TEST_F(HTTPSClientTest, TotalTimeOutEndsASlowResponse) {
    server.script("/slow", {.delayBeforeHeaders = 3s});
    HTTPSRequest request = requestFor("/slow");
    // The server waits 3 s before its headers. Ending in under 2 s therefore shows that this limit
    // took effect, not the server's answer.
    request.totalTimeout = 300ms;
    const auto started = Clock::now();
    EXPECT_EQ(errorOf(request), TransportError::timedOut);
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(HTTPSClientTest, ConnectTimeOutCoversTheTLSHandshake) {
    SilentListener silent;
    HTTPSRequest request = requestFor("/", silent.port());
    // TCP connects at once, because the kernel completes it from the backlog, so a limit on the
    // TCP connect alone would never fire. Finishing in under 2 s also rules out the total limit of
    // 5 s.
    request.connectTimeout = 300ms;
    const auto started = Clock::now();
    EXPECT_EQ(errorOf(request), TransportError::timedOut);
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(HTTPSClientTest, ARequiredInterfaceBindsTheConnection) {
    server.script("/bound", {.body = "bound"});
    HTTPSRequest request = requestFor("/bound");
    request.requiredInterface = "lo";
    EXPECT_EQ(client.perform(request, {}).body, "bound");

    request.requiredInterface = "qv-absent0";
    EXPECT_EQ(errorOf(request), TransportError::notConnected);
    // Still the one request from before: with the interface missing, the client must fail rather
    // than fall back to an unbound connection.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The hook sees the socket before curl binds or connects it: still unbound, and nothing was sent when it refused.
TEST_F(HTTPSClientTest, TheSocketHookSeesEverySocketBeforeItConnects) {
    server.script("/pinned", {.body = "pinned"});
    HTTPSRequest request = requestFor("/pinned");
    std::vector<std::uint16_t> localPorts;
    request.prepareSocket = [&](int socket) {
        // Large enough for either address family; the port sits at the same offset in the IPv4 and
        // IPv6 structures, so the cast below reads it in both cases.
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length), 0);
        localPorts.push_back(ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port));
        return true;
    };
    EXPECT_EQ(client.perform(request, {}).body, "pinned");
    // One call means one socket, and port 0 means that it had no local address yet, so the hook
    // can still choose how it is bound.
    EXPECT_THAT(localPorts, ::testing::ElementsAre(0));

    request.prepareSocket = [](int) {
        return false;
    };
    EXPECT_EQ(errorOf(request), TransportError::notConnected);
    // The return type is written out because a lambda that only throws would be deduced to return
    // void.
    request.prepareSocket = [](int) -> bool {
        throw std::runtime_error("the hook's own error");
    };
    // The hook runs inside libcurl, a C library that exceptions should not unwind through, yet its
    // own exception type has to reach the caller of perform.
    EXPECT_THROW(client.perform(request, {}), std::runtime_error);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HTTPSClientTest, TheMetricsOfAReturnedTransfer) {
    // 300 ms before the head, then five body bytes 100 ms apart: the first byte comes late, the last half a second on.
    server.script("/slow", {.body = "12345", .delayBeforeHeaders = 300ms, .trickleEvery = 100ms});
    const HTTPSRequest request = requestFor("/slow");
    const HTTPSMetrics metrics = client.perform(request, {}).metrics;
    ASSERT_TRUE(metrics.startTransfer && metrics.total);
    EXPECT_GE(*metrics.startTransfer, 300ms);
    // Five bytes have four gaps of 100 ms between them, so at least 400 ms pass from the first
    // byte to the last.
    EXPECT_GE(*metrics.total - *metrics.startTransfer, 400ms);
    EXPECT_LT(*metrics.total, 5s);
    EXPECT_EQ(metrics.redirectCount, 0);
    // No redirect took place, so the effective URL is the one requested, without the loopback
    // target of the override.
    EXPECT_EQ(metrics.effectiveURL, request.url);
}

TEST_F(HTTPSClientTest, ReturnsARedirectWithoutFollowingIt) {
    server.script("/old", {.status = 302, .headers = {{"Location", "https://api.example.test/new"}}, .body = "moved"});
    // Scripted so that following the redirect would work, and would then show up as a second
    // request.
    server.script("/new", {.body = "new"});
    const HTTPSResponse response = client.perform(requestFor("/old"), {});
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.first("location"), "https://api.example.test/new");
    EXPECT_EQ(response.body, "moved");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/old");
}

TEST_F(HTTPSClientTest, NeverReplaysACookie) {
    server.script("/login", {.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "other=1"}}});
    server.script("/next", {});
    // Through a resolve override this time: the URL carries the server's own port.
    auto viaResolve = [&](const std::string& target) {
        HTTPSRequest request = requestFor(target);
        request.url = "https://api.example.test:" + std::to_string(server.port()) + target;
        request.connectTo.clear();
        // The form is host:port:address, and the port must equal the one in the URL for the entry
        // to apply.
        request.resolve = {"api.example.test:" + std::to_string(server.port()) + ":127.0.0.1"};
        return request;
    };
    // The two Set-Cookie fields stay separate. Both requests use the same client, and Path=/
    // covers /next, so a client that stored cookies would send session=abc there.
    EXPECT_EQ(client.perform(viaResolve("/login"), {}).headers.all("set-cookie").size(), 2u);
    client.perform(viaResolve("/next"), {});
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].header("Cookie")) << seen[1].raw;
}

TEST_F(HTTPSClientTest, IgnoresProxiesFromTheEnvironment) {
    // The proxy can forward to the server, so a request sent through it would still return the
    // right body. The empty list of proxy requests is the real proof that it was bypassed.
    Socks5StandIn trap(std::nullopt, {{"api.example.test", server.port()}});
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(trap.port());
    EnvironmentScope environment(
        {{"https_proxy", proxy}, {"HTTPS_PROXY", proxy}, {"ALL_PROXY", proxy}, {"all_proxy", proxy}});
    server.script("/direct", {.body = "direct"});
    EXPECT_EQ(client.perform(requestFor("/direct"), {}).body, "direct");
    EXPECT_TRUE(trap.requests().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HTTPSClientTest, RefusesEverySchemeButHTTPS) {
    for (const std::string url : {"http://api.example.test/plain", "ftp://api.example.test/", "file:///etc/hostname"}) {
        SCOPED_TRACE(url);
        HTTPSRequest request = requestFor("/");
        request.url = url;
        // Sends the HTTP and FTP default ports to the server, so an attempted connection would
        // reach it instead of going out to the network.
        request.connectTo = {"api.example.test:80:127.0.0.1:" + std::to_string(server.port()),
                             "api.example.test:21:127.0.0.1:" + std::to_string(server.port())};
        EXPECT_EQ(errorOf(request), TransportError::other);
        EXPECT_EQ(description, "HTTPS request failed (other): Unsupported protocol");
    }
    EXPECT_TRUE(server.requests().empty());
}

class HTTPSClientSocksTest : public HTTPSClientTest {
protected:
    HTTPSRequest proxiedRequest(const std::string& password) const {
        HTTPSRequest request = requestFor("/probe");
        request.connectTo.clear(); // the name goes to the proxy unresolved
        // The user name and password are separate fields, so the colon and the at sign in the
        // password need no URL escaping.
        request.proxy = Socks5Proxy{"127.0.0.1", socks.port(), "quenvar-user", password};
        return request;
    }

    // Built after the members of the base fixture, so the server's port is already known when the
    // name is mapped to it.
    Socks5StandIn socks{Socks5StandIn::Credentials{"quenvar-user", "s3cret:pass@word"},
                        {{"api.example.test", server.port()}}};
};

TEST_F(HTTPSClientSocksTest, SendsTheNameAndCredentialsToTheProxy) {
    server.script("/probe", {.status = 204});
    // NO_PROXY must not route a request around the proxy it was given.
    EnvironmentScope environment({{"NO_PROXY", "*"}, {"no_proxy", "*"}});

    EXPECT_EQ(client.perform(proxiedRequest("s3cret:pass@word"), {}).status, 204);

    const auto seen = socks.requests();
    ASSERT_EQ(seen.size(), 1u);
    // In SOCKS5, 0x02 is the method for a user name and password.
    EXPECT_THAT(seen[0].offeredMethods, ::testing::Contains(0x02));
    EXPECT_EQ(seen[0].credentials, (Socks5StandIn::Credentials{"quenvar-user", "s3cret:pass@word"}));
    // A domain address shows that the client left the name to the proxy instead of resolving it
    // locally.
    EXPECT_EQ(seen[0].addressType, Socks5StandIn::AddressType::domain);
    EXPECT_EQ(seen[0].host, "api.example.test");
    // The port comes from the URL, where https implies 443; the proxy maps the name to the
    // server's real port.
    EXPECT_EQ(seen[0].port, 443);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "api.example.test");
}

TEST_F(HTTPSClientSocksTest, ARefusedProxyLoginCannotConnect) {
    EXPECT_EQ(errorOf(proxiedRequest("wrong")), TransportError::cannotConnect);
    // The message may end up in logs, so the password must not appear in it.
    EXPECT_EQ(description.find("wrong"), std::string::npos);
    ASSERT_EQ(socks.requests().size(), 1u);
    EXPECT_FALSE(socks.requests()[0].authenticated);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPSClientTest, StopRequestEndsAStalledBodyPromptly) {
    server.script("/stall", {.body = std::string(1000, 'x'), .stallAfter = 100});
    std::stop_source stop;
    std::optional<Clock::time_point> stopRequested;
    // Declared after the stop source and the time point its thread uses, so it is joined before
    // they are destroyed, even if the test ends early.
    std::jthread canceller;
    HTTPSRequest request = requestFor("/stall");
    request.totalTimeout = 10s;
    // The thread starts when the headers arrive, which places the stop 200 ms into the body phase,
    // after the server has stalled at byte 100.
    request.onHeaders = [&](int status, const HTTPSHeaders&) {
        EXPECT_EQ(status, 200);
        canceller = std::jthread([&] {
            std::this_thread::sleep_for(200ms);
            stopRequested = Clock::now();
            stop.request_stop();
        });
    };
    EXPECT_EQ(errorOf(request, stop.get_token()), TransportError::cancelled);
    EXPECT_EQ(description, "HTTPS request failed (cancelled)");
    // Joined before stopRequested is read, since the thread writes it without a lock.
    canceller.join();
    ASSERT_TRUE(stopRequested);
    // Measured from the stop itself. The total limit of 10 s is far away, so only the stop can
    // explain an end this soon.
    EXPECT_LT(Clock::now() - *stopRequested, 500ms);
}

TEST_F(HTTPSClientTest, APauseLongerThanTheStallLimitTimesOutWhileSteadyBytesPass) {
    server.script("/stall", {.body = std::string(1000, 'x'), .stallAfter = 100});
    server.script("/late", {.body = "late", .delayBeforeHeaders = 150ms});
    HTTPSRequest stalled = requestFor("/stall");
    stalled.totalTimeout = 10s;
    // The server falls silent after 100 of 1000 bytes. The stall limit of 300 ms has to end this
    // long before the total of 10 s, and the message tells it apart from the total time-out, which
    // has the same error kind.
    stalled.stallTimeout = 300ms;
    const auto started = Clock::now();
    EXPECT_EQ(errorOf(stalled), TransportError::timedOut);
    EXPECT_EQ(description, "HTTPS request failed (timedOut): no data for longer than the stall limit");
    EXPECT_LT(Clock::now() - started, 2s);

    // A pause shorter than the limit is no stall, however long the whole exchange takes.
    HTTPSRequest late = requestFor("/late");
    // The 150 ms pause before the headers stays below this limit, so the transfer completes.
    late.stallTimeout = 1s;
    EXPECT_EQ(client.perform(late, {}).body, "late");
}

TEST_F(HTTPSClientTest, StopRequestEndsAPendingHandshakePromptly) {
    SilentListener silent;
    std::stop_source stop;
    HTTPSRequest request = requestFor("/", silent.port());
    request.connectTimeout = 10s;
    request.totalTimeout = 10s;
    // Started before the call, because a handshake that never begins gives no callback to start it
    // from.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = Clock::now();
    EXPECT_EQ(errorOf(request, stop.get_token()), TransportError::cancelled);
    // The 200 ms before the stop plus 500 ms for the client to react. Both time limits are 10 s,
    // so neither can end the call this early.
    EXPECT_LT(Clock::now() - started, 700ms);
}

TEST_F(HTTPSClientTest, AStopRequestedBeforehandSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped when perform starts, so the client must look at it before it
    // sends anything.
    EXPECT_EQ(errorOf(requestFor("/"), stop.get_token()), TransportError::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPSClientTest, HeadersCallbackAbortsBeforeTheBody) {
    // The body stalls after its first byte: only the callback's refusal can end this before the total time-out.
    server.script("/doc", {.headers = {{"Content-Type", "text/html"}}, .body = "<html>", .stallAfter = 1});
    HTTPSRequest request = requestFor("/doc");
    std::optional<std::string> seenType;
    request.onHeaders = [&](int status, const HTTPSHeaders& headers) {
        seenType = headers.first("content-type");
        // The Content-Type here is text/html, so the callback throws while the transfer is still
        // running, and perform has to end it and pass the exception on.
        if (status == 200 && seenType != "application/json") {
            throw WrongContentType("unexpected content type");
        }
    };
    const auto started = Clock::now();
    // The inner handler checks the message and rethrows, because EXPECT_THROW by itself looks only
    // at the type.
    EXPECT_THROW(
        {
            try {
                client.perform(request, {});
            } catch (const WrongContentType& error) {
                EXPECT_STREQ(error.what(), "unexpected content type");
                throw;
            }
        },
        WrongContentType);
    EXPECT_LT(Clock::now() - started, 2s);
    // Also proves that the callback ran, as seenType starts out empty.
    EXPECT_EQ(seenType, "text/html");
}

TEST(TransportErrorFor, MapsEveryCurlResultInOneTable) {
    struct Row {
        CURLcode code;
        TransferStop stop;
        int osErrno;
        TransportError expected;
    };
    // The system errno matters for a failed connect: ECONNREFUSED means that the host answered,
    // hence cannotConnect, while ENETUNREACH and ENETDOWN mean that this machine has no network,
    // hence notConnected. The stop reason matters for the aborted and write-error codes, which
    // curl reports when a callback ends the transfer; with the reason none they become other.
    const Row rows[] = {
        {CURLE_OPERATION_TIMEDOUT, TransferStop::none, 0, TransportError::timedOut},
        {CURLE_COULDNT_CONNECT, TransferStop::none, ECONNREFUSED, TransportError::cannotConnect},
        {CURLE_COULDNT_CONNECT, TransferStop::none, ENETUNREACH, TransportError::notConnected},
        {CURLE_COULDNT_CONNECT, TransferStop::none, ENETDOWN, TransportError::notConnected},
        {CURLE_PROXY, TransferStop::none, 0, TransportError::cannotConnect},
        {CURLE_COULDNT_RESOLVE_HOST, TransferStop::none, 0, TransportError::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_PROXY, TransferStop::none, 0, TransportError::dnsFailed},
        {CURLE_INTERFACE_FAILED, TransferStop::none, 0, TransportError::notConnected},
        {CURLE_RECV_ERROR, TransferStop::none, 0, TransportError::connectionLost},
        {CURLE_SEND_ERROR, TransferStop::none, 0, TransportError::connectionLost},
        {CURLE_PARTIAL_FILE, TransferStop::none, 0, TransportError::connectionLost},
        {CURLE_GOT_NOTHING, TransferStop::none, 0, TransportError::connectionLost},
        {CURLE_HTTP2_STREAM, TransferStop::none, 0, TransportError::connectionLost},
        {CURLE_SSL_CONNECT_ERROR, TransferStop::none, 0, TransportError::secureConnectionFailed},
        {CURLE_USE_SSL_FAILED, TransferStop::none, 0, TransportError::secureConnectionFailed},
        {CURLE_SSL_CIPHER, TransferStop::none, 0, TransportError::secureConnectionFailed},
        {CURLE_SSL_CERTPROBLEM, TransferStop::none, 0, TransportError::secureConnectionFailed},
        // The server's certificate itself, which another road to the same service would present again.
        {CURLE_PEER_FAILED_VERIFICATION, TransferStop::none, 0, TransportError::certificateUntrusted},
        {CURLE_SSL_CACERT_BADFILE, TransferStop::none, 0, TransportError::certificateUntrusted},
        {CURLE_SSL_ISSUER_ERROR, TransferStop::none, 0, TransportError::certificateUntrusted},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, TransferStop::none, 0, TransportError::certificateUntrusted},
        {CURLE_SSL_INVALIDCERTSTATUS, TransferStop::none, 0, TransportError::certificateUntrusted},
        {CURLE_ABORTED_BY_CALLBACK, TransferStop::cancelled, 0, TransportError::cancelled},
        {CURLE_ABORTED_BY_CALLBACK, TransferStop::socketRefused, 0, TransportError::notConnected},
        {CURLE_ABORTED_BY_CALLBACK, TransferStop::none, 0, TransportError::other},
        {CURLE_WRITE_ERROR, TransferStop::cancelled, 0, TransportError::cancelled},
        {CURLE_WRITE_ERROR, TransferStop::bodyTooLarge, 0, TransportError::bodyTooLarge},
        {CURLE_WRITE_ERROR, TransferStop::none, 0, TransportError::other},
        {CURLE_ABORTED_BY_CALLBACK, TransferStop::stalled, 0, TransportError::timedOut},
        {CURLE_FILESIZE_EXCEEDED, TransferStop::none, 0, TransportError::bodyTooLarge},
        {CURLE_UNSUPPORTED_PROTOCOL, TransferStop::none, 0, TransportError::other},
        {CURLE_URL_MALFORMAT, TransferStop::none, 0, TransportError::other},
        // A stop only explains the codes our callbacks cause.
        {CURLE_OPERATION_TIMEDOUT, TransferStop::cancelled, 0, TransportError::timedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(curl_easy_strerror(row.code)) + " errno " + std::to_string(row.osErrno));
        EXPECT_EQ(transportErrorFor(row.code, row.stop, row.osErrno), row.expected);
    }
}

TEST_F(HTTPSClientTest, AConnectionClosedMidBodyIsLost) {
    // The server announces 5000 bytes and closes after 2000. The partial body must not be returned
    // as a complete one.
    server.script("/cut", {.body = std::string(5000, 'c'), .closeAfter = 2000});
    EXPECT_EQ(errorOf(requestFor("/cut")), TransportError::connectionLost);
}

TEST_F(HTTPSClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
    HTTPSRequest request = requestFor("/");
    // Sent as it stands, the line break would end X-Token and turn the rest into a Cookie field of
    // its own. The request is refused before anything reaches the server.
    request.headers = {{"X-Token", "a\r\nCookie: injected=1"}};
    EXPECT_EQ(errorOf(request), TransportError::other);
    EXPECT_EQ(description, "HTTPS request failed (other): invalid request header");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quenvar
