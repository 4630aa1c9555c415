// The protected commands through the installed daemon's socket, for what needs no runtime step: a session belongs
// to the process that began it, an end is repeatable and its attempt never begins again, a stop ends the attempt,
// and no protected command runs beside an ordinary session.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/DaemonConnection.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;

constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";

const HelperResponse refused = HelperResponse::failure("Не удалось подготовить защищённое соединение.");

HelperResponse reply(bool ok, std::string message, bool running) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    return response;
}

const HelperResponse ended = reply(true, "Подготовительное соединение остановлено.", false);

HelperRequest protectedRequest(const std::string& command, const json& payload) {
    return {command, encodeBase64(payload.dump())};
}

HelperRequest beginRequest(const char* forAttempt = attempt) {
    return protectedRequest("protected-begin",
                            {{"attempt", forAttempt},
                             {"physical", encodeBase64(NativeDesktopPhysicalIdentity("eth0", 2).encoded())},
                             {"intent", "paidConnect"}});
}

HelperRequest endRequest() {
    return protectedRequest("protected-end", {{"attempt", attempt}});
}

// One request from a process of its own: the same user as the test, another process id.
HelperResponse requestFromAnotherProcess(HelperDaemonWorld& daemon, const HelperRequest& request) {
    std::string received;
    daemon.inClient([&] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        const std::string line = request.encodedLine();
        const pid_t child = ::fork();
        if (child == 0) {
            const int socket = connectToHelperSocket();
            if (socket < 0 || ::write(socket, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                ::_exit(1);
            }
            char buffer[4096];
            ssize_t count = 0;
            while ((count = ::read(socket, buffer, sizeof buffer)) > 0) {
                if (::write(ends[1], buffer, static_cast<std::size_t>(count)) != count) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        ::close(ends[1]);
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
            if (count > 0) {
                received.append(buffer, static_cast<std::size_t>(count));
            }
        }
        ::close(ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    });
    const std::size_t end = received.find('\n');
    if (end == std::string::npos) {
        ADD_FAILURE() << "no reply from the other process: \"" << received << "\"";
        return {};
    }
    return HelperResponse::decode(std::string_view(received).substr(0, end + 1));
}

TEST(DaemonProtected, ASessionBelongsToTheProcessThatBeganItAndItsEndIsRepeatable) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();

    EXPECT_EQ(daemon.request(beginRequest()), reply(true, "Подготовка соединения начата; VPN не запущен.", false));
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
    EXPECT_EQ(daemon.request(beginRequest()), refused) << "one session at a time";

    EXPECT_EQ(daemon.request(endRequest()), ended);
    EXPECT_EQ(daemon.request(endRequest()), ended) << "a repeated end by the owner is harmless";
    EXPECT_EQ(requestFromAnotherProcess(daemon, endRequest()), refused);
    EXPECT_EQ(daemon.request(beginRequest()), refused) << "an ended attempt never begins again";
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
}

TEST(DaemonProtected, AStopEndsTheAttemptAndNoProtectedCommandRunsBesideAnOrdinarySession) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    ASSERT_TRUE(daemon.request(beginRequest()).ok);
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
    EXPECT_EQ(daemon.request(beginRequest("0B7E2D41-5C3A-4F18-9D60-7A8B9C0D1E2F")), refused);
    EXPECT_EQ(daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(daemon, before);
}

} // namespace
} // namespace quenvar::test
