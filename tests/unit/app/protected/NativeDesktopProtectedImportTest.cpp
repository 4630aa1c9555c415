/*
 * Drives the desktop import of a subscription against a scripted helper socket, a scripted network
 * path and a model clock, then checks the helper commands, their payloads and the outcome. The
 * importer asks for the status, captures the link, begins a session, runs the control steps,
 * starts the bootstrap core and reads through its endpoint. Once protected-begin has gone out,
 * protected-end must follow, whatever happens in between. Because the fixture's callbacks look up
 * its reader and path script at call time, a test can swap them under a live importer. The last
 * tests call the rendering and route selection functions directly, without a helper.
 */
#include "QuenvarVPN/protected/NativeDesktopProtectedImport.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/format/StrictValue.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/model/ServerProfile.h"
#include "QuenvarVPN/protected/HelperProtectedCommands.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/protected/ScriptedPathMonitor.h"
#include "tests/unit/config/LocationFixtures.h"

#include <atomic>
#include <cmath>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::helperAnswer;
using test::satisfiedPath;
using Type = InterfaceType;

constexpr std::string_view token = "tok_Example-123";
// 32 lower-case hex digits. The refusal rows further down use the same digits in upper case and
// cut to 16, so this spelling is the accepted one they are measured against.
constexpr std::string_view installationID = "0123456789abcdef0123456789abcdef";

// An action nonce as the runtime hands it out: 32 bytes, URL-safe base64 without padding.
const std::string nonce = encodeBase64URLUnpadded(std::string(32, '\x5a'));

// The bootstrap core's SOCKS5 password: 32 bytes in the same spelling.
const std::string endpointPassword = encodeBase64URLUnpadded(std::string(32, '\x33'));

// The reply with "NONCE" standing for the nonce.
std::string withNonce(std::string reply) {
    // The position of NONCE is taken before PASSWORD is replaced by a 43-character string, so a
    // template should hold only one of the two words. Only the first occurrence is replaced, and a
    // reply with neither word comes back as it was.
    const std::size_t at = reply.find("NONCE");
    if (const std::size_t password = reply.find("PASSWORD"); password != std::string::npos) {
        reply.replace(password, 8, endpointPassword);
    }
    return at == std::string::npos ? reply : reply.replace(at, 5, nonce);
}

// The token is the whole path of the link. Not to be confused with test::link, which describes a
// network interface for the path script.
Url link() {
    return *Url::parse("https://sub.quenvar.net/" + std::string(token));
}

// Wraps the raw bytes of a runtime reply the way the helper carries them, base64 in controlBase64
// of an accepted answer. Tests therefore write replies as plain JSON or text.
HelperResponse control(std::string_view bytes) {
    HelperResponse response = helperAnswer(true);
    response.controlBase64 = encodeBase64(bytes);
    return response;
}

// The helper's side of the protected commands, each answered from a table the test changes. It notes every command
// as "status", "protected-begin", "control bootstrap", "start", "openBootstrap", "protected-end" ...
class ProtectedHelper {
public:
    // The handler captures this and runs on the connection's thread, so it may touch the members
    // below as soon as helper_ exists. That is why helper_ is declared last: it is built after the
    // mutex, the maps and the answers, and destroyed before them.
    explicit ProtectedHelper(std::filesystem::path socket)
        : helper_(std::move(socket), [this](FakeHelperConnection& connection) { serve(connection); }) {}

    // Each entry answers the command of that name; "control <op>" the control steps.
    std::map<std::string, HelperResponse> answers = {
        {"status", helperAnswer(true)},
        {"protected-begin", helperAnswer(true)},
        {"control bootstrap", control("envelope-bytes")},
        {"control importChallenge", control(withNonce(R"({"importAction":"NONCE","expiresAt":1900000000})"))},
        {"control importCommit", control(R"({"imported":true,"observedAt":1800000000,"validUntil":1800000060})")},
        {"start", control("ok")},
        {"openBootstrap", control(R"({"port":20001,"password":")" + endpointPassword + "\"}")},
        {"protected-end", helperAnswer(true)},
    };
    // Run before a command is answered, on the connection's thread.
    std::function<void(const std::string& command)> before;

    // Returns a copy made under the lock, so a test can go on looking at it while connection
    // threads append.
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // The decoded payload of the first command of that name.
    json payload(const std::string& name) {
        // Throws std::out_of_range when no such command arrived, which fails the test instead of
        // comparing against an empty payload.
        std::lock_guard lock(mutex_);
        return payloads_.at(name);
    }
    std::size_t count(const std::string& name) {
        // Goes through commands(), which takes the lock itself. Locking here as well would lock a
        // non-recursive std::mutex twice on one thread.
        const auto all = commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }

    // Use this rather than writing to answers directly once commands may be arriving, since
    // serve() reads the table under the same lock.
    void set(const std::string& name, HelperResponse response) {
        std::lock_guard lock(mutex_);
        answers[name] = std::move(response);
    }

