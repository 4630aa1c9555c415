/*
 * Checks the sending half of a support report: how a reply is read into a receipt, and how an
 * upload over TLS ends under success, refusal, stall and cancellation. The first two tests feed
 * bytes straight to SupportReceiptReader. The others submit a fixed report through
 * SupportReportTransport to a scripted server on the loopback address, wait on the returned future
 * through outcome, and then compare the requests the server saw and the progress lines the fixture
 * collected. A transport takes a single upload, so tests with several cases build a new one for
 * each.
 */
#include "QuenvarCore/diagnostics/SupportReportTransport.h"

#include "QuenvarCore/base/Cancellation.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/diagnostics/SupportReceiptReader.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"

#include <chrono>
#include <future>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using FailureCase = SupportReport::FailureCase;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::TestPKI;

// A receipt is "QV-" and exactly 20 upper-case hex digits. The JSON body around it is 37 bytes
// long, and the rows that write their headers by hand repeat that number, as 37 in Content-Length
// and as 25 in a hex chunk size.
constexpr std::string_view receipt = "QV-0123456789ABCDEF0123";
constexpr std::string_view receiptBody = R"({"receipt":"QV-0123456789ABCDEF0123"})";

// The length is taken from the body itself, so a reply built here has correct framing, and a
// refusal must come from the status line, a size limit or the JSON.
std::string withLength(std::string_view statusLine, std::string_view body) {
    return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// The reader's verdict: the receipt, "more" while it needs bytes, or the failure's raw value.
std::string verdict(std::string_view received, bool endOfStream) {
    try {
        auto read = SupportReceiptReader::read(received, endOfStream);
        // An empty optional means that the bytes so far are acceptable but incomplete; it is not a
        // failure.
        return read ? *read : "more";
    } catch (const SupportReport::Failure& failure) {
        return std::string(rawValue(failure.failureCase()));
    }
}

TEST(SupportReceiptReaderTest, ReadsOnlyAWellFormedReceipt) {
    struct Row {
        std::string_view name;
        std::string reply;
        bool endOfStream;
        std::string expected;
    };
    // Cutting this reply to 30 bytes ends inside the header name, after "Content-": the status
    // line takes 22 bytes with its CR LF. Cutting off the last byte loses only the closing brace.
    std::string full = withLength("HTTP/1.1 201 Created", receiptBody);
    std::string bigBody = std::string(receiptBody) + std::string(SupportReceiptReader::maximumBodyBytes, ' ');
    // The same incomplete bytes give "more" while the stream is open and "unavailable" once it has
    // ended. Without a length or chunks the end of the stream is what completes the body. A bad
    // status, an unsupported coding or a limit already passed is decided at once, without waiting:
    // a declared length of 4097 fails before any body arrives. In the chunked row the sizes are
    // hex, so 10 and 15 stand for 16 and 21 bytes, together the 37 of the body; the chunk
    // extension and the trailer are skipped.
    const Row rows[] = {
        {"201 with length", full, false, std::string(receipt)},
        {"200 with length", withLength("HTTP/1.1 200 OK", receiptBody), false, std::string(receipt)},
        {"HTTP/1.0 without reason", withLength("HTTP/1.0 200", receiptBody), false, std::string(receipt)},
        {"white space and escapes",
         withLength("HTTP/1.1 200 OK", " {\n \"rec\\u0065ipt\" : \"\\u0051V-0123456789ABCDEF0123\"\t} "), false,
         std::string(receipt)},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"receipt\":\"QV-0\r\n15;x=y\r\n"
         "123456789ABCDEF0123\"}\r\n0\r\nTrailer: 1\r\n\r\n",
         false, std::string(receipt)},
        {"until the end of the stream", "HTTP/1.1 200 OK\r\n\r\n" + std::string(receiptBody), true,
         std::string(receipt)},
        {"close-delimited body before the end", "HTTP/1.1 200 OK\r\n\r\n" + std::string(receiptBody), false, "more"},
        {"head incomplete", full.substr(0, 30), false, "more"},
        {"body incomplete", full.substr(0, full.size() - 1), false, "more"},
        {"body incomplete at the end", full.substr(0, full.size() - 1), true, "unavailable"},
        {"head incomplete at the end", full.substr(0, 30), true, "unavailable"},
        {"429 before any body", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\n\r\n", false, "rateLimited"},
        {"500 with a receipt", withLength("HTTP/1.1 500 Internal Server Error", receiptBody), false, "unavailable"},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, "unavailable"},
        {"interim 100", "HTTP/1.1 100 Continue\r\n\r\n" + full, false, "unavailable"},
        {"HTTP/2 status line", withLength("HTTP/2 201 Created", receiptBody), false, "unavailable"},
        {"status of two digits", withLength("HTTP/1.1 20 Created", receiptBody), false, "unavailable"},
        {"bare LF in the head", "HTTP/1.1 201 Created\nContent-Length: 37\r\n\r\n" + std::string(receiptBody), false,
         "unavailable"},
        {"folded header", "HTTP/1.1 201 Created\r\nX: a\r\n b\r\nContent-Length: 37\r\n\r\n" + std::string(receiptBody),
         false, "unavailable"},
        {"two different lengths",
         "HTTP/1.1 201 Created\r\nContent-Length: 37\r\nContent-Length: 38\r\n\r\n" + std::string(receiptBody), false,
         "unavailable"},
        {"length and chunked",
         "HTTP/1.1 201 Created\r\nContent-Length: 37\r\nTransfer-Encoding: chunked\r\n\r\n25\r\n" +
             std::string(receiptBody) + "\r\n0\r\n\r\n",
         false, "unavailable"},
        {"gzip transfer coding", "HTTP/1.1 201 Created\r\nTransfer-Encoding: gzip\r\n\r\n", false, "unavailable"},
        {"bytes after the body", full + "x", false, "unavailable"},
        {"declared length over 4 KiB", "HTTP/1.1 201 Created\r\nContent-Length: 4097\r\n\r\n", false, "unavailable"},
        {"body over 4 KiB", withLength("HTTP/1.1 201 Created", bigBody), false, "unavailable"},
        {"chunked body over 4 KiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, ' '), false,
         "unavailable"},
        {"head over 8 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(SupportReceiptReader::maximumHeadBytes, 'a'), false,
         "unavailable"},
        {"lower-case receipt", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789abcdef0123"})"), false,
         "unavailable"},
        {"lower-case prefix", withLength("HTTP/1.1 201 Created", R"({"receipt":"qv-0123456789ABCDEF0123"})"), false,
         "unavailable"},
        {"21 digits", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789ABCDEF01234"})"), false,
         "unavailable"},
        {"19 digits", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789ABCDEF012"})"), false,
         "unavailable"},
        {"not hex", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789ABCDEFG123"})"), false,
         "unavailable"},
        {"extra key", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789ABCDEF0123","id":"1"})"), false,
         "unavailable"},
        {"duplicate key",
         withLength("HTTP/1.1 201 Created",
                    R"({"receipt":"QV-0123456789ABCDEF0123","receipt":"QV-0123456789ABCDEF0123"})"),
         false, "unavailable"},
        {"other key", withLength("HTTP/1.1 201 Created", R"({"Receipt":"QV-0123456789ABCDEF0123"})"), false,
         "unavailable"},
        {"number value", withLength("HTTP/1.1 201 Created", R"({"receipt":1})"), false, "unavailable"},
        {"array", withLength("HTTP/1.1 201 Created", R"(["QV-0123456789ABCDEF0123"])"), false, "unavailable"},
        {"bare string", withLength("HTTP/1.1 201 Created", R"("QV-0123456789ABCDEF0123")"), false, "unavailable"},
        {"trailing comma", withLength("HTTP/1.1 201 Created", R"({"receipt":"QV-0123456789ABCDEF0123",})"), false,
         "unavailable"},
        {"text after the object", withLength("HTTP/1.1 201 Created", std::string(receiptBody) + "{}"), false,
         "unavailable"},
        {"empty body", withLength("HTTP/1.1 201 Created", ""), false, "unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdict(row.reply, row.endOfStream), row.expected);
    }
}

