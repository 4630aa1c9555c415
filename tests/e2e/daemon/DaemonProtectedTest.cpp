// The protected commands through the installed daemon's socket, for what needs no runtime step: a session belongs
// to the process that began it, an end is repeatable and its attempt never begins again, a stop ends the attempt,
// and no protected command runs beside an ordinary session.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;

// Shared by the begin, operation, configure, confirm and end requests. A test passes beginRequest
// another identifier only when it needs an attempt that has never begun.
constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";

// Different causes get this one answer: a foreign process, a second begin, an ended attempt, a
// begin beside an ordinary session. Equality with it shows that a command was refused, not why, so
// the state set up before each check has to single out the cause.
const HelperResponse refused = HelperResponse::failure("Не удалось подготовить защищённое соединение.");

HelperResponse reply(bool ok, std::string message, bool running) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    return response;
}

// The first end, a repeated end and an end after a stop must all match this value, so the owner
// cannot tell them apart from the reply.
const HelperResponse ended = reply(true, "Подготовительное соединение остановлено.", false);

// The payload is dumped as JSON and then wrapped in Base64. protected-bootstrap does not go
// through here, because its payload is the bare encoded identity with no JSON around it.
HelperRequest protectedRequest(const std::string& command, const json& payload) {
    return {command, encodeBase64(payload.dump())};
}

// The identity is Base64 inside the JSON, and protectedRequest encodes the whole JSON again, so
// "physical" is wrapped twice on the wire.
HelperRequest beginRequest(const char* forAttempt = attempt) {
    return protectedRequest("protected-begin",
                            {{"attempt", forAttempt},
                             {"physical", encodeBase64(NativeDesktopPhysicalIdentity("eth0", 2).encoded())},
                             {"intent", "paidConnect"}});
}

HelperRequest endRequest() {
    return protectedRequest("protected-end", {{"attempt", attempt}});
}

TEST(DaemonProtected, ASessionBelongsToTheProcessThatBeganItAndItsEndIsRepeatable) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();

    EXPECT_EQ(daemon.request(beginRequest()), reply(true, "Подготовка соединения начата; VPN не запущен.", false));
    // Each request names the right attempt, so knowing the identifier is not enough for another
    // process. A foreign end that went through would not show in the later checks, since an ended
    // attempt also refuses a begin and a repeated end answers the same; the reply compared here is
    // what catches it.
    const std::vector<HelperRequest> ownersOnly = {
        protectedRequest("protected-operation",
                         {{"attempt", attempt}, {"operation", "control"}, {"payload", encodeBase64("{}")}}),
        protectedRequest("protected-configure", {{"attempt", attempt}, {"configuration", encodeBase64("{}")}}),
        protectedRequest("protected-confirm", {{"attempt", attempt}}),
        endRequest(),
    };
    for (const HelperRequest& request : ownersOnly) {
        SCOPED_TRACE(request.command);
        EXPECT_EQ(requestFromAnotherProcess(daemon, request), refused);
    }
    // The owner itself asks here, with the same identifier, while its session is still open.
    EXPECT_EQ(daemon.request(beginRequest()), refused) << "one session at a time";

    EXPECT_EQ(daemon.request(endRequest()), ended);
    EXPECT_EQ(daemon.request(endRequest()), ended) << "a repeated end by the owner is harmless";
    // Ownership outlasts the session: the owner still gets the normal answer to an end, another
    // process still gets the refusal.
    EXPECT_EQ(requestFromAnotherProcess(daemon, endRequest()), refused);
    EXPECT_EQ(daemon.request(beginRequest()), refused) << "an ended attempt never begins again";
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
}

TEST(DaemonProtected, AStopEndsTheAttemptAndNoProtectedCommandRunsBesideAnOrdinarySession) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    // Taken with the daemon up but before any session, so that the comparison at the end counts
    // only what the sessions left.
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    ASSERT_TRUE(daemon.request(beginRequest()).ok);
    // While the attempt is open, an ordinary start is turned away with its own message. The same
    // start succeeds below once the stop has ended the attempt.
    EXPECT_EQ(daemon.start(startConfiguration(ConnectionBackend::xrayTUN)),
              HelperResponse::failure("Остановка предыдущего соединения не подтверждена. Повторите отключение."));
    EXPECT_EQ(daemon.request({"protected-bootstrap", encodeBase64(NativeDesktopPhysicalIdentity("eth0", 2).encoded())}),
              HelperResponse::failure("Сначала отключите VPN."));
    EXPECT_TRUE(daemon.command("stop").ok);
    EXPECT_EQ(daemon.request(endRequest()), ended) << "the stop ended the owner's attempt";

    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    ASSERT_TRUE(started.ok) << started.message;
    EXPECT_EQ(daemon.request({"protected-bootstrap", encodeBase64(NativeDesktopPhysicalIdentity("eth0", 2).encoded())}),
              HelperResponse::failure("Сначала отключите VPN."));
    // A fresh identifier, because the shared attempt has already ended and would be refused for
    // that reason alone. Here only the running session can be the cause.
    EXPECT_EQ(daemon.request(beginRequest("0B7E2D41-5C3A-4F18-9D60-7A8B9C0D1E2F")), refused);
    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(daemon, before);
}

} // namespace
} // namespace quenvar::test
