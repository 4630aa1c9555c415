/*
 * Drives the helper's protected commands against a fake helper on a socket in a temporary
 * directory. A test scripts an answer, calls a wrapper through a fresh client and reduces the
 * result to a word with outcome, so that a table row can name the expected success or kind of
 * error. The requests recorded by the fake helper then show what was sent, or that nothing was.
 * Checks made before sending must leave the request count at 0; checks on the reply come after one
 * request has gone out, whatever the verdict.
 */
#include "QuenvarVPN/protected/HelperProtectedCommands.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using test::FakeHelper;
using test::FakeHelperConnection;
using test::helperAnswer;
using test::TempDirectory;
using Code = NativeRoutingError::Code;

// An upper-case UUID that the wrappers must copy unchanged into the attempt member of their
// payloads.
constexpr std::string_view attempt = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// The answer is an accepting one, so a wrapper that still refuses it can only object to the
// control text or the running flag.
HelperResponse withControl(std::optional<std::string> control, bool running = false) {
    HelperResponse response = helperAnswer(true, {}, running);
    response.controlBase64 = std::move(control);
    return response;
}

// dump writes compact JSON with sorted keys. Rows that need another spelling, such as 10890.0 or
// trailing spaces, write their JSON by hand.
std::string controlJSON(const nlohmann::json& document) {
    return encodeBase64(document.dump());
}

// Has exactly the required length of 72; rows make bad passwords from it by changing, adding or
// dropping a single character.
std::string password(char fill = 'A') {
    return std::string(helperProtectedHealthPasswordLength, fill);
}

std::string startConfiguration() {
    return makeRuntimeConfiguration(fixtures::realityXHTTPLocation().dump(),
                                    {ConnectionBackend::singBoxTUN, AppRoutingMode::all, {}}, {});
}