// The body alone, where a JSON reader could let more through than the endpoint's one document.
TEST(SupportReceiptReaderTest, TakesTheReceiptOnlyFromExactlyOneReceiptMember) {
    struct Row {
        std::string_view name;
        std::string body;
        bool accepted;
    };
    const std::string member = R"("receipt":"QV-0123456789ABCDEF0123")";
    // The member is 35 bytes and the braces add two, so 4059 spaces bring the body to exactly 4096
    // bytes. One more space must tip it over the limit.
    const std::string padded =
        "{" + member + "}" + std::string(SupportReceiptReader::maximumBodyBytes - member.size() - 2, ' ');
    const Row rows[] = {
        {"all JSON white space around and inside", "\t\r\n {\n " + member + " \r\n}\t", true},
        {"escaped solidus and letters", R"({"\u0072eceipt":"\u0051\u0056-0123456789ABCDEF0123"})", true},
        {"at 4 KiB with padding", padded, true},
        {"past 4 KiB with padding", padded + " ", false},
        {"form feed is not JSON white space", "\f{" + member + "}", false},
        {"vertical tab is not JSON white space", "{" + member + "\v}", false},
        {"byte-order mark", "\xEF\xBB\xBF{" + member + "}", false},
        {"NUL after the object", std::string("{" + member + "}") + std::string(1, '\0'), false},
        {"raw tab inside the receipt", R"({"receipt":"QV-0123456789ABCDEF012	3"})", false},
        {"null value", R"({"receipt":null})", false},
        {"object value", R"({"receipt":{"receipt":"QV-0123456789ABCDEF0123"}})", false},
        {"array around the member", "[{" + member + "}]", false},
        {"empty object", "{}", false},
        {"the key in another case beside it", "{" + member + R"(,"Receipt":"QV-0123456789ABCDEF0123"})", false},
        {"a non-string member beside it", "{" + member + R"(,"n":1})", false},
        {"a second object", "{" + member + "}{" + member + "}", false},
        {"a lone surrogate in a second key", "{" + member + R"(,"\uD800":"x"})", false},
        {"invalid UTF-8 in a second key", "{" + member + ",\"\xC3\":\"x\"}", false},
        {"unpaired quote", R"({"receipt":"QV-0123456789ABCDEF0123})", false},
        {"single quotes", "{'receipt':'QV-0123456789ABCDEF0123'}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> read = SupportReceiptReader::receiptFromBody(row.body);
        EXPECT_EQ(read.has_value(), row.accepted);
        if (read) {
            EXPECT_EQ(*read, receipt);
        }
    }
}

