/*
 * Checks the runtime's exchange with its service at two levels. The reply readers are given JSON
 * text and must refuse any other shape or range, and the client then makes its three HTTPS calls
 * to a scripted server on loopback. A route object supplies the address and pins the sockets, and
 * records both for the tests. An import has a fixed order: importChallenge() obtains a nonce, and
 * importCommit() spends it once, for the same installation.
 */
#include "runtime/RuntimeServiceClient.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using nlohmann::json;

constexpr std::uint64_t now = 1'900'000'000;
constexpr const char* token = "subscription-token_1";
constexpr const char* installation = "0123456789abcdef0123456789abcdef";
// 32 bytes are 256 bits, which take 43 characters of six bits without padding. With bytes of 0x7f
// every fourth character is an underscore, so the nonce also exercises the URL-safe alphabet.
const std::string nonce = encodeBase64URLUnpadded(std::string(32, '\x7f'));

TEST(RuntimeServiceReplies, TheBootstrapReplyIsExactlyGrantEndAndOutbound) {
    const json good = {{"grant", "Z3JhbnQ"}, {"expiresAt", now + 600}, {"outbound", realityOutbound()}};
    EXPECT_EQ(readBootstrapReply(good.dump(), now), (BootstrapGrant{"Z3JhbnQ", now + 600, realityOutbound()}));
    struct Row {
        const char* name;
        std::string body;
    };
    // Each variant starts as a copy of the good reply, so the parts it leaves alone are known to
    // be acceptable.
    json extra = good;
    extra["note"] = "x";
    json fraction = good;
    fraction["expiresAt"] = 1.9e9;
    json freedom = good;
    freedom["outbound"] = {{"protocol", "freedom"}};
    json expired = good;
    expired["expiresAt"] = now;
    const std::vector<Row> rows = {
        {"a fourth key", extra.dump()},
        {"no outbound", json{{"grant", "Z3JhbnQ"}, {"expiresAt", now + 600}}.dump()},
        {"an end written as a fraction", fraction.dump()},
        {"a freedom outbound", freedom.dump()},
        {"an end already passed", expired.dump()},
        {"over 4096 bytes", R"({"pad":")" + std::string(4096, 'x') + R"("})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { readBootstrapReply(row.body, now); }), "format");
    }
    // The JSON library would silently keep one of two equal keys, so the repetition has to be
    // caught in the text itself. The error differs from the "format" of the rows above.
    EXPECT_THAT(outcomeOf([&] { readBootstrapReply(R"({"grant":"a","grant":"b"})", now); }),
                ::testing::StartsWith("ClientFailure"))
        << "the strict scan's own error";
}

// The replies the application reads (its import challenge and commit steps): exactly these keys, whole seconds,
// written by the runtime itself.
TEST(RuntimeServiceReplies, ChallengeAndCommitRepliesHaveTheApplicationsShapes) {
    const ImportChallenge challenge = readImportChallengeReply(json{{"importAction", nonce}, {"expiresAt", 5}}.dump());
    // The encoded reply has its keys in alphabetical order and no spaces, and the comparison is
    // byte for byte.
    EXPECT_EQ(challenge.encoded(), R"({"expiresAt":5,"importAction":")" + nonce + R"("})");
    const ImportCommit commit =
        readImportCommitReply(R"({"imported":true,"observedAt":1900000000,"validUntil":1900000060})");
    EXPECT_EQ(commit.encoded(), R"({"imported":true,"observedAt":1900000000,"validUntil":1900000060})");

    struct Row {
        const char* name;
        std::string body;
        bool challenge;
    };
    // The length stays at 43, so only the character can be the reason for the refusal.
    std::string plusNonce = nonce;
    plusNonce[0] = '+';
    // Dropping one character of the nonce leaves 42, one too few. In a commit, imported must be
    // the value true and not the number 1, and validUntil must lie 1 to 60 seconds after
    // observedAt: with 10 observed, 10 and 71 fail.
    const std::vector<Row> rows = {
        {"an end of 0", json{{"importAction", nonce}, {"expiresAt", 0}}.dump(), true},
        {"a nonce of 42 characters", json{{"importAction", nonce.substr(1)}, {"expiresAt", 5}}.dump(), true},
        {"a nonce with a plus sign", json{{"importAction", plusNonce}, {"expiresAt", 5}}.dump(), true},
        {"a nonce that is a number", R"({"importAction":7,"expiresAt":5})", true},
        {"a third key", json{{"importAction", nonce}, {"expiresAt", 5}, {"x", 1}}.dump(), true},
        {"imported false", R"({"imported":false,"observedAt":10,"validUntil":20})", false},
        {"imported 1", R"({"imported":1,"observedAt":10,"validUntil":20})", false},
        {"observed at 0", R"({"imported":true,"observedAt":0,"validUntil":20})", false},
        {"valid until observed", R"({"imported":true,"observedAt":10,"validUntil":10})", false},
        {"valid 61 s", R"({"imported":true,"observedAt":10,"validUntil":71})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] {
                      // The two readers return different types, so both sides are cast to void to
                      // make the conditional expression valid.
                      row.challenge ? (void)readImportChallengeReply(row.body) : (void)readImportCommitReply(row.body);
                  }),
                  "format");
    }
    // The upper limit itself is allowed: 70 is exactly 60 seconds after 10.
    EXPECT_EQ(readImportCommitReply(R"({"imported":true,"observedAt":10,"validUntil":70})").validUntil, 70u);
}