// The outcome of one wrapper call, as a row names it: "ok", a routing error case, or the other error's kind.
std::string outcome(const std::function<void()>& call) {
    // Handlers are tried from the top, so std::exception must stay last. Placed higher, it would
    // swallow the specific kinds that the rows compare.
    try {
        call();
        return "ok";
    } catch (const NativeRoutingError& error) {
        return std::string(rawValue(error.code()));
    } catch (const NativeDesktopRuntimeFailure&) {
        return "runtime-failure";
    } catch (const SystemError&) {
        return "configuration-refused";
    } catch (const ClientError& error) {
        return std::string("client: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

class HelperProtectedCommandsTest : public ::testing::Test {
protected:
    void answer(HelperResponse response) {
        // emplace destroys the previous fake helper before the new one takes the same socket path.
        // The new one starts with no requests, so sent() counts only what came after the latest
        // answer.
        helper_.emplace(directory_.path("helper.sock"), FakeHelper::answering(std::move(response)));
    }
    HelperSocketClient client() const { return HelperSocketClient(directory_.path("helper.sock")); }
    std::size_t sent() const { return helper_ ? helper_->requests().size() : 0; }
    nlohmann::json lastPayload() const {
        const auto requests = helper_->requests();
        // Usable only after a request with a payload has arrived, which is why the tests assert
        // sent() before calling it.
        return nlohmann::json::parse(*decodeBase64(*requests.back().configBase64()));
    }

    // Declared before the helper so that it is destroyed after it: the directory with the socket
    // outlives the helper that listens there.
    TempDirectory directory_;
    std::optional<FakeHelper> helper_;
};

// The limits count decoded bytes: 4096 for control, 16 for start and 128 for openBootstrap. The
// control text must also be spelled just as the encoder would spell it, and the reply must not
// report a running helper; any of these faults ends as unavailable.
TEST_F(HelperProtectedCommandsTest, OperationRepliesPassOnlyInCanonicalFormWithinTheCommandsLimit) {
    using Command = NativeDesktopRuntimeCommand;
    const std::string full(4096, 'x');
    // This is YWI=. The row with YWJ= differs only in bits that the padding leaves unused, so a
    // lenient decoder would still return ab. In the same way the bytes fb ff encode as +/8=, which
    // the URL-safe row spells -_8=.
    const std::string canonical = encodeBase64("ab");
    struct Row {
        const char* name;
        Command command;
        std::string payload;
        std::optional<std::string> control;
        bool running;
        std::string expected;
    };
    // Payloads are checked before sending, so each command needs a well-formed one here, or its
    // reply would never be reached.
    const std::string bootstrap = R"({"op":"bootstrap"})";
    const std::string start = nlohmann::json{{"envelope", encodeBase64("e")},
                                             {"subscriptionToken", "token-123"},
                                             {"installationID", "0123456789abcdef0123456789abcdef"}}
                                  .dump();
    const Row rows[] = {
        {"control reply of 4096 bytes", Command::control, bootstrap, encodeBase64(full), false, "ok"},
        {"control reply of 4097 bytes", Command::control, bootstrap, encodeBase64(full + "x"), false, "unavailable"},
        {"start reply of 16 bytes", Command::start, start, encodeBase64(std::string(16, 's')), false, "ok"},
        {"start reply of 17 bytes", Command::start, start, encodeBase64(std::string(17, 's')), false, "unavailable"},
        {"openBootstrap reply of 128 bytes", Command::openBootstrap, "", encodeBase64(std::string(128, 'o')), false,
         "ok"},
        {"openBootstrap reply of 129 bytes", Command::openBootstrap, "", encodeBase64(std::string(129, 'o')), false,
         "unavailable"},
        {"missing padding", Command::control, bootstrap, canonical.substr(0, canonical.size() - 1), false,
         "unavailable"},
        {"a line break", Command::control, bootstrap, encodeBase64(full).insert(76, "\n"), false, "unavailable"},
        {"stray low bits", Command::control, bootstrap, "YWJ=", false, "unavailable"},
        {"the digits + and /", Command::control, bootstrap, encodeBase64("\xfb\xff"), false, "ok"},
        {"URL-safe spelling", Command::control, bootstrap, "-_8=", false, "unavailable"},
        {"no control", Command::control, bootstrap, std::nullopt, false, "unavailable"},
        {"running", Command::control, bootstrap, canonical, true, "unavailable"},
        {"an empty reply", Command::openBootstrap, "", "", false, "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer(withControl(row.control, row.running));
        const std::string& payload = row.payload;
        const std::string& expected = row.expected;
        std::string reply;
        EXPECT_EQ(outcome([&] { reply = helperProtectedOperation(client(), attempt, row.command, payload); }),
                  expected);
        // One request is expected in the refused rows too, because the reply can be judged only
        // after the command went out.
        ASSERT_EQ(sent(), 1u);
        const nlohmann::json sentPayload = lastPayload();
        EXPECT_EQ(sentPayload, (nlohmann::json{{"attempt", attempt},
                                               {"operation", std::string(rawValue(row.command))},
                                               {"payload", encodeBase64(payload)}}));
        if (expected == "ok") {
            // Encoding the returned bytes again must restore the control text, which shows that
            // the reply came through whole, the empty one included.
            EXPECT_EQ(encodeBase64(reply), *row.control);
        }
    }
}

// The helper stands ready with a reply that would be accepted, so the refusals are the wrapper's
// own. A command that is no protected operation ends as unavailable; a wrong payload for one that
// is ends as a runtime failure.
TEST_F(HelperProtectedCommandsTest, OperationsRefusedBeforeSending) {
    struct Row {
        const char* name;
        NativeDesktopRuntimeCommand command;
        std::string payload;
        std::string expected;
    };
    const Row rows[] = {
        {"capture is not a protected operation", NativeDesktopRuntimeCommand::capture, "", "unavailable"},
        {"runCore is not a protected operation", NativeDesktopRuntimeCommand::runCore, "{}", "unavailable"},
        {"witness is not a protected operation", NativeDesktopRuntimeCommand::witness, "", "unavailable"},
        {"a control payload of another op", NativeDesktopRuntimeCommand::control, R"({"op":"other"})",
         "runtime-failure"},
        {"a payload for openBootstrap", NativeDesktopRuntimeCommand::openBootstrap, "x", "runtime-failure"},
    };
    answer(withControl(encodeBase64("ab")));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome([&] { helperProtectedOperation(client(), attempt, row.command, row.payload); }),
                  row.expected);
    }
    EXPECT_EQ(sent(), 0u);
}

// Every fault in a configure reply is the format error, including a missing control or a running
// helper, which for the other operations are unavailable.
TEST_F(HelperProtectedCommandsTest, ConfigureRepliesNeedExactlyPort10890AndAnUpperCasePassword) {
    struct Row {
        const char* name;
        std::optional<std::string> control;
        bool running;
        std::string expected;
    };
    const std::string good = controlJSON({{"port", 10890}, {"password", password()}});
    // 100 bytes: two padding characters.
    const std::string unpadded = encodeBase64(R"({"port":10890,"password":")" + password() + "\"}");
    // The JSON with a valid password is 100 bytes, so 200 more spaces make 300, over the limit of
    // 256. Spaces after a document are legal JSON, which leaves the size as the only reason to
    // refuse that row. A port written as 10890.0 passes because it equals the whole number;
    // 10890.5 does not.
    const Row rows[] = {
        {"the one good form", good, false, "ok"},
        {"digits and dashes", controlJSON({{"port", 10890}, {"password", std::string(36, '7') + std::string(36, '-')}}),
         false, "ok"},
        {"running", good, true, "format"},
        {"no control", std::nullopt, false, "format"},
        {"missing padding", unpadded.substr(0, unpadded.size() - 2), false, "format"},
        {"a line break", std::string(good).insert(4, "\r\n"), false, "format"},
        {"over 256 decoded bytes",
         encodeBase64(R"({"port":10890,"password":")" + password() + "\"}" + std::string(200, ' ')), false, "format"},
        {"port as a string", controlJSON({{"port", "10890"}, {"password", password()}}), false, "format"},
        {"port as a boolean", controlJSON({{"port", true}, {"password", password()}}), false, "format"},
        {"another port", controlJSON({{"port", 10891}, {"password", password()}}), false, "format"},
        {"port 10890.0", encodeBase64(R"({"port":10890.0,"password":")" + password() + "\"}"), false, "ok"},
        {"port 10890.5", encodeBase64(R"({"port":10890.5,"password":")" + password() + "\"}"), false, "format"},
        {"a lower-case password", controlJSON({{"port", 10890}, {"password", password().replace(5, 1, "a")}}), false,
         "format"},
        {"a password of 71", controlJSON({{"port", 10890}, {"password", password().substr(1)}}), false, "format"},
        {"a password of 73", controlJSON({{"port", 10890}, {"password", password() + "A"}}), false, "format"},
        {"a password as a number", controlJSON({{"port", 10890}, {"password", 7}}), false, "format"},
        {"a third member", controlJSON({{"port", 10890}, {"password", password()}, {"x", 1}}), false, "format"},
        {"no password", controlJSON({{"port", 10890}}), false, "format"},
        {"an array", controlJSON(nlohmann::json::array({10890, password()})), false, "format"},
    };
    // Has to pass the size check and the allow-list itself, or no row would get as far as its
    // reply.
    const std::string configuration = startConfiguration();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer(withControl(row.control, row.running));
        HelperProtectedEndpoint endpoint;
        EXPECT_EQ(outcome([&] { endpoint = helperProtectedConfigure(client(), attempt, configuration); }),
                  row.expected);
        ASSERT_EQ(sent(), 1u);
        // The configuration is expected as the very bytes that were passed in, so parsing and
        // rewriting it on the way would show here as soon as a byte changed.
        EXPECT_EQ(lastPayload(),
                  (nlohmann::json{{"attempt", attempt}, {"configuration", encodeBase64(configuration)}}));
        if (row.expected == "ok") {
            EXPECT_EQ(endpoint.port, 10890);
            EXPECT_EQ(endpoint.password.size(), 72u);
        }
    }
}

