/*
 * Runs the network path check against a fake system resolver and three scripted HTTPS servers,
 * then compares its text report line by line and as a summary. The fixture scripts a good answer
 * for each server, testWorld() builds options that lead to them, and run() performs one check and
 * stores how long it took in elapsed. Tests change a script, the resolver's answer or delay, or
 * the options before calling run(), and look at recorded requests and calls afterwards. Resolver
 * and servers live as long as one test, so their records add up over repeated runs.
 */
#include "QuenvarCore/diagnostics/NetworkPathDiagnostics.h"

#include "QuenvarCore/base/Cancellation.h"
#include "QuenvarCore/diagnostics/NetworkDiagnosticsSummary.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::TestPKI;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Steady = std::chrono::steady_clock;

// Answers from a script; a delay past the caller's time-out ends at the time-out, as the real one does.
class FakeResolver final : public SystemResolver {
public:
    // Three outcomes are possible: the scripted answer at once, the answer after a delay that fits
    // into the time-out, or EAI_AGAIN when the delay is too long or sleepFor() returns false.
    SystemLookup lookup(const std::string& host, std::chrono::milliseconds timeout,
                        std::stop_token stop) noexcept override {
        ++calls;
        askedHost = host;
        askedTimeout = timeout;
        // The sleep is capped at the time-out, so a delay of 30 s with a time-out of 700 ms costs
        // 700 ms and then fails. The second test is needed because that capped sleep itself can
        // end normally although the delay was not used up.
        if (delay > 0ms && (!sleepFor(std::min(delay, timeout), stop) || delay > timeout)) {
            return {.code = EAI_AGAIN};
        }
        return answer;
    }
    void lookUpAddresses(const std::string&, int, AddressesFound found) noexcept override {
        found({.code = EAI_FAIL, .addresses = {}});
    }

    // These counts appear in the report as ipv4=2 and ipv6=1; they differ so that swapped fields
    // would be noticed.
    SystemLookup answer{.code = 0, .ipv4 = 2, .ipv6 = 1};
    std::chrono::milliseconds delay{0};
    // Counts calls over the life of the fixture, not per run.
    std::atomic<int> calls{0};
    // Written on the probe's thread, read after run() has joined it.
    std::string askedHost;
    std::chrono::milliseconds askedTimeout{0};
};

// The scripts are keyed by path and query together, so these strings must equal what a probe
// builds from its endpoint and the default sample name. A different sample name would need other
// targets.
constexpr const char* dnsQueryTarget = "/dns-query?name=example.com&type=A";
constexpr const char* googleTarget = "/resolve?name=example.com&type=A";

// No status is set here; the rows that expect status=200 rely on the default of ScriptedResponse.
ScriptedResponse answerWith(std::string body) {
    return {.headers = {{"Content-Type", "application/dns-json"}}, .body = std::move(body)};
}

// Holds a single A record, which is why the good lines read answers=1. Tests that need a slow or
// broken variant copy it and change the copy.
const ScriptedResponse okAnswer =
    answerWith(R"({"Status":0,"TC":false,"Question":[{"name":"example.com","type":1}],)"
               R"("Answer":[{"name":"example.com","type":1,"TTL":300,"data":"192.0.2.10"}]})");

// Text without a line break gives one element, and a break at the very end would add an empty one.
// Expecting exactly five lines therefore also demands that the report does not end in a line
// break.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos; the difference is then far larger than the rest of the
        // text, and substr() cuts it to what is left.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// A line without an ms field gives -1, which fails any lower bound a test sets. A value that does
// not start with a number makes std::stol throw.
long millisecondsIn(const std::string& line) {
    const auto fields = networkDiagnosticsFields(line);
    const auto found = fields.find("ms");
    return found == fields.end() ? -1 : std::stol(found->second);
}

