// The protected session over the verified launch: every fresh child of an attempt is verified on its own, so a tree
// broken in the middle of an attempt stops it at the next launch.
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/e2e/runtime/RuntimeTreeWorld.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <set>

#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using Command = NativeDesktopRuntimeCommand;
using Session = NativeDesktopProtectedSession;

constexpr const char* attempt = "0B6E2F1A-5C3D-4E7F-9A81-2B3C4D5E6F70";
// A run of JSON members without braces, to be set inside an object. It must stay above `start`,
// which is built from it when the program initialises its globals in order of definition.
const std::string credentials =
    R"("subscriptionToken":"abcdEFGH-_09","installationID":")" + std::string(32, 'c') + "\"";
const std::string bootstrap = R"({"op":"bootstrap"})";
const std::string start = R"({"envelope":"ZQ==",)" + credentials + "}";

// The session gets its runtimes through the callback, which goes through the verified launch every
// time. Two steps must therefore show two signature checks and two processes.
TEST_F(RuntimeTreeTest, ASessionVerifiesEveryRuntimeItLaunches) {
    inWorld([&] {
        buildTree();
        writeStandInScenario(runtime(), {{"operations", {{"control/bootstrap", {{"payload", "envelope"}}}}}});
        const auto session =
            Session::create(attempt, NativeDesktopPhysicalIdentity("eth0", 2), Session::Intent::paidConnect,
                            [this] { return Launcher::launchVerified(configuration()); });
        // buildTree set the count to 0, so a launch during creation would show here.
        EXPECT_EQ(verifier_->calls, 0) << "creating a session launches nothing";
        EXPECT_EQ(session->perform(Command::control, bootstrap), "envelope");
        EXPECT_EQ(session->perform(Command::start, start), "");
        EXPECT_EQ(verifier_->calls, 2) << "each fresh child was verified";
        std::set<int> children;
        for (const auto& request : readRuntimeStandInRequests(runtime())) {
            children.insert(request.pid);
        }
        EXPECT_EQ(children.size(), 2u);
        EXPECT_TRUE(session->close());
    });
}

TEST_F(RuntimeTreeTest, ATreeBrokenBetweenStepsStopsTheAttemptAtTheNextLaunch) {
    inWorld([&] {
        buildTree();
        const auto session =
            Session::create(attempt, NativeDesktopPhysicalIdentity("eth0", 2), Session::Intent::paidConnect,
                            [this] { return Launcher::launchVerified(configuration()); });
        // Runs on the intact tree, so the session is past its first launch before anything breaks.
        session->perform(Command::control, bootstrap);
        // Mode 0775 makes the directory group-writable, which the launcher refuses. The runtime
        // and its signature are untouched.
        ASSERT_EQ(::chmod(helperDirectory().c_str(), 0775), 0);
        // Counted just before the failing step, so one more request afterwards would mean that a
        // runtime had been started.
        const std::size_t sent = readRuntimeStandInRequests(runtime()).size();
        EXPECT_EQ(outcomeOf([&] { session->perform(Command::start, start); }), "unavailable");
        // The failed launch ends the whole attempt, not just the step. Closing the session again
        // below must still succeed.
        EXPECT_EQ(session->phase(), Session::Phase::closed);
        EXPECT_EQ(readRuntimeStandInRequests(runtime()).size(), sent) << "an unverified runtime was started";
        EXPECT_FALSE(Registry::hasRetained());
        EXPECT_TRUE(session->close());
    });
}

} // namespace
} // namespace quenvar::test
