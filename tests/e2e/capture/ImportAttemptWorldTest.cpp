/*
 * Checks that an import attempt captures the link of the default route and is cancelled once the
 * default path leaves that link. Each case builds a fresh TwoPeers, creates an attempt through
 * attemptCounting and captures. The main test then marks the attempt begun, changes the network
 * with ip commands and finishes. A counter in place of the session-ending callback shows how often
 * the end was signalled.
 */
#include "QuenvarCore/platform/linux/LinuxNetworkPathMonitor.h"
#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/e2e/capture/CaptureWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/RequireRoot.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::EnteredNetwork;
using test::TwoPeers;

// An attempt on the rtnetlink monitor of the calling thread's namespace, counting its protected-end.
std::shared_ptr<NativeDesktopImportAttempt> attemptCounting(std::atomic<int>& ends) {
    NativeDesktopImportAttempt::Environment environment = NativeDesktopImportAttempt::Environment::standard();
    // The counter is held by reference and must outlive the attempt, so the tests declare it
    // first. It is atomic because the callback may run on a different thread from the one reading
    // it.
    environment.endSession = [&ends](const std::string&) {
        ++ends;
    };
    return std::make_shared<NativeDesktopImportAttempt>(std::move(environment));
}

class ImportAttemptWorldTest : public ::testing::Test {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private network namespaces with veth links"); }
};

TEST_F(ImportAttemptWorldTest, CapturesTheDefaultRoutesLinkAndCancelsWhenThePathLeavesIt) {
    struct Row {
        const char* name;
        std::function<void(EnteredNetwork&)> change; // none: the path stays
        bool cancels;
    };
    const Row rows[] = {
        {"an unrelated route",
         [](EnteredNetwork& n) {
             n.ip({"route", "add", "192.0.2.0/24", "dev", "qvphy0"});
         },
         false},
        {"the link going down",
         [](EnteredNetwork& n) {
             // The kernel drops the routes of a link that goes down, which leaves no default
             // route.
             n.ip({"link", "set", "qvphy1", "down"});
         },
         true},
        {"another link taking the default route",
         [](EnteredNetwork& n) {
             // Metric 50 beats the existing 100, so the default path moves although qvphy1 stays
             // up.
             n.ip({"route", "add", "default", "via", "10.70.0.1", "dev", "qvphy0", "metric", "50"});
         },
         true},
        {"the link made again under a new index",
         [](EnteredNetwork& n) {
             // The old link keeps its index under the new name, and a new link takes the name
             // qvphy1 with another index. A comparison by name alone would miss the change.
             n.ip({"link", "set", "qvphy1", "name", "qvold1"});
             n.ip({"link", "add", "qvphy1", "type", "veth", "peer", "name", "qvnew1"});
             n.ip({"address", "add", "10.72.0.2/24", "dev", "qvphy1"});
             n.ip({"link", "set", "qvnew1", "up"});
             n.ip({"link", "set", "qvphy1", "up"});
             // Same destination and metric 100 as the old default, so this takes its place instead
             // of standing beside it.
             n.ip({"route", "replace", "default", "via", "10.72.0.1", "dev", "qvphy1", "metric", "100"});
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new world for each row, so one row's change cannot affect the next.
        test::runIsolated([&](EnteredNetwork& network) {
            TwoPeers peers(network);
            // TwoPeers routes only the service ranges, so this is the sole default route.
            network.ip({"route", "add", "default", "via", "10.71.0.1", "dev", "qvphy1", "metric", "100"});
            std::atomic<int> ends{0};
            const auto attempt = attemptCounting(ends);
            EXPECT_EQ(attempt->capturePhysicalInterface(), NativeDesktopPhysicalIdentity("qvphy1", peers.index(1)));
            attempt->markBegun();
            row.change(network);
            if (row.cancels) {
                EXPECT_TRUE(test::eventually([&] { return attempt->isCancelled(); }, 5s));
                // A begun attempt without a read ends at once.
                EXPECT_TRUE(test::eventually([&] { return ends == 1; }, 5s));
            } else {
                // There is no event to wait for when nothing should happen, so a late cancellation
                // gets 300 ms to show up.
                std::this_thread::sleep_for(300ms);
                EXPECT_FALSE(attempt->isCancelled());
            }
            EXPECT_TRUE(attempt->finish());
            // Exactly one end in every row: a cancelled attempt already had its end, and finish
            // must not add a second.
            EXPECT_EQ(ends, 1);
        });
    }
}

TEST_F(ImportAttemptWorldTest, WithoutADefaultRouteTheCaptureFails) {
    test::runIsolated([](EnteredNetwork& network) {
        TwoPeers peers(network);
        std::atomic<int> ends{0};
        const auto attempt = attemptCounting(ends);
        EXPECT_THROW(attempt->capturePhysicalInterface(), NativeRoutingError);
        EXPECT_TRUE(attempt->isCancelled());
        EXPECT_TRUE(attempt->finish());
        // The attempt was never marked begun, so neither the failed capture nor finish signals an
        // end.
        EXPECT_EQ(ends, 0);
    });
}

} // namespace
} // namespace quenvar