// The three public resolvers, each played by its own scripted server on 127.0.0.1 that the test CA vouches for. The
// host endpoints keep their real names and reach loopback through connect-to; resolve pins the names to loopback too,
// so that no lookup of them ever leaves the machine.
class NetworkPathDiagnosticsTest : public ::testing::Test {
protected:
    NetworkPathDiagnosticsTest() {
        cfHost.script(dnsQueryTarget, okAnswer);
        cfIP.script(dnsQueryTarget, okAnswer);
        google.script(googleTarget, okAnswer);
    }

    // Must be called anew after nothing but a change of ports; scripts can be changed at any time
    // before run(), since the options hold only addresses and the CA file.
    NetworkPathDiagnostics::Options testWorld() const {
        NetworkPathDiagnostics::Options options;
        // This endpoint is reached by address, so the server's own port can stand in the URL and
        // no connect-to entry is needed.
        options.endpoints.cfIP = "https://127.0.0.1:" + std::to_string(cfIP.port()) + "/dns-query";
        options.caBundle = pki.ca().certificateFile;
        // Each entry reads host, port, new host, new port. A probe for cloudflare-dns.com on 443
        // is sent to the local server's port, while the URL, and with it the Host header, stays
        // unchanged.
        options.connectTo = {"cloudflare-dns.com:443:127.0.0.1:" + std::to_string(cfHost.port()),
                             "dns.google:443:127.0.0.1:" + std::to_string(google.port())};
        options.resolve = {"cloudflare-dns.com:443:127.0.0.1", "dns.google:443:127.0.0.1"};
        return options;
    }

    // The default token has no stop state, so a run without a second argument cannot be cancelled.
    // Each call builds a new NetworkPathDiagnostics but shares the fixture's client and resolver.
    std::string run(NetworkPathDiagnostics::Options options, std::stop_token stop = {}) {
        NetworkPathDiagnostics diagnostics(resolver, client, Clock::system(), std::move(options));
        // The clock starts after construction, so elapsed covers run() alone. It is overwritten by
        // each call and must be read before the next one.
        const auto start = Steady::now();
        std::string report = diagnostics.run(stop);
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
        return report;
    }

    // Has to be declared before the servers: members are initialised in order of declaration, and
    // each server takes its certificate from here.
    TestPKI pki{{"cloudflare-dns.com", "dns.google"}};
    ScriptedHTTPSServer cfHost{pki.server()};
    ScriptedHTTPSServer cfIP{pki.server()};
    ScriptedHTTPSServer google{pki.server()};
    HTTPSClient client;
    FakeResolver resolver;
    std::chrono::milliseconds elapsed{0};
};

TEST_F(NetworkPathDiagnosticsTest, AllProbesAnsweringGiveFiveLinesThatSummarizeAsAvailable) {
    const std::string report = run(testWorld());

    // ElementsAre fixes the order of the lines as well, so the report may not depend on which
    // probe finishes first. MatchesRegex has to match the whole line, hence the escaped dots and
    // the open number after ms.
    EXPECT_THAT(linesOf(report),
                ElementsAre(std::string(NetworkPathDiagnostics::headerLine),
                            MatchesRegex("network\\.dns; path=system; code=0; ipv4=2; ipv6=1; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=cf-host; result=ok; status=200; answers=1; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=cf-ip; result=ok; status=200; answers=1; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=google-host; result=ok; status=200; answers=1; "
                                         "ms=[0-9]+")));
    // The match above compares the report with the constant; this pins the constant's text, so
    // that changing it cannot go unnoticed.
    EXPECT_EQ(NetworkPathDiagnostics::headerLine,
              "network.diagnostics; route=system-default; sample=public-test-only; resolver-cache-possible=true");
    EXPECT_EQ(summarizeNetworkDiagnostics(report), NetworkDiagnosticsSummary::available);

    EXPECT_EQ(resolver.askedHost, "example.com");
    // testWorld() leaves probeTimeout alone, so this is the default of 5 s handed through to the
    // lookup.
    EXPECT_EQ(resolver.askedTimeout, 5000ms);
    for (const ScriptedHTTPSServer* server : {&cfHost, &cfIP, &google}) {
        const auto requests = server->requests();
        // A fatal check, because the lines below index the first request. Exactly one also rules
        // out a silent retry.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("Accept"), "application/dns-json");
    }
    EXPECT_EQ(cfHost.requests()[0].header("Host"), "cloudflare-dns.com");
    EXPECT_EQ(google.requests()[0].header("Host"), "dns.google");
    EXPECT_EQ(google.requests()[0].target, googleTarget);
}