// The kind of error reveals the order: size ends as unavailable, content as configuration-refused.
// The oversized text is only spaces and would fail the allow-list too, so its unavailable proves
// that the size was looked at first.
TEST_F(HelperProtectedCommandsTest, ConfigureChecksTheSizeFirstThenTheAllowList) {
    answer(withControl(controlJSON({{"port", 10890}, {"password", password()}})));
    // At the limit the configuration reaches the allow-list (and fails there: it is no document); one byte more is
    // refused before anything else.
    EXPECT_EQ(outcome([&] {
                  helperProtectedConfigure(client(), attempt, std::string(helperProtectedConfigurationLimit, ' '));
              }),
              "configuration-refused");
    EXPECT_EQ(outcome([&] {
                  helperProtectedConfigure(client(), attempt, std::string(helperProtectedConfigurationLimit + 1, ' '));
              }),
              "unavailable");
    EXPECT_EQ(outcome([&] { helperProtectedConfigure(client(), attempt, R"({"outbounds":[]})"); }),
              "configuration-refused");
    EXPECT_EQ(sent(), 0u);

    // A valid document padded with spaces to exactly the limit goes out.
    std::string padded = startConfiguration();
    // The subtraction is unsigned, so the fixture's configuration has to be no longer than the
    // limit. Trailing spaces leave the JSON value as it was, which keeps the content valid while
    // the size sits right at the limit.
    padded.append(helperProtectedConfigurationLimit - padded.size(), ' ');
    EXPECT_EQ(outcome([&] { helperProtectedConfigure(client(), attempt, padded); }), "ok");
    EXPECT_EQ(sent(), 1u);
}