// How an upload ended: the receipt, "cancelled", or the failure's raw value.
std::string outcome(std::future<std::string>& future) {
    try {
        // get() waits until the upload has ended and rethrows what it stored. It also empties the
        // future, so outcome can be called just once for each.
        return future.get();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const SupportReport::Failure& failure) {
        return std::string(rawValue(failure.failureCase()));
    }
}

// Progress lines reach the debug log the way the support card sends them; the test reads them from a sink.
class SupportReportTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture and can be called from the thread that runs the
        // upload, hence the lock around the collected lines.
        DebugLog::setSink([this](DebugLog::Component component, std::string_view message) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(component, DebugLog::Component::mac);
            // Stores a copy, since the message is a view that need not outlive the call.
            lines_.emplace_back(message);
        });
    }
    // The sink has to go before the fixture is destroyed, or a later log line would reach a
    // dangling pointer.
    void TearDown() override { DebugLog::setSink(nullptr); }

    static SupportReportTransport::Event debugLogEvent() {
        return [](std::string_view line) {
            DebugLog::log(DebugLog::Component::mac, [line] { return line; });
        };
    }

    // Starts from the standard settings and leaves host and port alone, so the request and the
    // certificate check use the real support host while connectTo leads the connection to the
    // local server. The five-second deadline bounds a test whose reply never comes.
    SupportReportTransport::Settings settingsFor(std::uint16_t port) const {
        SupportReportTransport::Settings settings = SupportReportTransport::Settings::standard();
        settings.certificateAuthorities = pki_.ca().certificateFile.string();
        settings.connectTo = SupportReportTransport::Address{"127.0.0.1", port};
        settings.deadline = 5s;
        return settings;
    }

    // Returns a copy made under the lock, so a test can go through the lines while more are being
    // logged.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Every line is a progress line, and none names the host, the address or a receipt.
    void expectCleanLines() {
        std::vector<std::string> seen = lines();
        // In a helper, ASSERT returns from the helper alone and the calling test goes on. It is
        // needed because the loop below would pass without checking anything if no line had been
        // logged.
        ASSERT_FALSE(seen.empty());
        for (const std::string& line : seen) {
            SCOPED_TRACE(line);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // line begins with this prefix.
            EXPECT_EQ(line.rfind("support.upload; ", 0), 0u);
            EXPECT_EQ(line.find(host), std::string::npos);
            EXPECT_EQ(line.find("127.0.0.1"), std::string::npos);
            EXPECT_EQ(line.find("QV-"), std::string::npos);
        }
    }

    std::string lastLine() {
        auto seen = lines();
        return seen.empty() ? std::string() : seen.back();
    }

    const std::string host = ServiceEndpoints::standard().supportHost;
    // Written out by hand instead of made by SupportReport::prepare, so these tests do not depend
    // on how a report is prepared.
    const SupportReport::Prepared report{"0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b",
                                         R"json({"consent":"manual","log":"hello","platform":"macos",)json"
                                         R"json("request_id":"0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b","schema":1,)json"
                                         R"json("version":"1.4.2 (87)"})json"};
    // The names go into the server's certificate: the support host for most tests and "localhost"
    // for the one that resolves its host. This member must stay above server_, which is built from
    // its certificate, because members are initialised in the order of declaration.
    TestPKI pki_{{ServiceEndpoints::standard().supportHost, "localhost"}};
    ScriptedHTTPSServer server_{pki_.server()};

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(SupportReportTransportTest, StandardSettingsReachTheSupportHostWithinTwentyFiveSeconds) {
    EXPECT_EQ(SupportReportTransport::uploadDeadline, 25s);
    auto settings = SupportReportTransport::Settings::standard();
    EXPECT_EQ(settings.host, host);
    EXPECT_EQ(settings.port, 443);
    EXPECT_EQ(settings.deadline, 25s);
    // With no authorities of its own the transport relies on the system's trust store, and with no
    // address it looks the host up. Both are set only by tests.
    EXPECT_FALSE(settings.certificateAuthorities);
    EXPECT_FALSE(settings.connectTo);
}

