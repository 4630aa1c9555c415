#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarVPN/routing/NativeDesktopCurlHTTP.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/Socks5StandIn.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/NativeDocumentFixtures.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeRoutingError::Code;
using Purpose = NativeDesktopCurlHTTP::Purpose;
using test::routingErrorOf;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::Socks5StandIn;
using test::TestPKI;

const std::string apiHost = ServiceEndpoints::standard().apiHost;
const std::string installationID(test::nativeInstallationID);
// Unpadded Base64 of 32 bytes is 43 characters long, the form that NativeProbeEndpoint::parse
// accepts for a password.
const std::string password = encodeBase64URLUnpadded(std::string(32, '\x17'));
constexpr std::int64_t serverDate = 1'700'000'000;
// Namespace-scope constants in one source file are initialised from top to bottom, and this one is
// dereferenced without a check, so serverDate has to stay a time that formatIMFFixdate can format.
const std::string date = *formatIMFFixdate(serverDate);

BundleInfo bundle() {
    BundleInfo info;
    info.shortVersion = "2.4.1";
    info.version = "57";
    return info;
}

// The leading line feed belongs to the marker, not to the body, so a body of 11 bytes is still 11
// bytes once the trailer is cut off. The default timing gives 0.250 - 0.120 = 0.13 s.
std::string trailer(std::string_view timing = "0.120 0.250") {
    return "\nQUENVAR-HTTP-TIME:" + std::string(timing) + "\n";
}

// A final block with the usual fields and a body of its declared length.
std::string finalBlock(std::string_view body, std::string_view extra = "",
                       std::string_view status = "HTTP/1.1 200 OK") {
    // The extra fields go in just before the blank line that ends the head, so each one passed in
    // must bring its own CRLF. Without it the blank line would be used up and the head would run
    // into the body.
    return std::string(status) + "\r\nContent-Type: application/json\r\nDate: " + date +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
           std::string(body);
}

