/*
 * Runs the Linux path monitor against real links and routes in an isolated network and checks what
 * it delivers, in which order and on which thread. The monitor calls a handler that records into
 * Updates under a mutex, and the test thread waits there for an update by its number. To show that
 * nothing more came, a test lets the monitor's queue run, sleeps, or does both, and then compares
 * the count.
 */
#include "QuenvarCore/platform/linux/LinuxNetworkPathMonitor.h"
#include "tests/e2e/capture/CaptureWorld.h"
#include "tests/support/RequireRoot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::EnteredNetwork;
using test::TwoPeers;

// The updates a monitor delivered, with the thread each came on.
class Updates {
public:
    // The lambda holds a bare `this`, so the Updates object must outlive the monitor's last call.
    // Both tests declare it before the monitor, which is therefore destroyed first.
    NetworkPathMonitor::Handler handler() {
        return [this](const NetworkPath& path) {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            // Pushed under the same lock as the path, so entry n of both vectors belongs to the
            // same update.
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // The update numbered `n` (from 0), waiting up to 5 s for it.
    std::optional<NetworkPath> at(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before any sleep, so an update that is already there returns at
        // once. at(2) needs a size of at least 3.
        if (!changed_.wait_for(lock, 5s, [&] { return paths_.size() > n; })) {
            return std::nullopt;
        }
        // Copied while the lock is held, since a later push_back may move the elements.
        return paths_[n];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
    std::vector<std::thread::id> threads_;
};

std::vector<std::string> names(const NetworkPath& path) {
    std::vector<std::string> result;
    for (const NetworkPathInterface& entry : path.availableInterfaces) {
        result.push_back(entry.name);
    }
    return result;
}

// Waits on the monitor's queue for everything posted before.
void drain(NetworkPathMonitor& monitor) {
    std::promise<void> ran;
    monitor.post([&] { ran.set_value(); });
    // A fatal assertion needs a void function, and it leaves only drain: the calling test goes on.
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

class NetworkPathMonitorWorldTest : public ::testing::Test {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private network namespaces with veth links"); }
};

TEST_F(NetworkPathMonitorWorldTest, FollowsTheDefaultRouteAcrossLinksAndStopsWhenCancelled) {
    test::runIsolated([](EnteredNetwork& network) {
        TwoPeers peers(network);
        // The route uses the second link on purpose: the expected order qvphy1, qvphy0 then cannot
        // come from index order alone.
        network.ip({"route", "add", "default", "via", "10.71.0.1", "dev", "qvphy1", "metric", "100"});
        Updates updates;
        LinuxNetworkPathMonitor monitor("org.quenvar.test.path", {InterfaceType::other});
        monitor.start(updates.handler());

        const auto first = updates.at(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, NetworkPath::Status::satisfied);
        EXPECT_TRUE(first->usesInterfaceType(InterfaceType::wiredEthernet));
        // The default route's link first, then index order; loopback is of a prohibited type.
        EXPECT_EQ(names(*first), (std::vector<std::string>{"qvphy1", "qvphy0"}));
        EXPECT_EQ(first->availableInterfaces.front().index, peers.index(1));

        // A route the path does not go through changes nothing that is delivered.
        network.ip({"route", "add", "192.0.2.0/24", "via", "10.70.0.1", "dev", "qvphy0"});
        drain(monitor);
        EXPECT_EQ(updates.count(), 1u);

        // The kernel drops the routes of a link that goes down, so the only default route goes
        // with it. qvphy0 stays listed although the path is unsatisfied.
        network.ip({"link", "set", "qvphy1", "down"});
        const auto down = updates.at(1);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->status, NetworkPath::Status::unsatisfied);
        EXPECT_EQ(names(*down), (std::vector<std::string>{"qvphy0"}));

        network.ip({"route", "add", "default", "via", "10.70.0.1", "dev", "qvphy0", "metric", "200"});
        const auto moved = updates.at(2);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->status, NetworkPath::Status::satisfied);
        EXPECT_EQ(names(*moved), (std::vector<std::string>{"qvphy0"}));

        const auto threads = updates.threads();
        // Three updates and three equal thread ids: all came on one thread, which the next line
        // tells apart from the test's own.
        EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 3);
        EXPECT_NE(threads.front(), std::this_thread::get_id());

        monitor.cancel();
        network.ip({"link", "set", "qvphy1", "up"});
        network.ip({"link", "set", "qvphy0", "down"});
        // An update that must not come cannot be waited for, so a wrong one gets 200 ms to show up
        // before the count is compared.
        std::this_thread::sleep_for(200ms);
        drain(monitor); // the queue still runs blocks after the cancel
        EXPECT_EQ(updates.count(), 3u);
    });
}

TEST_F(NetworkPathMonitorWorldTest, WithoutADefaultRouteTheFirstUpdateIsUnsatisfied) {
    test::runIsolated([](EnteredNetwork& network) {
        TwoPeers peers(network);
        Updates updates;
        {
            LinuxNetworkPathMonitor monitor("org.quenvar.test.path", {InterfaceType::other});
            monitor.start(updates.handler());
            // Nothing changes after start(), so this update is the path as the monitor found it.
            const auto first = updates.at(0);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->status, NetworkPath::Status::unsatisfied);
            EXPECT_TRUE(first->usedTypes.empty());
            EXPECT_EQ(names(*first), (std::vector<std::string>{"qvphy0", "qvphy1"}));
        }
        // Gone: a change after the monitor was dropped reaches nobody.
        network.ip({"route", "add", "default", "via", "10.70.0.1", "dev", "qvphy0"});
        // The queue went with the monitor, so there is nothing to drain and the sleep has to do
        // alone.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(updates.count(), 1u);
    });
}

} // namespace
} // namespace quenvar