TEST_F(SupportReportTransportTest, PostsTheBodyWithFixedHeadersAndReturnsTheReceipt) {
    server_.script("/support/v1/reports", {.status = 201, .body = std::string(receiptBody)});
    SupportReportTransport transport(debugLogEvent(), settingsFor(server_.port()));
    auto future = transport.submit(report);
    EXPECT_EQ(outcome(future), receipt);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request is compared byte for byte, so header order is fixed as well. Host carries no
    // port because settings.port is still 443, although the connection went to the server's own
    // port.
    EXPECT_EQ(requests[0].raw, "POST /support/v1/reports HTTP/1.1\r\n"
                               "Host: support.quenvar.net\r\n"
                               "Content-Type: application/json\r\n"
                               "Accept: application/json\r\n"
                               "Content-Length: " +
                                   std::to_string(report.body.size()) +
                                   "\r\n"
                                   "Connection: close\r\n"
                                   "\r\n" +
                                   report.body);
    expectCleanLines();
    // The duration differs from run to run, so only the text up to it is compared.
    EXPECT_EQ(lastLine().rfind("support.upload; result=ok; ms=", 0), 0u) << lastLine();
}

TEST_F(SupportReportTransportTest, ResolvesTheHostWhenNoAddressIsGiven) {
    server_.script("/support/v1/reports", {.status = 200, .body = std::string(receiptBody)});
    auto settings = settingsFor(server_.port());
    settings.host = "localhost";
    settings.port = server_.port();
    // Without an address to connect to, the transport has to call lookup for the host and port set
    // above.
    settings.connectTo.reset();
    // The test's own resolver: the system's would ask whatever the machine is configured with.
    std::vector<std::string> asked;
    std::mutex askedMutex;
    // Captures the list and its mutex by reference; both are declared before the transport and so
    // outlive it. The lock is there because the lookup can run on another thread than the test.
    settings.lookup = [&](const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** result) {
        {
            std::lock_guard lock(askedMutex);
            asked.push_back(host + " " + port);
        }
        addrinfo numeric = hints;
        // With a numeric host getaddrinfo only parses the address and asks no name server. It also
        // allocates the result in the usual way, so the transport can release it as it would any
        // other.
        numeric.ai_flags |= AI_NUMERICHOST;
        return getaddrinfo("127.0.0.1", port.c_str(), &numeric, result);
    };
    SupportReportTransport transport(debugLogEvent(), settings);
    auto future = transport.submit(report);
    EXPECT_EQ(outcome(future), receipt);
    ASSERT_EQ(server_.requests().size(), 1u);
    // Here the port is not 443, so the Host header has to name it.
    EXPECT_EQ(server_.requests()[0].header("Host"), "localhost:" + std::to_string(server_.port()));
    std::lock_guard lock(askedMutex);
    // Comparing with a list of one entry also shows that the host was looked up only once.
    EXPECT_EQ(asked, std::vector<std::string>{"localhost " + std::to_string(server_.port())});
}