TEST(NativeCurlOutputTest, Grammar) {
    // An empty expected means that parseOutput returns normally. The limit is the largest body
    // allowed, in bytes, not the largest output.
    struct Row {
        const char* name;
        std::string output;
        std::int64_t limit;
        std::optional<Code> expected;
    };
    const std::string interim100 = "HTTP/1.1 100 Continue\r\n\r\n";
    // The Link field appears twice on purpose: a repeated field in an interim block must not count
    // against the final one.
    const std::string interim103 = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nLink: </b>\r\n\r\n";
    const auto repeated = [](const std::string& block, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += block;
        }
        return text;
    };
    // The bodies are 11 and 12 bytes long, and the rows depend on it: a limit of 10 refuses the
    // first, a limit of 12 just admits the second, and a declared length of 11 contradicts the
    // second.
    const std::string body = R"({"ok":true})";
    const std::string twelve = R"({"ok":"yes"})";
    // Unlike finalBlock, this adds no Content-Length, so a row can choose its own framing: a
    // padded length, a wrong one, a transfer encoding or none at all.
    const auto head = [](std::string fields) {
        return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    };
    // The codes differ by cause. A missing Date or an Age field means the reply cannot be taken as
    // fresh and gives expired, a 302 gives unavailable, a 403 with the access field gives
    // deviceRevoked, and broken grammar gives format. The trailer's size is counted after the
    // marker and includes the line feed: 7 characters of timing, 120 spaces and the line feed make
    // 128 bytes, which pass, while one more space makes 129. The overall cap for a limit of 100 is
    // 33,124 bytes, which a field value of 33,100 already exceeds with the rest of the head.
    const Row rows[] = {
        {"a final block", finalBlock(body) + trailer(), 100, std::nullopt},
        {"HTTP/1.0", finalBlock(body, "", "HTTP/1.0 200 OK") + trailer(), 100, std::nullopt},
        {"a reason of several words", finalBlock(body, "", "HTTP/1.1 200 All is well") + trailer(), 100, std::nullopt},
        {"100 before the final block", interim100 + finalBlock(body) + trailer(), 100, std::nullopt},
        {"four 103 blocks", repeated(interim103, 4) + finalBlock(body) + trailer(), 100, std::nullopt},
        {"five 103 blocks", repeated(interim103, 5) + finalBlock(body) + trailer(), 100, Code::format},
        {"a 102 block", "HTTP/1.1 102 Processing\r\n\r\n" + finalBlock(body) + trailer(), 100, Code::format},
        {"HTTP/2", finalBlock(body, "", "HTTP/2 200 OK") + trailer(), 100, Code::format},
        {"a four-digit status", finalBlock(body, "", "HTTP/1.1 2000 OK") + trailer(), 100, Code::format},
        {"no reason phrase", finalBlock(body, "", "HTTP/1.1 200") + trailer(), 100, Code::format},
        {"an empty reason phrase", finalBlock(body, "", "HTTP/1.1 200 ") + trailer(), 100, std::nullopt},
        {"a status of 600", finalBlock(body, "", "HTTP/1.1 600 X") + trailer(), 100, Code::format},
        {"two content types", finalBlock(body, "Content-Type: application/json\r\n") + trailer(), 100, Code::format},
        {"two dates", finalBlock(body, "date: " + date + "\r\n") + trailer(), 100, Code::format},
        {"a repeated field of no interest", finalBlock(body, "Vary: a\r\nVary: b\r\n") + trailer(), 100, std::nullopt},
        {"a length with leading zeros at the limit",
         head("Content-Type: application/json\r\nDate: " + date + "\r\nContent-Length: 0012\r\n") + twelve + trailer(),
         12, std::nullopt},
        {"a length of ten digits",
         head("Content-Type: application/json\r\nDate: " + date + "\r\nContent-Length: 0000000012\r\n") + twelve +
             trailer(),
         12, Code::format},
        {"a length other than the body's",
         head("Content-Type: application/json\r\nDate: " + date + "\r\nContent-Length: 11\r\n") + twelve + trailer(),
         100, Code::format},
        {"a length and a transfer encoding", finalBlock(body, "Transfer-Encoding: chunked\r\n") + trailer(), 100,
         Code::format},
        {"chunked without a length",
         head("Content-Type: application/json\r\nDate: " + date + "\r\nTransfer-Encoding: Chunked\r\n") + body +
             trailer(),
         100, std::nullopt},
        {"another transfer encoding",
         head("Content-Type: application/json\r\nDate: " + date + "\r\nTransfer-Encoding: gzip\r\n") + body + trailer(),
         100, Code::format},
        {"a content type in mixed case with a charset",
         head("Content-Type: Application/JSON; charset=utf-8\r\nDate: " + date + "\r\n") + body + trailer(), 100,
         std::nullopt},
        {"text/json", head("Content-Type: text/json\r\nDate: " + date + "\r\n") + body + trailer(), 100, Code::format},
        {"no content type", head("Date: " + date + "\r\n") + body + trailer(), 100, Code::format},
        {"gzip", finalBlock(body, "Content-Encoding: gzip\r\n") + trailer(), 100, Code::format},
        {"identity", finalBlock(body, "Content-Encoding: identity\r\n") + trailer(), 100, std::nullopt},
        {"no Date", head("Content-Type: application/json\r\n") + body + trailer(), 100, Code::expired},
        {"a cached reply", finalBlock(body, "Age: 2\r\n") + trailer(), 100, Code::expired},
        {"a device removed",
         finalBlock(body, "X-Quenvar-Access: device-revoked\r\n", "HTTP/1.1 403 Forbidden") + trailer(), 100,
         Code::deviceRevoked},
        {"a redirect", finalBlock(body, "Location: https://x/\r\n", "HTTP/1.1 302 Found") + trailer(), 100,
         Code::unavailable},
        {"a field without a colon", finalBlock(body, "Broken\r\n") + trailer(), 100, Code::format},
        {"a field starting with a colon", finalBlock(body, ":x\r\n") + trailer(), 100, Code::format},
        {"a name with a space", finalBlock(body, "Bad Name: x\r\n") + trailer(), 100, Code::format},
        {"a value with DEL", finalBlock(body, "X-A: a\x7f\r\n") + trailer(), 100, Code::format},
        {"a value with a tab", finalBlock(body, "X-A: a\tb\r\n") + trailer(), 100, std::nullopt},
        {"a head that is not ASCII", finalBlock(body, "X-A: \xc3\xa9\r\n") + trailer(), 100, Code::format},
        {"a head ending past 32,768 bytes", finalBlock(body, "X-A: " + std::string(32'768, 'a') + "\r\n") + trailer(),
         100, Code::format},
        {"no head at all", body + trailer(), 100, Code::format},
        {"a body over the limit", finalBlock(body) + trailer(), 10, Code::format},
        {"a limit of 0", finalBlock(body) + trailer(), 0, Code::format},
        {"output past limit + 33,024 bytes", finalBlock(body, "X-A: " + std::string(33'100, 'a') + "\r\n") + trailer(),
         100, Code::format},
        {"no trailer", finalBlock(body), 100, Code::format},
        {"a trailer without its line feed", finalBlock(body) + "\nQUENVAR-HTTP-TIME:0.1 0.2", 100, Code::format},
        {"a trailer of 129 bytes", finalBlock(body) + trailer("0.1 0.2" + std::string(121, ' ')), 100, Code::format},
        {"a trailer of 128 bytes", finalBlock(body) + trailer("0.1 0.2" + std::string(120, ' ')), 100, std::nullopt},
        {"a reversed timing", finalBlock(body) + trailer("0.3 0.2"), 100, Code::expired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The third argument is the start time, which parsing hands through to the reply without
        // judging it, so one value serves all the rows.
        EXPECT_EQ(routingErrorOf([&] { (void)NativeDesktopCurlHTTP::parseOutput(row.output, row.limit, 5); }),
                  row.expected);
    }

    const NativeServerReply reply = NativeDesktopCurlHTTP::parseOutput(
        interim100 + finalBlock(body, "X-Quenvar-Bypass-State: maintenance\r\n") + trailer(), 100, 5);
    EXPECT_EQ(reply.data, body);
    EXPECT_EQ(reply.serverSeconds, serverDate);
    EXPECT_EQ(reply.started, 5);
    // The field may be empty, and an empty optional equals neither true nor false, so this also
    // proves that the state was read from the head.
    EXPECT_EQ(reply.bypassMaintenance, true);
    // Neither 0.12 nor 0.25 - 0.12 is exact in binary, hence a tolerance instead of equality.
    EXPECT_NEAR(reply.responseSeconds, 0.13, 1e-9);

    // A body that itself holds the marker stays whole: the trailer is the last one.
    const std::string marked = R"({"a":")" + std::string("\nQUENVAR-HTTP-TIME:9 9\n") + R"("})";
    // The declared length is that of the whole 31-byte body. Cutting at the first marker would
    // leave 6 bytes, and the length check would refuse the reply.
    EXPECT_EQ(NativeDesktopCurlHTTP::parseOutput(finalBlock(marked) + trailer(), 100, 0).data, marked);
}

TEST(NativeCurlOutputTest, QuotingAndTiming) {
    struct Quote {
        std::string value;
        std::string quoted;
    };
    // Tab, line feed, carriage return, quote and backslash become two-character escapes, while
    // UTF-8 text passes through unchanged. A raw line feed would end the configuration line early.
    const Quote quotes[] = {
        {"plain", "\"plain\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"Проверка", "\"Проверка\""},
        {"", "\"\""},
    };
    for (const Quote& row : quotes) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(curlConfigQuote(row.value), row.quoted);
    }
    // The explicit length of 3 is needed because a string built from the bare literal would stop
    // at the NUL and hold just "a". A NUL has no escape here, so it is refused.
    EXPECT_EQ(routingErrorOf([] { (void)curlConfigQuote(std::string("a\0b", 3)); }), Code::format);

    struct Timing {
        const char* line;
        std::optional<double> seconds;
    };
    // A line needs exactly two plain decimal numbers with the second not below the first; equal
    // ones give 0. The difference is bounded as well: 8.1 - 1.5 = 6.6 passes, but 9 - 1 = 8 is
    // refused although it is well formed. The nan, inf and hexadecimal rows matter because the C
    // library's strtod would accept them.
    const Timing timings[] = {
        {"0.120 0.250\n", 0.13},   {"0 0", 0.0},
        {"  1.5\t8.1 ", 6.6},      {"0.3 0.2", std::nullopt},
        {"1 9", std::nullopt},     {"-0.1 0.2", std::nullopt},
        {"0.1", std::nullopt},     {"0.1 0.2 0.3", std::nullopt},
        {"0.1 abc", std::nullopt}, {"nan 1", std::nullopt},
        {"0.1 inf", std::nullopt}, {"0x1 0x2", std::nullopt},
        {"0.1,0.2", std::nullopt}, {"", std::nullopt},
    };
    for (const Timing& row : timings) {
        SCOPED_TRACE(row.line);
        if (row.seconds) {
            EXPECT_NEAR(parseCurlTiming(row.line), *row.seconds, 1e-9);
        } else {
            EXPECT_EQ(routingErrorOf([&] { (void)parseCurlTiming(row.line); }), Code::expired);
        }
    }
}

TEST(NativeCurlOutputTest, TheConfiguration) {
    const NativeRoutingAPI api{.privateEndpoint = NativeProbeEndpoint{2000, password}, .environment = {}};
    // The subscription token sent in the body is the last path segment of this link, as the
    // expected data-raw line shows.
    HTTPSRequest request =
        api.sessionRequest(*Url::parse("https://sub.quenvar.net/AbCdEf0123456789"), installationID, true);
    // The quote and the backslash show that header values pass through the same quoting as the
    // other strings. Added last, the field still comes out first, because the headers are written
    // in name order.
    request.headers.add("Accept", "a\"b\\c");
    const BundleInfo info = bundle();
    const NativeDesktopCurlHTTP curl(1000, {2000, password}, Purpose::control, info);
    // The comparison is exact, so adding or reordering an option changes this text too. Several
    // lines are tied to other tests: include puts the heads into the output that parseOutput
    // reads, write-out produces its trailer, max-time = 12 sets the limit measured by the
    // trickling test, and socks5-hostname leaves name lookup to the proxy. The value of write-out
    // holds a backslash and an n, which curl itself turns into a line feed.
    EXPECT_EQ(curl.configuration(request),
              "silent\nshow-error\ngloboff\n"
              "http1.1\ntlsv1.2\ninclude\nconnect-timeout = 4\nmax-time = 12\nmax-redirs = 0\n"
              "proto = \"=https\"\nproto-redir = \"=https\"\nnoproxy = \"\"\nsocks5-basic\n"
              "socks5-hostname = \"127.0.0.1:2000\"\n"
              "url = \"https://" +
                  apiHost +
                  "/native/v1/session\"\nrequest = \"POST\"\n"
                  "proxy-user = \"native:" +
                  password +
                  "\"\n"
                  "write-out = \"\\nQUENVAR-HTTP-TIME:%{time_starttransfer} %{time_total}\\n\"\n"
                  "header = \"Accept: a\\\"b\\\\c\"\n"
                  "header = \"Content-Type: application/json\"\n"
                  "header = \"X-App-Build: 57\"\n"
                  "header = \"X-App-Version: 2.4.1\"\n"
                  "header = \"X-Native-Bypass: 1\"\n"
                  "header = \"X-Native-Transport: private-v2\"\n"
                  "header = \"X-Quenvar-Platform: macos\"\n"
                  "data-raw = \"{\\\"installationID\\\":\\\"" +
                  installationID + "\\\",\\\"subscriptionToken\\\":\\\"AbCdEf0123456789\\\"}\"\n");
    HTTPSRequest large = request;
    // The refusal comes from building the configuration, before a process is started.
    large.body = std::string(16'384, 'a');
    EXPECT_EQ(routingErrorOf([&] { (void)curl.configuration(large); }), Code::format);
}

// The real /usr/bin/curl through the SOCKS5 stand-in to the scripted server.
class NativeCurlTransportTest : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, but the members below, with both servers,
    // have already been constructed by then.
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/curl")) {
            GTEST_SKIP() << "/usr/bin/curl is not installed";
        }
    }

    HTTPSRequest sessionRequest() const {
        const NativeRoutingAPI api{.privateEndpoint = NativeProbeEndpoint{standIn.port(), password}, .environment = {}};
        return api.sessionRequest(*Url::parse("https://sub.quenvar.net/AbCdEf0123456789"), installationID, true);
    }

    std::unique_ptr<NativeDesktopCurlHTTP> transport(Purpose purpose = Purpose::control, std::uint16_t port = 0) {
        auto curl = std::make_unique<NativeDesktopCurlHTTP>(
            1000, NativeProbeEndpoint{port ? port : standIn.port(), password}, purpose, info, clock);
        // The server's certificate comes from the test's own authority, so curl must be given that
        // authority before run, or the TLS handshake fails.
        curl->caBundle = pki.ca().certificateFile;
        return curl;
    }

    static ScriptedResponse json(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
        ScriptedResponse response{.headers = {{"Content-Type", "application/json"}, {"Date", date}},
                                  .body = std::move(body)};
        response.headers.insert(response.headers.end(), extra.begin(), extra.end());
        return response;
    }

    test::ModelClock clock;
    TestPKI pki{{apiHost}};
    ScriptedHTTPSServer server{pki.server()};
    // The map sends a request for apiHost to the local server's port, whatever the URL says, so no
    // traffic leaves the machine.
    Socks5StandIn standIn{Socks5StandIn::Credentials{"native", password}, {{apiHost, server.port()}}};
    const BundleInfo info = bundle();
};

TEST_F(NativeCurlTransportTest, EachPurposeReachesTheStandInByName) {
    server.script("/native/v1/session", json(R"({"a":1})"));
    server.script("/native/v1/probe", json(R"({"b":2})", {{"X-Quenvar-Bypass-State", "available"}}));
    HTTPSRequest request = sessionRequest();
    request.headers.add("Accept", "a\"b\\c");
    const NativeServerReply reply = transport()->run(request);
    EXPECT_EQ(reply.data, R"({"a":1})");
    EXPECT_EQ(reply.serverSeconds, serverDate);
    EXPECT_EQ(reply.started, 1000);
    EXPECT_GE(reply.responseSeconds, 0);
    EXPECT_LT(reply.responseSeconds, 2);

    NativeAPISession session;
    // The session is put together by hand instead of being opened from a reply. The catalog is
    // read at 1000, inside its span of 900 to 1100.
    session.catalog = NativeCatalog::fromJSON(test::nativeCatalogDocument(900, 1100).dump(), 1000);
    session.bearer = test::nativeAccessToken;
    session.device = installationID;
    // The deadline lies far beyond the clock's 1000 s, so probeRequest cannot refuse the session
    // as expired.
    session.deadline = 1e12;
    HTTPSRequest probe = session.probeRequest(session.catalog.routes[0], std::string(32, 'c'), clock);
    probe.headers.add("X-Native-Transport", "private-v2");
    // For an ordinary route probeRequest leaves this field out, so it is added by hand.
    probe.headers.add("X-Native-Bypass", "1");
    Socks5StandIn health{Socks5StandIn::Credentials{"quenvar-health", password}, {{apiHost, server.port()}}};
    EXPECT_EQ(transport(Purpose::runningRouteProof, health.port())->run(probe).bypassMaintenance, false);

    for (const auto& [stand, username] :
         {std::pair<const Socks5StandIn*, std::string>{&standIn, "native"}, {&health, "quenvar-health"}}) {
        SCOPED_TRACE(username);
        const auto requests = stand->requests();
        // The check is fatal because the lines below index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].credentials, (Socks5StandIn::Credentials{username, password}));
        // A domain address proves that curl passed the name on to the proxy instead of resolving
        // it locally.
        EXPECT_EQ(requests[0].addressType, Socks5StandIn::AddressType::domain);
        EXPECT_EQ(requests[0].host, apiHost);
        EXPECT_EQ(requests[0].port, 443);
    }
    const auto sent = server.requests();
    // The two runs follow one another, so the session request is at index 0 and the probe at index
    // 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Accept"), "a\"b\\c");
    EXPECT_EQ(sent[0].header("X-App-Version"), "2.4.1");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(sent[0].body),
              (nlohmann::json{{"subscriptionToken", "AbCdEf0123456789"}, {"installationID", installationID}}));
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].header("X-Native-Challenge"), std::string(32, 'c'));
}