// Reads the options without running a check, so the real endpoints named here are not contacted.
TEST_F(NetworkPathDiagnosticsTest, DefaultsAreThePublicResolversAndFiveSeconds) {
    const NetworkPathDiagnostics::Options defaults;
    EXPECT_EQ(NetworkPathDiagnostics::defaultProbeTimeout, 5s);
    EXPECT_EQ(defaults.probeTimeout, 5s);
    EXPECT_EQ(defaults.sampleName, "example.com");
    EXPECT_EQ(defaults.endpoints.cfHost, "https://cloudflare-dns.com/dns-query");
    EXPECT_EQ(defaults.endpoints.cfIP, "https://1.1.1.1/dns-query");
    EXPECT_EQ(defaults.endpoints.googleHost, "https://dns.google/resolve");
    EXPECT_FALSE(defaults.caBundle);
    EXPECT_TRUE(defaults.connectTo.empty());
    EXPECT_TRUE(defaults.resolve.empty());
}

// One resolver's answer decides its own line alone; the other two still answer.
TEST_F(NetworkPathDiagnosticsTest, EachAnswerOfOneResolverGivesItsResult) {
    struct Row {
        const char* name;
        ScriptedResponse response;
        const char* outcome;
    };
    // The outcomes follow a ladder: transfer errors give failed, a status other than 200 gives
    // http-error, an unusable body gives malformed, and a readable reply without a usable address
    // gives no-address with its dns-status. Only records of type 1 or 28 count, so a CNAME
    // followed by two A records gives answers=2. The data must also fit the type: an A record
    // holding 2001:db8::1 is not counted. The oversized body is 65,537 bytes, one more than 64
    // KiB.
    const Row rows[] = {
        {"AAAA only", answerWith(R"({"Status":0,"Answer":[{"name":"example.com","type":28,"data":"2001:db8::10"}]})"),
         "ok; status=200; answers=1"},
        {"CNAME then two A",
         answerWith(R"({"Status":0,"Answer":[{"type":5,"data":"alias.example.com."},)"
                    R"({"type":1,"data":"192.0.2.1"},{"type":1,"data":"192.0.2.2"}]})"),
         "ok; status=200; answers=2"},
        {"server error", {.status = 503, .body = "busy"}, "http-error; status=503"},
        {"redirect", {.status = 302, .headers = {{"Location", "https://elsewhere.test/"}}}, "http-error; status=302"},
        {"not JSON", answerWith("<html>blocked</html>"), "malformed; status=200"},
        {"JSON array", answerWith("[1,2]"), "malformed; status=200"},
        {"no Status", answerWith(R"({"Answer":[{"type":1,"data":"192.0.2.1"}]})"), "malformed; status=200"},
        {"Status as text", answerWith(R"({"Status":"0","Answer":[]})"), "malformed; status=200"},
        {"NXDOMAIN", answerWith(R"({"Status":3})"), "no-address; status=200; dns-status=3"},
        {"no Answer", answerWith(R"({"Status":0})"), "no-address; status=200; dns-status=0"},
        {"CNAME only", answerWith(R"({"Status":0,"Answer":[{"type":5,"data":"alias.example.com."}]})"),
         "no-address; status=200; dns-status=0"},
        {"A holding a name", answerWith(R"({"Status":0,"Answer":[{"type":1,"data":"example.com"}]})"),
         "no-address; status=200; dns-status=0"},
        {"A holding an IPv6 address", answerWith(R"({"Status":0,"Answer":[{"type":1,"data":"2001:db8::1"}]})"),
         "no-address; status=200; dns-status=0"},
        {"body past 64 KiB", answerWith(std::string(64 * 1024 + 1, ' ')), "failed; error=bodyTooLarge"},
        {"connection closed mid-body",
         [] {
             ScriptedResponse cut = okAnswer;
             cut.closeAfter = 10;
             return cut;
         }(),
         "failed; error=connectionLost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only this server changes; the other two keep the good answer from the constructor, which
        // the checks on lines[2] and lines[4] rely on.
        cfIP.script(dnsQueryTarget, row.response);

        const std::vector<std::string> lines = linesOf(run(testWorld()));

        ASSERT_EQ(lines.size(), 5u);
        EXPECT_THAT(lines[3],
                    MatchesRegex(std::string("network\\.doh; path=cf-ip; result=") + row.outcome + "; ms=[0-9]+"));
        EXPECT_THAT(lines[2], ::testing::StartsWith("network.doh; path=cf-host; result=ok;"));
        EXPECT_THAT(lines[4], ::testing::StartsWith("network.doh; path=google-host; result=ok;"));
        // Rebuilt with a line break after every line, so the summary is also tried on text that
        // ends in one, unlike what run() returns.
        std::string report;
        for (const std::string& line : lines) {
            report += line + "\n";
        }
        // With the system lookup and the other two resolvers still answering, one bad resolver
        // lowers the summary to partial and no further.
        const bool ok = std::string_view(row.outcome).starts_with("ok;");
        EXPECT_EQ(summarizeNetworkDiagnostics(report),
                  ok ? NetworkDiagnosticsSummary::available : NetworkDiagnosticsSummary::partial);
    }
}

TEST_F(NetworkPathDiagnosticsTest, AResolverSlowerThanItsTimeOutFailsAtTheTimeOut) {
    google.script(googleTarget, [] {
        ScriptedResponse slow = okAnswer;
        slow.delayBeforeHeaders = 10s;
        return slow;
    }());
    NetworkPathDiagnostics::Options options = testWorld();
    // Much shorter than the scripted 10 s, so the probe must give up by itself.
    options.probeTimeout = 400ms;

    const std::string report = run(options);

    const std::vector<std::string> lines = linesOf(report);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[4], MatchesRegex("network\\.doh; path=google-host; result=failed; error=timedOut; ms=[0-9]+"));
    // The bound sits 50 ms below the time-out to allow for timer differences; it still shows that
    // the probe waited and did not fail early.
    EXPECT_GE(millisecondsIn(lines[4]), 350);
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(summarizeNetworkDiagnostics(report), NetworkDiagnosticsSummary::partial);
}

