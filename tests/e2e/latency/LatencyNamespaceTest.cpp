/*
 * Checks, against real kernel routes, that the TCP latency probe measures over the physical uplink
 * and gives no value once the default route leads into a tunnel. The fixture joins two network
 * namespaces by a veth pair and keeps the test's thread in the client's one, while a listener in
 * the other counts the connections that reach it. One test calls the probe directly, and the other
 * drives it through the model's latency run and records how many probes overlap. Route inspection,
 * links, connect and clock are the real ones; name resolution and the list of PPP interfaces are
 * replaced.
 */
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/routing/TCPProbe.h"
#include "tests/e2e/routes/TunnelOwner.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PrivateNamespaces.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::EnteredNetwork;
using test::PrivateNamespaces;

constexpr const char* serviceAddress = "198.51.100.1";

class NoPhysicalPPP final : public PhysicalPPPInterfaces {
public:
    std::set<std::string> physicalPPPInterfaceNames() override { return {}; }
};

// Names the locations' entry hosts after a short wait, so that probes overlap; never the system's resolver.
class SlowResolver final : public SystemResolver {
public:
    SystemLookup lookup(const std::string&, std::chrono::milliseconds, std::stop_token) noexcept override {
        // Reports a temporary failure, so a caller that relied on this lookup would get no address
        // from it.
        return {EAI_AGAIN, 0, 0};
    }
    void lookUpAddresses(const std::string& host, int family, AddressesFound found) noexcept override {
        // The call returns at once, so the thread takes its own copy of the host and owns the
        // callback; a reference to the host could be dead after the wait. The answer therefore
        // arrives on another thread.
        std::thread([host, family, found = std::move(found)] {
            std::this_thread::sleep_for(150ms);
            const bool known = host.ends_with(".entry.example");
            found(family == AF_INET && known ? SystemAddressLookup{0, {serviceAddress}}
                                             : SystemAddressLookup{EAI_NONAME, {}});
        }).detach();
    }
};

// Runs the event loop until the condition holds or ten seconds pass.
bool pumpUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Each pass handles events for at most 20 ms, so a steady flow of them cannot keep the
        // condition and the deadline from being checked.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The client's network namespace is entered by the test's thread (and so by every thread it starts, the probes'
// workers among them): a veth "eth0" is the physical uplink, its peer in a second namespace holds the service's
// listener at a documentation address. A tun device held by an owner process stands for another VPN.
class LatencyNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("private network namespaces and tun devices");
        internet_ = std::make_unique<PrivateNamespaces>();
        client_ = std::make_unique<PrivateNamespaces>();
        internet_->run([&] {
            test::runIp({"link", "add", "peer0", "type", "veth", "peer", "name", "eth0"});
            // The path names descriptor 3 of the ip process itself, for which the client's
            // namespace is handed along. A device goes down and loses its addresses when it
            // changes namespace, so eth0 is configured only after this move.
            test::runIp({"link", "set", "eth0", "netns", "/proc/self/fd/3"}, client_->networkNamespace());
            test::runIp({"address", "add", std::string(serviceAddress) + "/24", "dev", "peer0"});
            test::runIp({"link", "set", "peer0", "up"});
            // Created inside run(), because a socket stays in the namespace it was opened in, and
            // after peer0 has its address, because binding to an address that is not there yet
            // fails.
            listener_ = std::make_unique<test::LoopbackServer>([this](int, std::stop_token) { ++accepted_; },
                                                               serviceAddress, 0);
        });
        network_ = std::make_unique<EnteredNetwork>(*client_);
        network_->ip({"address", "add", "198.51.100.2/24", "dev", "eth0"});
        network_->ip({"link", "set", "eth0", "up"});
        // Needs eth0 up with its /24 in place: the kernel accepts a gateway only if it can be
        // reached directly over the link.
        network_->ip({"route", "add", "default", "via", serviceAddress, "dev", "eth0"});
    }

    void TearDown() override {
        // The workers were started inside; they end before the namespaces go.
        QThreadPool::globalInstance()->waitForDone(30'000);
        // Undoes the set-up backwards: the tunnel's owner goes first, then the thread leaves the
        // client's namespace, then listener and namespaces end. If SetUp stopped early the
        // pointers are null and the resets do nothing.
        tunnel_.reset();
        network_.reset();
        listener_.reset();
        client_.reset();
        internet_.reset();
    }

    void defaultRouteIntoATunnel() {
        tunnel_ = std::make_unique<test::TunnelOwner>(std::vector<std::string>{"tun0"});
        network_->ip({"link", "set", "tun0", "up"});
        network_->ip({"route", "replace", "default", "dev", "tun0"});
    }

    TCPProbe::Facilities facilities() {
        return {std::make_shared<LinuxRouteInspector>(),
                std::make_shared<NoPhysicalPPP>(),
                std::make_shared<LinuxNetworkLinks>(),
                std::make_shared<SlowResolver>(),
                &TCPProbe::connectPinned,
                &Clock::system()};
    }

    std::uint16_t port() const { return listener_->port(); }

    // Raised by the listener's handler and read by the test's thread, hence atomic.
    std::atomic<int> accepted_{0};

private:
    std::unique_ptr<PrivateNamespaces> internet_;
    std::unique_ptr<PrivateNamespaces> client_;
    std::unique_ptr<EnteredNetwork> network_;
    std::unique_ptr<test::LoopbackServer> listener_;
    std::unique_ptr<test::TunnelOwner> tunnel_;
};