TEST_F(NativeCurlTransportTest, RepliesThroughCurl) {
    struct Row {
        const char* name;
        ScriptedResponse response;
        std::optional<Code> expected;
    };
    ScriptedResponse chunked = json("{}");
    chunked.chunked = true;
    // The body is one byte over the transport's limit of 1000.
    ScriptedResponse oversized = json(std::string(1001, ' '));
    // The scripted 302 and 401 list neither Content-Type nor Date and still get their own codes,
    // so the status is judged before those fields are required.
    const Row rows[] = {
        {"a reply", json("{}"), std::nullopt},
        {"a chunked reply", chunked, std::nullopt},
        {"a body over the limit", oversized, Code::format},
        {"text/json", {.headers = {{"Content-Type", "text/json"}, {"Date", date}}, .body = "{}"}, Code::format},
        {"a redirect, not followed",
         {.status = 302, .headers = {{"Location", "https://" + apiHost + "/native/v1/account"}}},
         Code::unavailable},
        {"an expired account", {.status = 401, .headers = {{"X-Quenvar-Access", "expired"}}}, Code::accountExpired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/native/v1/session", row.response);
        EXPECT_EQ(routingErrorOf([&] { (void)transport()->run(sessionRequest()); }), row.expected);
    }
    // One request for each of the six rows: had curl followed the redirect, there would be a
    // seventh.
    EXPECT_EQ(server.requests().size(), std::size(rows));
}

TEST_F(NativeCurlTransportTest, ARequestOutsideTheAllowListStartsNoCurl) {
    // A good reply is waiting, so a request that slipped through would succeed and not end in
    // format by accident.
    server.script("/native/v1/session", json("{}"));
    HTTPSRequest request = sessionRequest();
    request.headers.add("Cookie", "a=b");
    EXPECT_EQ(routingErrorOf([&] { (void)transport()->run(request); }), Code::format);
    // The allow list depends on the purpose: the same session request that passes for control is
    // refused for a route proof.
    EXPECT_EQ(routingErrorOf([&] { (void)transport(Purpose::runningRouteProof)->run(sessionRequest()); }),
              Code::format);
    EXPECT_TRUE(standIn.requests().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NativeCurlTransportTest, ATransferTricklingPastTwelveSecondsIsUnavailable) {
    // Forty bytes with a pause of 400 ms for each take about 16 s, past the 12 s of max-time,
    // although data keeps arriving.
    ScriptedResponse trickling = json(std::string(40, ' '));
    trickling.trickleEvery = 400ms;
    server.script("/native/v1/session", trickling);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(routingErrorOf([&] { (void)transport()->run(sessionRequest()); }), Code::unavailable);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the time limit ended the transfer, not an early failure; the
    // upper one leaves 2 s for starting and stopping the process.
    EXPECT_GE(elapsed, 11500ms);
    EXPECT_LT(elapsed, 14s);
}

TEST_F(NativeCurlTransportTest, ACancelDuringTheTransferAndASecondRun) {
    ScriptedResponse stalled = json("{}");
    // With 100 bytes declared and a stall after the first, the transfer cannot complete, so a
    // cancel is what ends it early.
    stalled.declaredLength = 100;
    stalled.stallAfter = 1;
    server.script("/native/v1/session", stalled);
    // Both runs must use this one object, since the second checks what it remembers.
    const auto curl = transport();
    std::stop_source stop;
    // The thread is declared after the stop source it refers to, so it is joined before the source
    // is destroyed.
    std::jthread canceller([&] {
        // The head has left once the server holds the request; give curl a moment to read it.
        for (int i = 0; i < 500 && server.requests().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(routingErrorOf([&] { (void)curl->run(sessionRequest(), stop.get_token()); }), Code::cancelled);
    // Staying under 5 s rules out the 12 s time limit as the cause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(server.requests().size(), 1u);
    // This run gets no stop token, yet it is refused: a cancelled transport stays cancelled, and
    // the unchanged request count shows that it sent nothing.
    EXPECT_EQ(routingErrorOf([&] { (void)curl->run(sessionRequest()); }), Code::cancelled);
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace quenvar
