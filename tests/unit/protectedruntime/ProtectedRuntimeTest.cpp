/*
 * Drives the runtime through handle, one command and payload at a time, against a scripted HTTPS
 * service on loopback. The order matters: an interface is captured first, a bootstrap then returns
 * a sealed envelope, and start has to bring that envelope back. Files go under a temporary root
 * and time comes from a clock the tests move. Failures are compared as text: format is a refused
 * payload, while unavailable also covers a missing core program, so the two show how far a command
 * got.
 */
#include "runtime/ProtectedRuntime.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Command = NativeDesktopRuntimeCommand;

// Both values go into the start payload and into the two import commands, so all of them speak for
// the same subscription and installation.
constexpr const char* token = "subscription-token_1";
constexpr const char* installation = "0123456789abcdef0123456789abcdef";

class TypeOf final : public InterfaceClassifier {
public:
    // Two names count as wired, so that a second capture can be tried with an interface that would
    // be accepted by itself.
    InterfaceType type(std::string_view name) noexcept override {
        return name == "eth0" || name == "eth1" ? InterfaceType::wiredEthernet : InterfaceType::other;
    }
};

class NoTunnels final : public TunnelOwnership {
public:
    // An empty set is an answer, namely that the process has no tunnels; an empty optional would
    // mean that there is no answer.
    std::optional<std::set<std::string>> tunnelNames(pid_t) override { return std::set<std::string>{}; }
};

// The service on loopback, reached as the runtime host through the scripted address.
class LoopbackRoute final : public CapturedRoute {
public:
    // The host name is ignored here, while the service is still set up as runtime.quenvar.net, the
    // name its certificate was made for.
    std::string address(const std::string&) override { return "127.0.0.1"; }
    // Reports success without binding the socket, since the captured interface eth0 need not exist
    // on the test machine.
    bool pin(int) override { return true; }
};

// One runtime over a temporary root whose helper-tools directory holds no xray: a command that got as far as
// starting a core would fail with unavailable, so format shows a refusal before any core.
class ProtectedRuntimeTest : public ::testing::Test {
protected:
    // The root decides which device the runtime is: two runtimes over the same root share the
    // device key, and another root gives another device. The remaining facilities are the
    // fixture's own, so the service and the clock are common to all of them.
    std::unique_ptr<ProtectedRuntime> makeRuntime(const TempDirectory& root) {
        // Interface eth0 is active with index 2 alone, and eth1 with any index. The default stop
        // token has no source, so nothing stops these runtimes from outside.
        ProtectedRuntime::Facilities facilities{
            .paths = SystemPaths::underRoot(root.root()),
            .owner = ::geteuid(),
            .https = https,
            .service = {"runtime.quenvar.net", server.port(), pki.ca().certificateFile},
            .clock = clock,
            .random = random,
            .classifier = types,
            .tunnels = tunnels,
            .isActiveInterface = [](std::string_view name,
                                    std::uint32_t index) { return (name == "eth0" && index == 2) || name == "eth1"; },
            .openRoute = [](const NativeCapturedInterface&, const std::string&,
                            std::stop_token) { return std::make_unique<LoopbackRoute>(); },
            .chooseTunnelName = [] { return std::string("utun0"); },
        };
        return std::make_unique<ProtectedRuntime>(std::move(facilities), std::stop_token());
    }

    static std::string identity(const std::string& name, std::uint32_t index) {
        return NativeDesktopPhysicalIdentity(name, index).encoded();
    }
    // The envelope is binary, so it travels through the JSON payload as Base64.
    static std::string startPayload(std::string_view envelope) {
        return json{
            {"envelope", encodeBase64(envelope)}, {"installationID", installation}, {"subscriptionToken", token}}
            .dump();
    }
    // A runtime that captured eth0, and the envelope of its bootstrap.
    std::string bootstrapped(ProtectedRuntime& runtime) {
        runtime.handle(Command::capture, identity("eth0", 2));
        return runtime.handle(Command::control, R"({"op":"bootstrap"})");
    }