private:
    // Reduces a request to a name and a JSON payload, records both, then picks the answer by name.
    // A name missing from answers makes at() throw, so each command a test provokes needs an
    // entry.
    void serve(FakeHelperConnection& connection) {
        std::string name = connection.request().command();
        json payload;
        if (const auto config = connection.request().configBase64()) {
            payload = json::parse(*decodeBase64(*config));
        }
        // Runtime steps travel inside one helper command as an operation name and a base64
        // payload. They are unwrapped here so that tests see "start" or "openBootstrap" directly.
        // Control steps share one operation and are told apart by their op: operation "control"
        // with {"op":"importCommit"} is noted as "control importCommit".
        if (name == "protected-operation") {
            name = payload.at("operation").get<std::string>();
            json inner;
            const std::string bytes = *decodeBase64(payload.at("payload").get<std::string>());
            if (name == "control") {
                inner = json::parse(bytes);
                name += " " + inner.at("op").get<std::string>();
            } else if (!bytes.empty()) {
                inner = json::parse(bytes);
            }
            // An operation sent without bytes, which the branch above leaves unparsed, is recorded
            // as a null payload.
            payload = inner;
        }
        HelperResponse answer;
        {
            // The command is noted and its answer copied before the hook runs. A hook that calls
            // set() for the same command therefore changes the next answer, not this one. emplace
            // keeps the payload already stored, so payload() reports the first command of a name
            // even after repeats.
            std::lock_guard lock(mutex_);
            commands_.push_back(name);
            payloads_.emplace(name, payload);
            answer = answers.at(name);
        }
        // Called with the lock released, so a hook may use set(), count() or commands() without
        // deadlock. The importer is still waiting for the reply at this point, which lets a hook
        // move the clock or change the link in the middle of a step. The hook itself is not
        // guarded: assign it before the first command is sent.
        if (before) {
            before(name);
        }
        connection.reply(answer);
    }

    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::map<std::string, json> payloads_;
    FakeHelper helper_;
};

// The status is always "active"; a test that needs another one overwrites it afterwards.
NativeAccountState account(std::int64_t used, std::int64_t total, double expires) {
    NativeAccountState state;
    state.status = "active";
    state.usedBytes = used;
    state.totalBytes = total;
    state.expiresAt = expires;
    return state;
}

// The eight commands of a complete import in order. Tests where the read fails or is cancelled
// expect the same list, because the read happens between openBootstrap and protected-end and sends
// no helper command of its own.
const std::vector<std::string> wholeFlow = {
    "status", "protected-begin", "control bootstrap", "control importChallenge", "control importCommit",
    "start",  "openBootstrap",   "protected-end",
};

class NativeDesktopProtectedImportTest : public ::testing::Test {
protected:
    NativeDesktopProtectedImportTest() {
        // A usable wired link with index 2. The first test finds exactly this name and index in
        // the protected-begin payload, and the link-change row later differs from it by the index
        // alone.
        script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
        // The default reader checks that link and identifier arrive unchanged and keeps the
        // endpoint for the test to inspect. It stands in for the download, so no network is used.
        read_ = [this](const Url& url, const std::string& id, const NativeProbeEndpoint& endpoint, std::stop_token) {
            EXPECT_EQ(url.text(), link().text());
            EXPECT_EQ(id, installationID);
            readEndpoint_ = endpoint;
            return renderProtectedImportResponse(account(5, 10, 1900000000), "[]");
        };
    }

    std::unique_ptr<NativeDesktopProtectedImport> makeImporter() {
        NativeDesktopProtectedImport::Environment environment;
        environment.helperSocket = socket();
        environment.clock = &clock_;
        environment.appVersion = "2.5.0";
        environment.osVersion = "6.1.0";
        // The importer asks for an attempt once per import that gets that far. Each is also kept
        // in attempts_, which lets tests read its identifier and count how many were made.
        environment.makeAttempt = [this] {
            NativeDesktopImportAttempt::Environment attempt;
            // Reads script_ when the monitor is made, not when the importer is built. A script
            // replaced between two imports is therefore the one the next import sees.
            attempt.makeMonitor = [this] {
                return script_->makeMonitor();
            };
            // Ending a session opens its own client on the same socket, so protected-end reaches
            // the helper as a separate request carrying only the attempt's identifier.
            attempt.endSession = [this](const std::string& id) {
                helperProtectedEnd(HelperSocketClient(socket()), id);
            };
            auto made = std::make_shared<NativeDesktopImportAttempt>(std::move(attempt));
            attempts_.push_back(made);
            return made;
        };
        // Forwards to read_ at call time instead of copying it, so a test may assign a new reader
        // after makeImporter(). It must not do so while an import is running on another thread.
        environment.readSubscription = [this](const Url& url, const std::string& id,
                                              const NativeProbeEndpoint& endpoint, std::stop_token stop) {
            return read_(url, id, endpoint, stop);
        };
        return std::make_unique<NativeDesktopProtectedImport>(std::move(environment));
    }