TEST_F(LatencyNamespaceTest, AProbeMeasuresOverTheUplinkAndNotThroughATunnel) {
    const auto measured = TCPProbe::probe(facilities(), "de.entry.example", port());
    ASSERT_TRUE(measured);
    EXPECT_GE(*measured, 1);
    EXPECT_LT(*measured, 4000);
    // The client's side of a connect can finish before the listener's handler has run, so the
    // count is awaited rather than read once.
    EXPECT_TRUE(pumpUntil([&] { return accepted_ == 3; })) << "three set-ups, one after the other";

    EXPECT_EQ(TCPProbe::probe(facilities(), "unknown.example", port()), std::nullopt);

    defaultRouteIntoATunnel();
    EXPECT_EQ(TCPProbe::probe(facilities(), "de.entry.example", port()), std::nullopt);
    // The count still being 3 covers both later probes: neither the unknown name nor the tunnelled
    // route led to a connection.
    EXPECT_EQ(accepted_, 3);
}

TEST_F(LatencyNamespaceTest, TheModelProbesAtMostFourAtOnceAndNothingThroughATunnel) {
    const auto probeFacilities = std::make_shared<TCPProbe::Facilities>(facilities());
    auto running = std::make_shared<std::atomic<int>>(0);
    auto mostAtOnce = std::make_shared<std::atomic<int>>(0);
    test::TempDirectory directory;
    ClientModelDependencies dependencies;
    dependencies.userDefaults = std::make_shared<InMemoryKeyValueStore>();
    dependencies.helperSocket = directory.path("helper.sock");
    dependencies.latencyProbe = [=](const std::string& host, std::uint16_t port) {
        // Raised before the probe and lowered after it, so the value is the number of probes under
        // way, this one included.
        const int now = ++*running;
        int most = mostAtOnce->load();
        // Keeps the maximum without a lock. With now = 3 and most = 2, another worker may store 4
        // first; the exchange then fails and reloads most as 4, and the loop ends because 3 is not
        // greater, leaving the 4 in place.
        while (now > most && !mostAtOnce->compare_exchange_weak(most, now)) {
        }
        const auto result = TCPProbe::probe(*probeFacilities, host, port);
        --*running;
        return result;
    };
    ClientModel model(std::move(dependencies));
    std::vector<ServerProfile> profiles;
    // Nine hosts exceed the limit of four, so some must wait for a slot, and the resolver's 150 ms
    // keep the running ones overlapping.
    for (int index = 0; index < 9; ++index) {
        ServerProfile profile;
        profile.id = "ID-" + std::to_string(index);
        profile.name = "Страна " + std::to_string(index);
        profile.configData = "{}";
        profile.endpointHost = "c" + std::to_string(index) + ".entry.example";
        profile.endpointPort = port();
        profiles.push_back(profile);
    }
    ClientModelTestAccess::setProfiles(model, profiles);

    model.startLatencyTest(false);
    ASSERT_TRUE(pumpUntil([&] { return !model.isTestingLatency(); }));
    // Equality checks both sides: more than four would break the limit, and fewer would mean that
    // the probes never filled it.
    EXPECT_EQ(mostAtOnce->load(), 4);
    for (const ServerProfile& profile : model.profiles()) {
        SCOPED_TRACE(profile.id);
        EXPECT_EQ(profile.latencyCheckState, LatencyCheckState::complete);
        EXPECT_TRUE(profile.latency);
    }

    defaultRouteIntoATunnel();
    model.startLatencyTest(false);
    ASSERT_TRUE(pumpUntil([&] { return !model.isTestingLatency(); }));
    for (const ServerProfile& profile : model.profiles()) {
        SCOPED_TRACE(profile.id);
        // A check that ends without a measurement still counts as complete, and the latency from
        // the first run must be gone rather than kept as an old value.
        EXPECT_EQ(profile.latencyCheckState, LatencyCheckState::complete);
        EXPECT_EQ(profile.latency, std::nullopt);
    }
}

} // namespace
} // namespace quenvar

// The model needs an event loop of Qt's.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