    // The order of these members matters: the server takes its certificate from pki, and the
    // service is built on the server.
    TestPKI pki{{"runtime.quenvar.net"}};
    ScriptedHTTPSServer server{pki.server()};
    FakeRuntimeService service{server, "198.51.100.30"};
    HTTPSClient https;
    // Starts at the real time and is moved with advance, so a grant can expire without waiting.
    ManualClock clock{std::chrono::system_clock::now()};
    CountingBytes random;
    TypeOf types;
    NoTunnels tunnels;
    TempDirectory root;
};

// Before a capture all the other commands listed answer unavailable, whatever their payload. A
// refused capture does not use up the one capture a runtime accepts, while a successful one rules
// out another.
TEST_F(ProtectedRuntimeTest, NothingButCaptureIsServedBeforeAnActivePhysicalInterfaceIsCaptured) {
    const auto runtime = makeRuntime(root);
    const std::vector<std::pair<Command, std::string>> commands = {
        {Command::control, R"({"op":"bootstrap"})"},
        {Command::start, startPayload("x")},
        {Command::openBootstrap, ""},
        {Command::runCore, "{}"},
        {Command::closeCore, "3000"},
        {Command::running, ""},
        {Command::witness, ""},
    };
    for (const auto& [command, payload] : commands) {
        SCOPED_TRACE(rawValue(command));
        EXPECT_EQ(outcomeOf([&] { runtime->handle(command, payload); }), "unavailable");
    }
    EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::capture, identity("eth0", 3)); }), "unavailable")
        << "another index than the system's";
    EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::capture, identity("wg0", 5)); }), "unavailable")
        << "a type the classifier does not accept";
    // The early bootstrap was refused before any request went out to the service.
    EXPECT_TRUE(service.requests(FakeRuntimeService::bootstrapTarget).empty());

    EXPECT_EQ(runtime->handle(Command::capture, identity("eth0", 2)), "");
    // Interface eth1 would pass both the classifier and the activity check, so the refusal comes
    // from the earlier capture.
    EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::capture, identity("eth1", 3)); }), "unavailable")
        << "one interface for the whole conversation";
    // The same command and payload failed before the capture, so closing without a core is fine
    // once an interface is known.
    EXPECT_EQ(runtime->handle(Command::closeCore, "3000"), "") << "no core to close";
}

// The envelope opens only on the device that sealed it, unchanged and unexpired; every refusal comes before a core.
TEST_F(ProtectedRuntimeTest, StartOpensOnlyAnUnchangedUnexpiredEnvelopeOfThisDevice) {
    const auto runtime = makeRuntime(root);
    const std::string envelope = bootstrapped(*runtime);
    EXPECT_LE(envelope.size(), 4000u);
    // The bootstrap created the key file, readable and writable by its owner alone.
    EXPECT_EQ(root.readMode("var/lib/QuenvarVPN/ProtectedRuntime/device.key"), 0600u);

    // A second root has no key yet, so the runtime over it makes its own, and its envelope is well
    // formed but sealed for another device.
    TempDirectory otherDevice;
    const auto other = makeRuntime(otherDevice);
    const std::string otherEnvelope = bootstrapped(*other);

    // The exclusive or with 0x20 flips one bit and keeps the length, so the refusal comes from the
    // content and not from the size.
    const auto flipped = [&](std::size_t index) {
        std::string changed = envelope;
        changed[index] = static_cast<char>(changed[index] ^ 0x20);
        return changed;
    };
    struct Row {
        const char* name;
        std::string envelope;
    };
    const std::vector<Row> rows = {
        {"a byte flipped at the start", flipped(0)},
        {"a byte flipped in the middle", flipped(envelope.size() / 2)},
        {"a byte flipped at the end", flipped(envelope.size() - 1)},
        {"sealed under another device key", otherEnvelope},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::start, startPayload(row.envelope)); }), "format");
    }
    // Runs on the same runtime after all the refusals, which shows that they left it usable. The
    // answer changes from format to unavailable because start now gets past the envelope.
    EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::start, startPayload(envelope)); }), "unavailable")
        << "the unchanged envelope opens; only the missing xray stops it";
    // Starting a core needs a document on disk; after the failed start the key is the one file
    // left.
    EXPECT_EQ(root.list("var/lib/QuenvarVPN/ProtectedRuntime"), std::vector<std::string>{"device.key"})
        << "the core's document went with it";

    // The lifetime has to be set before the bootstrap, because the grant is issued there. It lasts
    // 5 seconds and the clock then moves by 10, so it has expired when start reads it.
    service.setGrantLifetime(5s);
    // The same root means the same device key, so this envelope can be opened and its age is what
    // refuses it.
    const auto shortLived = makeRuntime(root);
    const std::string expiring = bootstrapped(*shortLived);
    clock.advance(10s);
    EXPECT_EQ(outcomeOf([&] { shortLived->handle(Command::start, startPayload(expiring)); }), "format")
        << "an expired grant";
}