TEST_F(NetworkPathDiagnosticsTest, TheSystemResolverLineCarriesTheLookupResult) {
    struct Row {
        const char* name;
        SystemLookup answer;
        const char* fields;
        NetworkDiagnosticsSummary summary;
    };
    // The numbers -2 and -3 are the values Linux gives EAI_NONAME and EAI_AGAIN; other platforms
    // number them differently. Code 0 with no addresses is still secureOnly, so the summary looks
    // at the counts and not just at the code, while IPv6 addresses alone are enough for available.
    const Row rows[] = {
        {"name not found", {.code = EAI_NONAME}, "code=-2; ipv4=0; ipv6=0", NetworkDiagnosticsSummary::secureOnly},
        {"temporary failure", {.code = EAI_AGAIN}, "code=-3; ipv4=0; ipv6=0", NetworkDiagnosticsSummary::secureOnly},
        {"success without addresses", {.code = 0}, "code=0; ipv4=0; ipv6=0", NetworkDiagnosticsSummary::secureOnly},
        {"IPv6 only", {.code = 0, .ipv6 = 3}, "code=0; ipv4=0; ipv6=3", NetworkDiagnosticsSummary::available},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resolver.answer = row.answer;

        const std::string report = run(testWorld());

        const std::vector<std::string> lines = linesOf(report);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_THAT(lines[1], MatchesRegex(std::string("network\\.dns; path=system; ") + row.fields + "; ms=[0-9]+"));
        EXPECT_EQ(summarizeNetworkDiagnostics(report), row.summary);
    }
}