// The route of a test: the scripted server on loopback, every socket it is asked to pin recorded.
class LoopbackRoute final : public CapturedRoute {
public:
    // An empty answer means that no address was found, and the client must then give up before it
    // connects.
    std::string address(const std::string& host) override {
        asked.push_back(host);
        return answer;
    }
    // A socket reports its family through getsockname even before it is bound or connected, so the
    // family can be recorded at this early point. Returning false tells the client that the socket
    // is not pinned.
    bool pin(int socket) override {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
        pinnedFamilies.push_back(local.ss_family);
        return pins;
    }

    std::string answer = "127.0.0.1";
    bool pins = true;
    std::vector<std::string> asked;
    std::vector<int> pinnedFamilies;
};

class RuntimeServiceClientTest : public ::testing::Test {
protected:
    // Each call builds a new client, so a nonce carried from the challenge to the commit has to be
    // passed by the test. The HTTPS client and the route are shared between them.
    RuntimeServiceClient client() { return RuntimeServiceClient(https, endpoint(), route); }
    RuntimeServiceEndpoint endpoint() const { return {"runtime.quenvar.net", server.port(), pki.ca().certificateFile}; }
    // The system clock, where the reply tests above use a fixed time: the grant of the fake
    // service is expected to end after this moment.
    std::uint64_t unixNow() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    // The order of the members matters. The server takes its certificate from pki and the service
    // is built on the server, so each must be constructed before the next.
    TestPKI pki{{"runtime.quenvar.net"}};
    ScriptedHTTPSServer server{pki.server()};
    FakeRuntimeService service{server, "198.51.100.30"};
    HTTPSClient https;
    LoopbackRoute route;
};

// The fake service is written from the same contract as the client: they meet through the captured route only.
TEST_F(RuntimeServiceClientTest, TheThreeCallsMeetTheFakeServiceThroughTheCapturedRoute) {
    const BootstrapGrant grant = client().bootstrap(unixNow(), {});
    EXPECT_EQ(grant.outbound, service.defaultOutbound());
    EXPECT_GT(grant.expiresAt, unixNow());

    const ImportChallenge challenge = client().importChallenge(token, installation, {});
    EXPECT_THAT(service.issuedNonces(), ::testing::ElementsAre(challenge.importAction));
    const json deviceInfo = {{"platform", "macOS"}, {"appVersion", "0.0.0-dev"}};
    const ImportCommit commit = client().importCommit(token, installation, challenge.importAction, deviceInfo, {});
    EXPECT_EQ(commit.validUntil, commit.observedAt + 60);

    EXPECT_THAT(route.asked, ::testing::Each(std::string("runtime.quenvar.net")));
    // Three calls give three entries, so no request went out on a socket the route had not seen.
    EXPECT_EQ(route.pinnedFamilies, std::vector<int>(3, AF_INET)) << "every request's socket, before it connected";
    const auto commits = service.requests(FakeRuntimeService::commitTarget);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].method, "POST");
    EXPECT_EQ(commits[0].header("Content-Type"), "application/json");
    // JSON objects compare without regard to key order, so this fixes the keys and values of the
    // body and not its layout.
    EXPECT_EQ(json::parse(commits[0].body), (json{{"actionNonce", challenge.importAction},
                                                  {"deviceInfo", deviceInfo},
                                                  {"installationID", installation},
                                                  {"subscriptionToken", token}}));
    EXPECT_EQ(service.requests(FakeRuntimeService::bootstrapTarget).at(0).body, "{}");
}

TEST_F(RuntimeServiceClientTest, ACommitWithANonceTheServiceDidNotIssueFails) {
    const ImportChallenge challenge = client().importChallenge(token, installation, {});
    // This nonce has the right form but the service never issued it.
    EXPECT_EQ(outcomeOf([&] { client().importCommit(token, installation, nonce, std::nullopt, {}); }), "unavailable");
    // The failed attempt for another installation does not use the nonce up: the commit for the
    // right installation still passes, and only its repetition fails.
    EXPECT_EQ(outcomeOf([&] {
                  client().importCommit(token, "fedcba9876543210fedcba9876543210", challenge.importAction, std::nullopt,
                                        {});
              }),
              "unavailable")
        << "issued for another installation";
    EXPECT_EQ(outcomeOf([&] { client().importCommit(token, installation, challenge.importAction, {}, {}); }), "passes");
    EXPECT_EQ(outcomeOf([&] { client().importCommit(token, installation, challenge.importAction, {}, {}); }),
              "unavailable")
        << "a nonce is used once";
}

// Nothing leaves without an address found through the interface and a socket pinned to it.
TEST_F(RuntimeServiceClientTest, NoAddressOrNoPinSendsNothing) {
    // First no address, then an address but no pin. The request count is checked before the next
    // part, which does reach the server.
    route.answer = "";
    EXPECT_EQ(outcomeOf([&] { client().bootstrap(unixNow(), {}); }), "unavailable");
    route.answer = "127.0.0.1";
    route.pins = false;
    EXPECT_EQ(outcomeOf([&] { client().bootstrap(unixNow(), {}); }), "unavailable");
    EXPECT_TRUE(server.requests().empty());

    // With the route working again, a status of 500 from the server gives the same outcome as a
    // missing route.
    route.pins = true;
    server.script(FakeRuntimeService::bootstrapTarget, {.status = 500});
    EXPECT_EQ(outcomeOf([&] { client().bootstrap(unixNow(), {}); }), "unavailable");
}

} // namespace
} // namespace quenvar::test