    HTTPSResponse run(NativeDesktopProtectedImport& importer, std::stop_token stop = {}) {
        return importer.importSubscription(link(), installationID, false, gate_, stop);
    }

    // The outcome as rows name it: "ok", a routing error's case, "client failure N", "cancelled" or the message.
    std::string outcome(NativeDesktopProtectedImport& importer, std::stop_token stop = {}) {
        // Turns each way an import can end into one string that table rows can compare. The first
        // matching handler wins, so the specific types stand before std::exception. Text from the
        // helper, such as the refusal "Занято.", comes out through the last handler.
        try {
            run(importer, stop);
            return "ok";
        } catch (const NativeRoutingError& error) {
            return std::string(rawValue(error.code()));
        } catch (const ClientFailure& error) {
            return "client failure " + std::to_string(static_cast<int>(error.code()));
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    std::filesystem::path socket() const { return directory_.path("helper.sock"); }

    test::TempDirectory directory_;
    test::ModelClock clock_;
    std::shared_ptr<test::PathScript> script_ = std::make_shared<test::PathScript>();
    // The installer callback throws, so a path that tried to install the helper would show up as
    // this message in the outcome instead of touching the machine.
    HelperInstallationGate gate_{std::make_shared<InMemoryKeyValueStore>(), "1.0.0-app14:1", [] {
                                     throw std::runtime_error("no installation in these tests");
                                 }};
    NativeDesktopProtectedImport::ReadSubscription read_;
    NativeProbeEndpoint readEndpoint_;
    std::vector<std::shared_ptr<NativeDesktopImportAttempt>> attempts_;
};

TEST_F(NativeDesktopProtectedImportTest, TheProtectedCommandsGoOutInOrderWithTheirPayloads) {
    ProtectedHelper helper(socket());
    const auto importer = makeImporter();
    const HTTPSResponse response = run(*importer);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
    EXPECT_EQ(helper.commands(), wholeFlow);
    // The extra parentheses here and around the JSON below are needed: the preprocessor does not
    // treat braces as grouping and would split the macro arguments at their commas.
    EXPECT_EQ(readEndpoint_, (NativeProbeEndpoint{20001, endpointPassword}));

    const std::string attempt = attempts_.at(0)->identifier();
    // The link is sent as base64 of its JSON text, so the comparison also fixes member order and
    // spacing of that text. The same attempt identifier has to return in protected-end at the
    // bottom.
    EXPECT_EQ(helper.payload("protected-begin"),
              (json{{"attempt", attempt},
                    {"physical", encodeBase64(R"({"interfaceIndex":2,"interfaceName":"eth0"})")},
                    {"intent", "explicitImport"}}));
    EXPECT_EQ(helper.payload("control bootstrap"), (json{{"op", "bootstrap"}}));
    EXPECT_EQ(helper.payload("control importChallenge"),
              (json{{"op", "importChallenge"}, {"subscriptionToken", token}, {"installationID", installationID}}));
    EXPECT_EQ(
        helper.payload("control importCommit"),
        (json{{"op", "importCommit"},
              {"subscriptionToken", token},
              {"installationID", installationID},
              {"actionNonce", nonce},
              {"deviceInfo",
               {{"platform", "macOS"}, {"osVersion", "6.1.0"}, {"deviceModel", "Mac"}, {"appVersion", "2.5.0"}}}}));
    EXPECT_EQ(helper.payload("start"), (json{{"envelope", encodeBase64("envelope-bytes")},
                                             {"subscriptionToken", token},
                                             {"installationID", installationID}}));
    EXPECT_EQ(helper.payload("protected-end"), (json{{"attempt", attempt}}));
    // The path monitor must not outlive the import. A finished flow leaves its script cancelled,
    // which is why tests that run several flows hand out a new script for each.
    EXPECT_TRUE(script_->cancelled());
}

// Replaces one reply per row and checks both the error and the last step reached. A bad reply must
// stop the flow at that step, with a single protected-end after it.
TEST_F(NativeDesktopProtectedImportTest, RepliesOfTheRuntimeStepsAndWhereTheyStopTheFlow) {
    struct Row {
        const char* name;
        std::string step;
        std::string reply;
        std::string expected;
        std::string last; // the last command before protected-end
    };
    const std::string envelope4096(4096, 'e');
    // In the challenge, a wrong set of members, a non-string importAction or expiresAt 0 gives
    // "expired", while broken JSON, a duplicate key or a fractional expiresAt gives "format"; 2.0
    // counts as a whole number. In the commit, validUntil must lie 1 to 60 seconds after
    // observedAt: 10 and 70 pass, 10 and 71 do not, nor do 10 and 10. imported has to be the
    // boolean true, not 1.
    const Row rows[] = {
        {"an empty envelope", "control bootstrap", "", "format", "control bootstrap"},
        {"an envelope of 4096 bytes", "control bootstrap", envelope4096, "ok", "openBootstrap"},
        // Over the control limit the helper client refuses the reply before the envelope is looked at.
        {"an envelope of 4097 bytes", "control bootstrap", envelope4096 + "e", "unavailable", "control bootstrap"},
        {"expiresAt 0", "control importChallenge", R"({"importAction":"NONCE","expiresAt":0})", "expired",
         "control importChallenge"},
        {"a third member", "control importChallenge", R"({"importAction":"NONCE","expiresAt":5,"x":1})", "expired",
         "control importChallenge"},
        {"importAction a number", "control importChallenge", R"({"importAction":7,"expiresAt":5})", "expired",
         "control importChallenge"},
        {"no expiresAt", "control importChallenge", R"({"importAction":"NONCE","other":5})", "expired",
         "control importChallenge"},
        {"expiresAt 1.5", "control importChallenge", R"({"importAction":"NONCE","expiresAt":1.5})", "format",
         "control importChallenge"},
        {"expiresAt 2.0", "control importChallenge", R"({"importAction":"NONCE","expiresAt":2.0})", "ok",
         "openBootstrap"},
        {"a challenge that is no object", "control importChallenge", R"(["n",5])", "format", "control importChallenge"},
        {"a duplicate key", "control importChallenge", R"({"importAction":"NONCE","importAction":"m","expiresAt":5})",
         "format", "control importChallenge"},
        {"imported false", "control importCommit", R"({"imported":false,"observedAt":10,"validUntil":20})", "format",
         "control importCommit"},
        {"imported 1", "control importCommit", R"({"imported":1,"observedAt":10,"validUntil":20})", "format",
         "control importCommit"},
        {"observedAt equal to validUntil", "control importCommit",
         R"({"imported":true,"observedAt":10,"validUntil":10})", "format", "control importCommit"},
        {"observedAt 0", "control importCommit", R"({"imported":true,"observedAt":0,"validUntil":10})", "format",
         "control importCommit"},
        {"61 s apart", "control importCommit", R"({"imported":true,"observedAt":10,"validUntil":71})", "format",
         "control importCommit"},
        {"60 s apart", "control importCommit", R"({"imported":true,"observedAt":10,"validUntil":70})", "ok",
         "openBootstrap"},
        {"an endpoint port as a string", "openBootstrap", R"({"port":"20001","password":"PASSWORD"})", "format",
         "openBootstrap"},
        {"an endpoint port of 1024", "openBootstrap", R"({"port":1024,"password":"PASSWORD"})", "format",
         "openBootstrap"},
        {"a fourth member", "control importCommit", R"({"imported":true,"observedAt":10,"validUntil":20,"extra":true})",
         "format", "control importCommit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script_ = std::make_shared<test::PathScript>();
        script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
        // The helper is rebuilt on the same socket path in every row, the previous one being
        // destroyed at the end of its iteration. It is declared before the importer so that it
        // outlives it.
        ProtectedHelper helper(socket());
        helper.set(row.step, control(withNonce(row.reply)));
        const auto importer = makeImporter();
        EXPECT_EQ(outcome(*importer), row.expected);
        auto commands = helper.commands();
        // Guards the index below, which looks one place before the last command.
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands.back(), "protected-end");
        EXPECT_EQ(helper.count("protected-end"), 1u);
        EXPECT_EQ(commands[commands.size() - 2], row.last);
    }
}

// The limit is exclusive: 54 seconds pass, 55 already fail. On failure the commit is not sent at
// all, yet the session is still ended.
TEST_F(NativeDesktopProtectedImportTest, TheCommitMustGoOutWithin55SecondsOfTheChallenge) {
    for (const auto delay : {std::chrono::seconds(54), std::chrono::seconds(55), std::chrono::seconds(56)}) {
        SCOPED_TRACE(delay.count());
        script_ = std::make_shared<test::PathScript>();
        script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
        ProtectedHelper helper(socket());
        // Time passes while the importer still waits for the challenge reply. The delay is noticed
        // only if the 55 seconds are counted from before that reply arrives, so a slow answer uses
        // up the allowance too.
        helper.before = [&](const std::string& command) {
            if (command == "control importChallenge") {
                clock_.advance(delay);
            }
        };
        const auto importer = makeImporter();
        EXPECT_EQ(outcome(*importer), delay < 55s ? "ok" : "expired");
        EXPECT_EQ(helper.count("control importCommit"), delay < 55s ? 1u : 0u);
        EXPECT_EQ(helper.count("protected-end"), 1u);
    }
}

// Link and identifier are checked before anything else happens: no command goes out, not even
// status, and no attempt is created. The host alone is not enough, since the same token link on
// port 8443 is refused.
TEST_F(NativeDesktopProtectedImportTest, RefusedBeforeAnyCommand) {
    ProtectedHelper helper(socket());
    const auto importer = makeImporter();
    const struct {
        const char* name;
        std::string url;
        std::string installation;
    } rows[] = {
        {"a plain subscription link", "https://example.com/sub/abc", std::string(installationID)},
        {"a token link of another port", "https://sub.quenvar.net:8443/" + std::string(token),
         std::string(installationID)},
        {"an upper-case installation identifier", link().text(), "0123456789ABCDEF0123456789ABCDEF"},
        {"a short installation identifier", link().text(), "0123456789abcdef"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            importer->importSubscription(*Url::parse(row.url), row.installation, true, gate_);
            ADD_FAILURE() << "imported";
        } catch (const NativeRoutingError& error) {
            EXPECT_EQ(error.code(), NativeRoutingError::Code::unavailable);
        }
    }
    EXPECT_TRUE(helper.commands().empty());
    EXPECT_TRUE(attempts_.empty());
}

TEST_F(NativeDesktopProtectedImportTest, ARunningVPNRefusesTheImportBeforeAnyCapture) {
    ProtectedHelper helper(socket());
    // The third argument marks the VPN as running. The status is asked before the path monitor
    // starts, so this refusal leaves nothing to cancel and no session to end.
    helper.set("status", helperAnswer(true, "", true));
    const auto importer = makeImporter();
    EXPECT_EQ(outcome(*importer), "unavailable");
    EXPECT_EQ(helper.commands(), std::vector<std::string>{"status"});
    EXPECT_FALSE(script_->started());
}

TEST_F(NativeDesktopProtectedImportTest, ASecondImportWhileOneRunsIsRefusedAndAFollowingOneRuns) {
    ProtectedHelper helper(socket());
    std::promise<void> reading;
    std::promise<void> proceed;
    auto proceeding = proceed.get_future().share();
    // The first import is held inside its read by these two promises. reading can be set only
    // once, so the second import must be refused before it reaches the reader; a second set_value
    // would throw.
    read_ = [&](const Url&, const std::string&, const NativeProbeEndpoint&, std::stop_token) {
        reading.set_value();
        proceeding.wait();
        return renderProtectedImportResponse(account(0, 0, 0), "[]");
    };
    const auto importer = makeImporter();
    auto first = std::async(std::launch::async, [&] { return outcome(*importer); });
    ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
    // At this point the first import has sent seven of the eight commands, all but protected-end.
    // The refused one must leave that number as it is.
    const std::size_t sent = helper.commands().size();
    EXPECT_EQ(outcome(*importer), "unavailable");
    EXPECT_EQ(helper.commands().size(), sent);
    // Has to come before first.get(), which would otherwise wait for a read that is itself waiting
    // for this promise.
    proceed.set_value();
    EXPECT_EQ(first.get(), "ok");

    // Safe to assign now because first.get() has returned and no import is running. The same
    // importer is used again, which shows that the busy state was cleared.
    read_ = [](const Url&, const std::string&, const NativeProbeEndpoint&, std::stop_token) {
        return renderProtectedImportResponse(account(0, 0, 0), "[]");
    };
    script_ = std::make_shared<test::PathScript>();
    script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
    EXPECT_EQ(outcome(*importer), "ok");
    EXPECT_EQ(helper.count("protected-end"), 2u);
}

TEST_F(NativeDesktopProtectedImportTest, AnAttemptThatDidNotEndIsQuarantinedUntilItsEndIsAccepted) {
    ProtectedHelper helper(socket());
    // The helper's text does not reach the caller; the import reports "unavailable" even though
    // the read itself succeeded.
    helper.set("protected-end", helperAnswer(false, "Сессия не найдена."));
    const auto importer = makeImporter();
    // The read succeeded, but the session could not be ended.
    EXPECT_EQ(outcome(*importer), "unavailable");
    EXPECT_EQ(helper.count("protected-end"), 1u);

    // The next import retries the end first; still refused, it sends nothing else and leaves the importer free.
    EXPECT_EQ(outcome(*importer), "unavailable");
    EXPECT_EQ(helper.count("protected-end"), 2u);
    EXPECT_EQ(helper.count("status"), 1u);
    EXPECT_EQ(attempts_.size(), 1u);

    // From here the end is accepted. The count goes from 2 to 4: one for the attempt left over
    // from the first import and one for the new flow. The earlier refused retry made no attempt,
    // so the total of attempts is 2.
    helper.set("protected-end", helperAnswer(true));
    script_ = std::make_shared<test::PathScript>();
    script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
    EXPECT_EQ(outcome(*importer), "ok");
    // The quarantined attempt's end, then a whole new flow.
    EXPECT_EQ(helper.count("protected-end"), 4u);
    EXPECT_EQ(helper.count("status"), 2u);
    EXPECT_EQ(attempts_.size(), 2u);
    const auto ends = helper.commands();
    // Compares only the last eight commands, since the list also holds the first flow and the
    // retried ends. The cast gives the iterator arithmetic a signed offset.
    EXPECT_EQ(std::vector<std::string>(ends.end() - static_cast<long>(wholeFlow.size()), ends.end()), wholeFlow);
}

// The three account errors are translated to ClientFailure; the others keep their routing code.
// Note that accountExpired and expired are different cases: only the first is about the account
// and is translated.
TEST_F(NativeDesktopProtectedImportTest, RoutingAccessErrorsBecomeClientFailuresAndTheRestPassUnchanged) {
    using Code = NativeRoutingError::Code;
    struct Row {
        Code code;
        std::string expected;
    };
    const Row rows[] = {
        {Code::accountExpired, "client failure " + std::to_string(static_cast<int>(ClientFailureCode::expired))},
        {Code::accountLimited, "client failure " + std::to_string(static_cast<int>(ClientFailureCode::trafficLimit))},
        {Code::deviceRevoked, "client failure " + std::to_string(static_cast<int>(ClientFailureCode::deviceRevoked))},
        {Code::rateLimited, "rateLimited"},
        {Code::expired, "expired"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        script_ = std::make_shared<test::PathScript>();
        script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
        ProtectedHelper helper(socket());
        // The return type must be spelled out. The body only throws, so it would be deduced as
        // void and not fit the reader's signature.
        read_ = [&](const Url&, const std::string&, const NativeProbeEndpoint&, std::stop_token) -> HTTPSResponse {
            throw NativeRoutingError(row.code);
        };
        const auto importer = makeImporter();
        EXPECT_EQ(outcome(*importer), row.expected);
        EXPECT_EQ(helper.commands(), wholeFlow);
    }
}

TEST_F(NativeDesktopProtectedImportTest, ProtectedEndGoesOutOnceOnEveryPathAfterBegunAndNeverBefore) {
    struct Row {
        const char* name;
        std::function<void(ProtectedHelper&)> arrange;
        std::string expected;
        std::size_t ends;
    };
    // The dividing line is sending protected-begin, not its success: a refused begin, or one
    // answered as running, still gets one end. Without a usable link the flow stops before begin
    // and sends neither.
    const Row rows[] = {
        {"the capture finds no usable link",
         [this](ProtectedHelper&) {
             script_->onStart = satisfiedPath({test::link("wg0", 5, Type::other)}, {Type::other});
         },
         "unavailable", 0},
        {"protected-begin refused",
         [](ProtectedHelper& h) { h.set("protected-begin", helperAnswer(false, "Занято.")); }, "Занято.", 1},
        {"protected-begin running", [](ProtectedHelper& h) { h.set("protected-begin", helperAnswer(true, "", true)); },
         "unavailable", 1},
        {"the link changes during the bootstrap",
         [this](ProtectedHelper& h) {
             // The interface keeps its name but its index goes from 2 to 12, which already counts
             // as another link and cancels the attempt. It is delivered before the bootstrap reply
             // is sent, so the change falls inside a step.
             h.before = [this](const std::string& command) {
                 if (command == "control bootstrap") {
                     script_->deliver(
                         satisfiedPath({test::link("eth0", 12, Type::wiredEthernet)}, {Type::wiredEthernet}));
                     script_->drain();
                 }
             };
         },
         "cancelled", 1},
        {"a start reply over 16 bytes", [](ProtectedHelper& h) { h.set("start", control(std::string(17, 's'))); },
         "unavailable", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script_ = std::make_shared<test::PathScript>();
        script_->onStart = satisfiedPath({test::link("eth0", 2, Type::wiredEthernet)}, {Type::wiredEthernet});
        ProtectedHelper helper(socket());
        row.arrange(helper);
        const auto importer = makeImporter();
        EXPECT_EQ(outcome(*importer), row.expected);
        EXPECT_EQ(helper.count("protected-end"), row.ends);
        if (row.ends == 0) {
            EXPECT_EQ(helper.count("protected-begin"), 0u);
        } else {
            EXPECT_EQ(helper.commands().back(), "protected-end");
        }
    }
}

TEST_F(NativeDesktopProtectedImportTest, ACancelDuringTheReadStopsItAndEndsTheSessionOnce) {
    ProtectedHelper helper(socket());
    std::promise<void> reading;
    std::atomic<bool> stopped{false};
    read_ = [&](const Url&, const std::string&, const NativeProbeEndpoint&, std::stop_token stop) -> HTTPSResponse {
        reading.set_value();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait can end only through the stop token. Reaching
        // the next line proves that the caller's stop was passed on to the reader.
        wake.wait(lock, stop, [] { return false; });
        stopped = true;
        throw NativeRoutingError(NativeRoutingError::Code::cancelled);
    };
    const auto importer = makeImporter();
    std::stop_source caller;
    auto running = std::async(std::launch::async, [&] { return outcome(*importer, caller.get_token()); });
    ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
    // The session stays open while the read runs; its end may follow only after the read has
    // returned.
    EXPECT_EQ(helper.count("protected-end"), 0u);
    caller.request_stop();
    EXPECT_EQ(running.get(), "cancelled");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(helper.commands(), wholeFlow);
}

TEST(ProtectedImportRenderingTest, TheResponseHasExactlyItsThreeHeaders) {
    struct Row {
        NativeAccountState account;
        std::string userInfo;
    };
    // Used bytes are reported as download and upload stays 0. The large row guards the number
    // formatting: the total is the greatest 64-bit signed value, which a detour through double
    // would round to ...808, and expire, held as a double, must be printed without exponent or
    // fraction.
    const Row rows[] = {
        {account(0, 0, 0), "upload=0; download=0; total=0; expire=0"},
        {account(1234567890123, 9223372036854775807, 253402300799),
         "upload=0; download=1234567890123; total=9223372036854775807; expire=253402300799"},
    };
    for (const Row& row : rows) {
        const HTTPSResponse response = renderProtectedImportResponse(row.account, "[1]");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "[1]");
        const std::vector<HTTPSHeaders::Field> expected = {
            {"Content-Type", "application/json"},
            {"profile-title", "Quenvar VPN"},
            {"subscription-userinfo", row.userInfo},
        };
        // Comparing the whole field list fixes the order and spelling of the headers and rules out
        // a further one.
        EXPECT_EQ(response.headers.fields(), expected);
    }
}

TEST(ProtectedImportRenderingTest, TheBodyIsTheConfigurationsInOrderWithSortedKeysAndNoWhiteSpace) {
    // Keys are sorted at each level, while arrays and the configurations themselves keep their
    // order. "é" and "/" are written as they are, not escaped. An object with a duplicate key and
    // a top-level value that is no object are both refused.
    EXPECT_EQ(protectedImportBody({R"({ "b": 1, "a": {"z": [1, 2], "y": "é/"} })", R"({"tag":"second"})"}),
              R"([{"a":{"y":"é/","z":[1,2]},"b":1},{"tag":"second"}])");
    EXPECT_EQ(protectedImportBody({}), "[]");
    EXPECT_THROW(protectedImportBody({R"({"a":1,"a":2})"}), NativeRoutingError);
    EXPECT_THROW(protectedImportBody({"[1]"}), NativeRoutingError);
}

} // namespace
} // namespace quenvar

namespace quenvar {
namespace {

// A session of two places opened at uptime 100 s, server time 1,000,000, its catalog valid until 1,000,200.
NativeAPISession importSession(std::vector<NativeRoute::Role> roles, std::size_t places = 2) {
    NativeAPISession session;
    session.lease.started = 100;
    session.lease.serverAtStart = 1'000'000;
    session.catalog.validUntil = 1'000'200;
    for (std::size_t index = 0; index < places; ++index) {
        session.catalog.places.push_back({"place-" + std::to_string(index), "Place", "NL"});
    }
    int number = 0;
    // The number in remarks counts routes of every role, so it names a route's position in the
    // catalog. All routes belong to place-0, whatever the number of places.
    for (const NativeRoute::Role role : roles) {
        nlohmann::json configuration = fixtures::realityXHTTPLocation();
        configuration["remarks"] = "route " + std::to_string(number++);
        session.catalog.routes.push_back({"route", "place-0", role, configuration.dump(), std::string(64, 'a'), {}});
    }
    return session;
}

std::vector<std::string> remarks(const std::string& body) {
    std::vector<std::string> result;
    for (const auto& entry : nlohmann::json::parse(body)) {
        result.push_back(entry.at("remarks").get<std::string>());
    }
    return result;
}

TEST(ProtectedImportSubscriptionTest, TheOrdinaryRoutesInRouteOrderMakeTheBody) {
    using Role = NativeRoute::Role;
    // Roles at positions 0 to 3 are restricted, ordinary, restricted, ordinary, so routes 1 and 3
    // remain, one for each of the two places. Uptime 150 is 50 seconds into the session, well
    // within the catalog's 200.
    const HTTPSResponse response = protectedImportSubscription(
        importSession({Role::restricted, Role::ordinary, Role::restricted, Role::ordinary}), account(3, 4, 5), 150);
    EXPECT_EQ(remarks(response.body), (std::vector<std::string>{"route 1", "route 3"}));
    // dump() writes sorted keys without white space, so a body equal to its own re-serialisation
    // is already in that form.
    EXPECT_EQ(response.body, nlohmann::json::parse(response.body).dump());
    EXPECT_EQ(response.headers.first("subscription-userinfo"), "upload=0; download=3; total=4; expire=5");
    EXPECT_EQ(ServerProfile::parseSubscription(response.body).size(), 2u);
}

TEST(ProtectedImportSubscriptionTest, RefusedSubscriptions) {
    using Role = NativeRoute::Role;
    NativeAPISession plain = importSession({Role::ordinary, Role::ordinary});
    NativeAPISession notJSON = plain;
    notJSON.catalog.routes[1].configuration = "[1]";
    NativeAPISession noVLESS = plain;
    for (NativeRoute& route : noVLESS.catalog.routes) {
        route.configuration = R"({"outbounds":[{"protocol":"freedom"}]})";
    }
    NativeAccountState limited = account(0, 0, 0);
    limited.status = "limited";
    struct Row {
        const char* name;
        NativeAPISession session;
        NativeAccountState account;
        double uptime;
        std::string expected;
    };
    // The number of ordinary routes must match the number of places, and none of either is refused
    // as well. The limited account is paired with an empty catalog to show that the account is
    // judged first; otherwise that row would give "expired". Ordered comparisons with NaN are
    // false, so the time check has to accept only what is proven in range rather than reject what
    // is proven late.
    const Row rows[] = {
        {"two places, one ordinary route", importSession({Role::ordinary, Role::restricted}), account(0, 0, 0), 150,
         "expired"},
        {"no places and no routes", importSession({}, 0), account(0, 0, 0), 150, "expired"},
        {"one place, two ordinary routes", importSession({Role::ordinary, Role::ordinary}, 1), account(0, 0, 0), 150,
         "expired"},
        {"a limited account, whatever the routes", importSession({}, 0), limited, 150, "client failure"},
        // 1,000,000 + 175 + 25 is not before 1,000,200; 174.5 s is.
        {"25 s of the catalog left", plain, account(0, 0, 0), 275, "expired"},
        {"25.5 s of the catalog left", plain, account(0, 0, 0), 274.5, "ok"},
        {"an uptime before the session", plain, account(0, 0, 0), 99, "expired"},
        {"an uptime that is no number", plain, account(0, 0, 0), std::nan(""), "expired"},
        {"a configuration that is no object", notJSON, account(0, 0, 0), 150, "format"},
        {"configurations without VLESS", noVLESS, account(0, 0, 0), 150, "no configuration"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string outcome = "ok";
        try {
            protectedImportSubscription(row.session, row.account, row.uptime);
        } catch (const NativeRoutingError& error) {
            outcome = std::string(rawValue(error.code()));
        } catch (const ClientFailure& failure) {
            outcome = failure.code() == ClientFailureCode::trafficLimit ? "client failure" : "other failure";
        } catch (const ClientError& error) {
            // ClientError is recognised by its text here. Any other message is put into the
            // outcome as it is, so a failing row shows what was thrown.
            outcome = std::string(error.what()) == "Подписка не содержит VLESS + XHTTP + REALITY JSON-конфигураций."
                          ? "no configuration"
                          : error.what();
        }
        EXPECT_EQ(outcome, row.expected);
    }
}

} // namespace
} // namespace quenvar