TEST_F(NetworkPathDiagnosticsTest, ACancelledCallerGetsOnlyTheCancelledLineAndNothingIsAsked) {
    std::stop_source cancelled;
    // Requested before run() starts, so the check has to look at the token before it launches a
    // probe.
    cancelled.request_stop();

    // Compared with the literal text, which fixes the wording behind cancelledLine used in the
    // next test.
    EXPECT_EQ(run(testWorld(), cancelled.get_token()), "network.diagnostics; result=cancelled");
    EXPECT_EQ(resolver.calls, 0);
    EXPECT_TRUE(cfHost.requests().empty());
    EXPECT_TRUE(cfIP.requests().empty());
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(NetworkPathDiagnosticsTest, CancellingInFlightAbortsEveryProbeAtOnce) {
    ScriptedResponse stalled = okAnswer;
    stalled.delayBeforeHeaders = 30s;
    cfHost.script(dnsQueryTarget, stalled);
    cfIP.script(dnsQueryTarget, stalled);
    google.script(googleTarget, stalled);
    // All four probes now outlast the default time-out, so none can finish before the cancellation
    // arrives.
    resolver.delay = 30s;
    std::stop_source caller;
    // Declared after the stop source it captures by reference: the jthread is destroyed first and
    // joins before the source goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        caller.request_stop();
    });

    EXPECT_EQ(run(testWorld(), caller.get_token()), NetworkPathDiagnostics::cancelledLine);
    // Well below the 5 s each probe would otherwise be given.
    EXPECT_LT(elapsed, 2s);
    // Shows that the lookup had really begun when the stop came, so this was not the early exit of
    // a caller cancelled beforehand.
    EXPECT_EQ(resolver.calls, 1);
}

TEST_F(NetworkPathDiagnosticsTest, ProbesRunSideBySideSoTheWholeCheckTakesAboutOneTimeOut) {
    ScriptedResponse stalled = okAnswer;
    stalled.delayBeforeHeaders = 30s;
    cfHost.script(dnsQueryTarget, stalled);
    cfIP.script(dnsQueryTarget, stalled);
    google.script(googleTarget, stalled);
    resolver.delay = 30s;
    NetworkPathDiagnostics::Options options = testWorld();
    options.probeTimeout = 700ms;

    const std::string report = run(options);

    // One after the other the four probes would need 2.8 s.
    EXPECT_GE(elapsed, 690ms);
    // Three time-outs in a row would already take 2.1 s, so this leaves room for a loaded machine
    // and still rules out a sequential check.
    EXPECT_LT(elapsed, 1600ms);
    EXPECT_THAT(linesOf(report),
                ElementsAre(std::string(NetworkPathDiagnostics::headerLine),
                            MatchesRegex("network\\.dns; path=system; code=-3; ipv4=0; ipv6=0; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=cf-host; result=failed; error=timedOut; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=cf-ip; result=failed; error=timedOut; ms=[0-9]+"),
                            MatchesRegex("network\\.doh; path=google-host; result=failed; error=timedOut; "
                                         "ms=[0-9]+")));
    // Neither the system lookup nor a resolver gave an address, the one case here that ends as
    // unavailable.
    EXPECT_EQ(summarizeNetworkDiagnostics(report), NetworkDiagnosticsSummary::unavailable);
}

} // namespace
} // namespace quenvar