// The running flag of the reply must fit the command: begin and end expect a stopped helper,
// confirm a running one. The four rows run in both states, so eight replies are judged and half of
// them are refused as unavailable.
TEST_F(HelperProtectedCommandsTest, BeginEndAndConfirmCheckRunning) {
    const NativeDesktopPhysicalIdentity physical("eth0", 2);
    struct Row {
        const char* name;
        std::function<void(const HelperSocketClient&)> call;
        std::string command;
        nlohmann::json payload;
        std::string whenStopped;
        std::string whenRunning;
    };
    const Row rows[] = {
        {"begin for an import",
         [&](const HelperSocketClient& c) {
             helperProtectedBegin(c, attempt, physical, NativeDesktopProtectedSession::Intent::explicitImport);
         },
         "protected-begin",
         {{"attempt", attempt},
          {"physical", encodeBase64(R"({"interfaceIndex":2,"interfaceName":"eth0"})")},
          {"intent", "explicitImport"}},
         "ok",
         "unavailable"},
        {"begin for a connect",
         [&](const HelperSocketClient& c) {
             helperProtectedBegin(c, attempt, physical, NativeDesktopProtectedSession::Intent::paidConnect);
         },
         "protected-begin",
         {{"attempt", attempt},
          {"physical", encodeBase64(R"({"interfaceIndex":2,"interfaceName":"eth0"})")},
          {"intent", "paidConnect"}},
         "ok",
         "unavailable"},
        {"end",
         [](const HelperSocketClient& c) { helperProtectedEnd(c, attempt); },
         "protected-end",
         {{"attempt", attempt}},
         "ok",
         "unavailable"},
        {"confirm",
         [](const HelperSocketClient& c) { helperProtectedConfirm(c, attempt); },
         "protected-confirm",
         {{"attempt", attempt}},
         "unavailable",
         "ok"},
    };
    for (const Row& row : rows) {
        for (const bool running : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (running ? ", running" : ", stopped"));
            answer(helperAnswer(true, {}, running));
            EXPECT_EQ(outcome([&] { row.call(client()); }), running ? row.whenRunning : row.whenStopped);
            ASSERT_EQ(sent(), 1u);
            // Command and payload are the same in both states, because the flag is known only from
            // the reply.
            EXPECT_EQ(helper_->requests().back().command(), row.command);
            EXPECT_EQ(lastPayload(), row.payload);
        }
    }
}

// A refusal by the helper is raised as a ClientError with the helper's own message, not as one of
// the routing errors used for malformed replies. One scripted answer serves both calls.
TEST_F(HelperProtectedCommandsTest, AHelperRefusalIsItsMessage) {
    answer(helperAnswer(false, "Сессия занята."));
    EXPECT_EQ(outcome([&] { helperProtectedEnd(client(), attempt); }), "client: Сессия занята.");
    EXPECT_EQ(
        outcome([&] { helperProtectedOperation(client(), attempt, NativeDesktopRuntimeCommand::openBootstrap, ""); }),
        "client: Сессия занята.");
}

} // namespace
} // namespace quenvar
