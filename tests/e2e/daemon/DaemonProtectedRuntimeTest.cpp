// The installed daemon with the protected runtime this build made and signed: its bootstrap through the captured
// link to the runtime's service, and a runtime that the installation would never let run.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/NamespaceWorld.h"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;

constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";

const HelperResponse refused = HelperResponse::failure("Не удалось подготовить защищённое соединение.");

// The daemon's world with the runtime installed and the runtime's service faked at its host.
struct RuntimeWorld {
    explicit RuntimeWorld(mode_t runtimeMode = 0755) {
        daemon.installProtectedRuntime(runtimeMode);
        daemon.inClient([&] { linkIndex = ::if_nametoindex(std::string(NamespaceWorld::clientLink).c_str()); });
        daemon.startHelper();
    }

    std::string physical() const {
        return NativeDesktopPhysicalIdentity(std::string(NamespaceWorld::clientLink), linkIndex).encoded();
    }
    HelperRequest protectedRequest(const std::string& command, const json& payload) const {
        return {command, encodeBase64(payload.dump())};
    }
    HelperRequest control(const std::string& body) const {
        return protectedRequest("protected-operation",
                                {{"attempt", attempt}, {"operation", "control"}, {"payload", encodeBase64(body)}});
    }

    HelperDaemonWorld daemon;
    ScriptedHTTPSServer& server = daemon.world().startHTTPSService(ServiceEndpoints::standard().runtimeHost);
    FakeRuntimeService service{server, "203.0.113.90"};
    std::uint32_t linkIndex = 0;
};

TEST(DaemonProtectedRuntime, BootstrapWhileIdleAnswersTheRuntimesEnvelopeAndLeavesNoRuntime) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    const HelperResponse answered = world.daemon.request({"protected-bootstrap", encodeBase64(world.physical())});
    ASSERT_TRUE(answered.ok) << answered.message << "; daemon output: " << world.daemon.helperOutput();
    EXPECT_EQ(answered.message, "Подготовительный ответ получен; VPN не запущен.");
    EXPECT_FALSE(answered.running);
    ASSERT_TRUE(answered.controlBase64.has_value());
    EXPECT_FALSE(decodeBase64(*answered.controlBase64).value_or(std::string()).empty());
    EXPECT_EQ(world.service.requests(FakeRuntimeService::bootstrapTarget).size(), 1u)
        << "the runtime asked the service over the captured link";
    EXPECT_THAT(world.daemon.leftovers().processes, ::testing::IsEmpty()) << "the runtime was retired";
}

// A runtime its group may rewrite: the begin starts none, so it succeeds; the first control step finds the runtime
// unverifiable and closes the session.
TEST(DaemonProtectedRuntime, ARuntimeWritableByItsGroupFailsTheFirstControlStepAndClosesTheSession) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    RuntimeWorld world(0775);
    const HelperResponse begun = world.daemon.request(world.protectedRequest(
        "protected-begin",
        {{"attempt", attempt}, {"physical", encodeBase64(world.physical())}, {"intent", "paidConnect"}}));
    EXPECT_TRUE(begun.ok) << begun.message;
    EXPECT_EQ(world.daemon.request(world.control(R"({"op":"bootstrap"})")), refused);
    EXPECT_EQ(world.daemon.request(world.control(R"({"op":"bootstrap"})")), refused) << "the session is closed";
    EXPECT_TRUE(world.service.requests(FakeRuntimeService::bootstrapTarget).empty());
    EXPECT_TRUE(world.daemon.request(world.protectedRequest("protected-end", {{"attempt", attempt}})).ok);
    EXPECT_THAT(world.daemon.leftovers().processes, ::testing::IsEmpty());
}

} // namespace
} // namespace quenvar::test