TEST_F(ProtectedRuntimeTest, ABootstrapOutboundTheRulesRefuseIsNeitherSealedNorKept) {
    // A freedom outbound is valid for a core in general, but it connects directly and not through
    // a server, and the bootstrap rules do not accept it.
    service.setOutbound({{"protocol", "freedom"}, {"settings", json::object()}});
    const auto runtime = makeRuntime(root);
    runtime->handle(Command::capture, identity("eth0", 2));
    EXPECT_EQ(outcomeOf([&] { runtime->handle(Command::control, R"({"op":"bootstrap"})"); }), "format");
    // With the outbound refused before sealing, there was no reason to create a device key.
    EXPECT_FALSE(root.exists("var/lib/QuenvarVPN/ProtectedRuntime/device.key"));
}

TEST_F(ProtectedRuntimeTest, ChallengeAndCommitAnswerWhatTheServiceRecordedOnlyForItsOwnNonce) {
    const auto runtime = makeRuntime(root);
    runtime->handle(Command::capture, identity("eth0", 2));
    const json challenge = json::parse(runtime->handle(
        Command::control,
        json{{"op", "importChallenge"}, {"subscriptionToken", token}, {"installationID", installation}}.dump()));
    // The answer has exactly two members, the nonce and its expiry; a further one would fail here.
    ASSERT_EQ(challenge.size(), 2u);
    // The nonce is handed on just as the service issued it.
    EXPECT_THAT(service.issuedNonces(), ::testing::ElementsAre(challenge.at("importAction")));
    EXPECT_TRUE(challenge.at("expiresAt").is_number_unsigned());

    const auto commit = [&](const std::string& nonce) {
        return runtime->handle(Command::control, json{{"op", "importCommit"},
                                                      {"subscriptionToken", token},
                                                      {"installationID", installation},
                                                      {"actionNonce", nonce},
                                                      {"deviceInfo", {{"platform", "macOS"}}}}
                                                     .dump());
    };
    // This nonce has a proper form, 32 bytes in unpadded Base64URL, but the service did not issue
    // it, hence unavailable and not format.
    EXPECT_EQ(outcomeOf([&] { commit(encodeBase64URLUnpadded(std::string(32, 'n'))); }), "unavailable");
    const json committed = json::parse(commit(challenge.at("importAction")));
    EXPECT_EQ(committed.at("imported"), true);
    // The service's period of 60 seconds is carried over: observed at 1000, the import would be
    // valid until 1060.
    EXPECT_EQ(committed.at("validUntil").get<std::uint64_t>(), committed.at("observedAt").get<std::uint64_t>() + 60);
    // The last commit request is the successful one, and the device information must reach the
    // service unchanged.
    EXPECT_EQ(json::parse(service.requests(FakeRuntimeService::commitTarget).back().body).at("deviceInfo"),
              (json{{"platform", "macOS"}}));
}

} // namespace
} // namespace quenvar::test