TEST_F(SupportReportTransportTest, TellsTheServiceAnswersApart) {
    struct Row {
        std::string_view name;
        ScriptedResponse response;
        std::string expected;
        std::string_view lastLine;
    };
    // The caller sees only "rateLimited" or "unavailable", and the progress line tells more. A
    // connection closed after ten body bytes is reported at stage=reply, not receive, because the
    // stream did end and it is the truncated reply that is refused. The oversized body is 37 +
    // 4096 = 4133 bytes.
    const Row rows[] = {
        {"200", {.status = 200, .body = std::string(receiptBody)}, std::string(receipt), "result=ok"},
        {"201 chunked",
         {.status = 201, .body = std::string(receiptBody), .chunked = true},
         std::string(receipt),
         "result=ok"},
        {"429", {.status = 429, .headers = {{"Retry-After", "60"}}}, "rateLimited", "result=rate-limited; stage=reply"},
        {"500", {.status = 500, .body = std::string(receiptBody)}, "unavailable", "result=failed; stage=reply"},
        {"404", {.status = 404}, "unavailable", "result=failed; stage=reply"},
        {"malformed receipt",
         {.status = 201, .body = R"({"receipt":"QV-12"})"},
         "unavailable",
         "result=failed; stage=reply"},
        {"lower-case receipt",
         {.status = 201, .body = R"({"receipt":"QV-0123456789abcdef0123"})"},
         "unavailable",
         "result=failed; stage=reply"},
        {"too long receipt",
         {.status = 201, .body = R"({"receipt":"QV-0123456789ABCDEF01234"})"},
         "unavailable",
         "result=failed; stage=reply"},
        {"body over 4 KiB",
         {.status = 201, .body = std::string(receiptBody) + std::string(4096, ' ')},
         "unavailable",
         "result=failed; stage=reply"},
        {"connection closed inside the body",
         {.status = 201, .body = std::string(receiptBody), .closeAfter = 10},
         "unavailable",
         "result=failed; stage=reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script("/support/v1/reports", row.response);
        // A new transport for each row, since a second submit on the same one would end as
        // "invalid".
        SupportReportTransport transport(debugLogEvent(), settingsFor(server_.port()));
        auto future = transport.submit(report);
        EXPECT_EQ(outcome(future), row.expected);
        EXPECT_EQ(lastLine().rfind("support.upload; " + std::string(row.lastLine) + "; ms=", 0), 0u) << lastLine();
    }
    // Covers the lines of all rows together, including those whose reply carried a receipt that
    // must not be logged.
    expectCleanLines();
}

TEST_F(SupportReportTransportTest, RefusesAServerItCannotTrust) {
    ScriptedHTTPSServer untrusted(pki_.untrustedServer());
    untrusted.script("/support/v1/reports", {.status = 201, .body = std::string(receiptBody)});
    server_.script("/support/v1/reports", {.status = 201, .body = std::string(receiptBody)});
    struct Row {
        std::string_view name;
        SupportReportTransport::Settings settings;
    };
    // Both settings lead to the same server as the fixture's. The first changes only the name that
    // its certificate has to match, the second only the authorities it is checked against.
    auto wrongName = settingsFor(server_.port());
    wrongName.host = "reports.example.test";
    auto systemTrust = settingsFor(server_.port());
    systemTrust.certificateAuthorities.reset();
    const Row rows[] = {
        {"certificate from an unknown authority", settingsFor(untrusted.port())},
        {"certificate for another name", wrongName},
        {"test authority outside the system's trust store", systemTrust},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SupportReportTransport transport(debugLogEvent(), row.settings);
        auto future = transport.submit(report);
        EXPECT_EQ(outcome(future), "unavailable");
        EXPECT_EQ(lastLine().rfind("support.upload; result=failed; stage=tls; ms=", 0), 0u) << lastLine();
    }
    // The handshake has to fail before the request is written, so neither server may have seen any
    // part of the report.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(server_.requests().empty());
    expectCleanLines();
}

TEST_F(SupportReportTransportTest, ConnectionRefusedIsUnavailable) {
    std::uint16_t closedPort;
    {
        // Takes a port that the system hands out and gives it up at the end of the block, so that
        // nothing listens there when the transport connects.
        test::LoopbackServer gone([](int, std::stop_token) {});
        closedPort = gone.port();
    }
    SupportReportTransport transport(debugLogEvent(), settingsFor(closedPort));
    auto future = transport.submit(report);
    EXPECT_EQ(outcome(future), "unavailable");
    EXPECT_EQ(lastLine().rfind("support.upload; result=failed; stage=connect; ms=", 0), 0u) << lastLine();
}

TEST_F(SupportReportTransportTest, StallEndsAtTheDeadline) {
    // A listener that accepts and never speaks: the TLS handshake waits.
    test::LoopbackServer silent([](int, std::stop_token stop) { sleepFor(1h, stop); });
    struct Row {
        std::string_view name;
        std::uint16_t port;
        std::optional<ScriptedResponse> response;
        std::string_view stage;
    };
    const Row rows[] = {
        {"no handshake", silent.port(), std::nullopt, "tls"},
        {"no reply", server_.port(), ScriptedResponse{.status = 201, .delayBeforeHeaders = 1h}, "receive"},
        {"reply stops inside the body", server_.port(),
         ScriptedResponse{.status = 201, .body = std::string(receiptBody), .stallAfter = 10}, "receive"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The silent listener answers nothing and has no script to set.
        if (row.response) {
            server_.script("/support/v1/reports", *row.response);
        }
        auto settings = settingsFor(row.port);
        settings.deadline = 1s;
        SupportReportTransport transport(debugLogEvent(), settings);
        // Taken before submit, so the measured time includes the whole deadline and cannot come
        // out shorter than it.
        auto started = std::chrono::steady_clock::now();
        auto future = transport.submit(report);
        EXPECT_EQ(outcome(future), "unavailable");
        auto elapsed = std::chrono::steady_clock::now() - started;
        // The lower bound shows that the upload really waited for its deadline and did not fail
        // early for some other reason. The caller gets "unavailable" either way; only the progress
        // line says timeout.
        EXPECT_GE(elapsed, 1s);
        EXPECT_LT(elapsed, 3s);
        EXPECT_EQ(lastLine().rfind("support.upload; result=timeout; stage=" + std::string(row.stage) + "; ms=", 0), 0u)
            << lastLine();
    }
}

TEST_F(SupportReportTransportTest, CancellationBeforeTheUploadSendsNothing) {
    server_.script("/support/v1/reports", {.status = 201, .body = std::string(receiptBody)});
    std::stop_source stop;
    // The stop is requested before submit, so the upload has to notice it before it connects.
    stop.request_stop();
    SupportReportTransport transport(debugLogEvent(), settingsFor(server_.port()));
    auto future = transport.submit(report, stop.get_token());
    EXPECT_EQ(outcome(future), "cancelled");
    EXPECT_TRUE(server_.requests().empty());
    // The whist of lines is compared whole: there is exactly one line, and its duration is a fixed
    // zero because no work was begun.
    EXPECT_EQ(lines(), std::vector<std::string>{"support.upload; result=cancelled; stage=start; ms=0"});
}

TEST_F(SupportReportTransportTest, CancellationDuringTheUploadEndsItPromptly) {
    server_.script("/support/v1/reports", {.status = 201, .delayBeforeHeaders = 1h});
    auto settings = settingsFor(server_.port());
    // Far longer than the one second allowed below, so a prompt end can come only from the
    // cancellation and not from the deadline.
    settings.deadline = 20s;
    SupportReportTransport transport(debugLogEvent(), settings);
    std::stop_source stop;
    auto future = transport.submit(report, stop.get_token());
    // Cancel once the request has arrived, so that the upload is waiting for the reply.
    for (int attempt = 0; attempt < 500 && server_.requests().empty(); ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server_.requests().size(), 1u);
    auto cancelled = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_EQ(outcome(future), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    EXPECT_EQ(lastLine().rfind("support.upload; result=cancelled; stage=receive; ms=", 0), 0u) << lastLine();
    expectCleanLines();
}

TEST_F(SupportReportTransportTest, UploaderGoingAwayCancelsItsUpload) {
    server_.script("/support/v1/reports", {.status = 201, .delayBeforeHeaders = 1h});
    auto settings = settingsFor(server_.port());
    settings.deadline = 20s;
    // Declared outside the block so that it outlives the transport and can still be asked for the
    // result.
    std::future<std::string> future;
    auto started = std::chrono::steady_clock::now();
    {
        SupportReportTransport transport(debugLogEvent(), settings);
        future = transport.submit(report);
        // Gives the upload time to get under way. The stage it has reached is not checked, as it
        // depends on timing.
        std::this_thread::sleep_for(200ms);
    }
    // Leaving the block destroys the transport, which has to end the upload and still store a
    // CancellationError. A promise merely dropped would throw std::future_error, which outcome
    // does not catch.
    EXPECT_EQ(outcome(future), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(SupportReportTransportTest, SecondSubmitIsInvalid) {
    server_.script("/support/v1/reports", {.status = 201, .body = std::string(receiptBody)});
    SupportReportTransport transport(debugLogEvent(), settingsFor(server_.port()));
    auto first = transport.submit(report);
    // The refusal comes through the future and is not thrown by submit, and it must leave the
    // first upload undisturbed. The third submit shows that a transport stays used up even after
    // its upload has finished.
    auto second = transport.submit(report);
    EXPECT_EQ(outcome(second), "invalid");
    EXPECT_EQ(outcome(first), receipt);
    auto third = transport.submit(report);
    EXPECT_EQ(outcome(third), "invalid");
    EXPECT_EQ(server_.requests().size(), 1u);
}

} // namespace
} // namespace quenvar
