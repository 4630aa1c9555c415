// What start-up connects and when: the reconnect after an update, auto-connect before and after the refresh of the
// stored subscription, and the latency test at the very end.
#include "tests/unit/app/ModelFixture.h"
#include "tests/unit/config/LocationFixtures.h"

#include <condition_variable>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::helperAnswer;
using Access = ClientModelTestAccess;

// Builds a ClientModel over a scripted subscription service and a fake helper, lets it start up,
// and reads back what it did. The service notes how many start commands the helper had received
// when a request came, so the order of connect and refresh is compared as a number instead of by
// timing. The table test sets up store, service, helper and model anew for each row; the second
// test holds the service's answer and looks at the model in between.
constexpr std::string_view plainLink = "https://links.quenvar.net/s/plain";

// The subscription service: each GET answers one location once the test lets it (or at once), and notes how many
// starts the helper had received when it came.
class SubscriptionService final : public HTTPSTransport {
public:
    // Notes the request first and waits second, so a test can see a request that is still being
    // held. The wait gives up the lock so that release and requests can get in.
    HTTPSResponse perform(const HTTPSRequest&, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // An unset startsSoFar, as in the rows without a helper, counts as 0 starts. The callback
        // runs under mutex_, so it must not call back into this service.
        startsAtRequest.push_back(startsSoFar ? startsSoFar() : 0);
        released_.wait(lock, stop, [&] { return !holding_; });
        if (failing) {
            throw HTTPSTransportError(TransportError::cannotConnect, "cannot connect");
        }
        HTTPSResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}, {"profile-update-interval", "12"}};
        nlohmann::json germany = {{"remarks", "🇩🇪 Франкфурт"},
                                  {"outbounds", nlohmann::json::array({fixtures::realityOutbound("proxy", "xhttp")})}};
        response.body = nlohmann::json::array({germany}).dump();
        return response;
    }
    void hold() {
        const std::lock_guard guard(mutex_);
        holding_ = true;
    }
    void release() {
        {
            const std::lock_guard guard(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    std::size_t requests() {
        const std::lock_guard guard(mutex_);
        return startsAtRequest.size();
    }

    // Guards startsAtRequest and holding_. It is public because a test locks it to compare the
    // whole vector; failing and startsSoFar are set without it, before the model starts.
    std::mutex mutex_;
    std::vector<std::size_t> startsAtRequest;
    std::function<std::size_t()> startsSoFar;
    bool failing = false;

private:
    std::condition_variable_any released_;
    bool holding_ = false;
};

class ClientModelStartUpTest : public test::ModelFixture {
protected:
    // A helper that runs a tunnel from its first start on (or from the beginning).
    void startHelper(bool runningAlready) {
        running_ = std::make_shared<std::atomic<bool>>(runningAlready);
        helper_ = std::make_unique<FakeHelper>(socketPath(), [running = running_](FakeHelperConnection& connection) {
            if (connection.request().command() == "start") {
                // Set before the reply: once the model has its answer, the next command must
                // already be told of a running tunnel. No command sets it back to false.
                running->store(true);
                connection.reply(helperAnswer(true, "Xray TUN подключён.", true));
            } else {
                connection.reply(helperAnswer(true, "", running->load()));
            }
        });
        // Counts afresh from the helper's record on each request. The pointer is a plain one, so
        // the helper must live as long as requests can still come; the table test waits for the
        // pool before it drops the helper.
        service_->startsSoFar = [helper = helper_.get()] {
            std::size_t starts = 0;
            for (const auto& request : helper->requests()) {
                starts += request.command() == "start" ? 1 : 0;
            }
            return starts;
        };
    }

    std::unique_ptr<ClientModel> model(bool withLocation) {
        ClientModelDependencies made = dependencies();
        made.https = service_;
        // Counts the calls and answers at once with a latency, so no network is touched. The
        // counter is shared, so a late probe still has it.
        made.latencyProbe = [probes = latencyProbes_](const std::string&, std::uint16_t) {
            ++*probes;
            return std::optional<std::int64_t>(42);
        };
        auto m = std::make_unique<ClientModel>(std::move(made));
        Access::setSubscriptionURL(*m, std::string(plainLink));
        if (withLocation) {
            ServerProfile germany = test::location("Германия", "6B4D1E2A-0000-4000-8000-000000000001");
            germany.configData = fixtures::realityXHTTPLocation().dump();
            Access::setProfiles(*m, {germany});
        }
        return m;
    }

    std::size_t connectRequests(ClientModel& m) { return historyLines(m, "connect.request;").size(); }

    std::shared_ptr<SubscriptionService> service_ = std::make_shared<SubscriptionService>();
    std::shared_ptr<std::atomic<int>> latencyProbes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> running_;
    std::unique_ptr<FakeHelper> helper_;
};

TEST_F(ClientModelStartUpTest, WhatStartUpConnectsAndWhen) {
    struct Row {
        const char* name;
        bool reconnectFlag;
        bool autoConnect;
        bool helper;       // a helper of the required version answers
        bool running;      // it runs a tunnel already (adopted)
        bool location;     // a location before the refresh
        bool refreshFails; // the refresh brings no location
        std::size_t connects;
        // The helper's starts when the refresh's request came: 0, a connect after it; 1, a connect before it.
        std::optional<std::size_t> startsAtRefresh;
        bool keyRemains;
        // A latency test ran: start-up's own at its end, or the one of the refresh after a connection.
        bool latencyTest;
    };
    // Read connects and startsAtRefresh together: 1 and 1 is a connect before the refresh, 1 and 0
    // a connect that had to wait for the refresh to bring a location, 0 and 0 no connect at all.
    const Row rows[] = {
        {"after an update, with a location: at once, the refresh after the connection", true, false, true, false, true,
         false, 1, 1, false, true},
        {"after an update, no location yet: after the refresh", true, false, true, false, false, false, 1, 0, false,
         false},
        {"after an update, still no location after the refresh: the key waits", true, false, true, false, false, true,
         0, 0, true, false},
        {"after an update, the tunnel adopted: the key goes, nothing connects", true, true, true, true, true, false, 0,
         0, false, true},
        {"auto-connect with a location: at once, the refresh after the connection", false, true, true, false, true,
         false, 1, 1, false, true},
        {"auto-connect, no location yet: after the refresh", false, true, true, false, false, false, 1, 0, false,
         false},
        {"auto-connect with the helper missing: never", false, true, false, false, true, false, 0, 0, false, true},
        {"auto-connect with the helper missing and no location: never", false, true, false, false, false, false, 0, 0,
         false, true},
        {"neither: the refresh, then the latency test", false, false, true, false, true, false, 0, 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // startHelper builds the new helper before the assignment destroys the old one; dropping
        // the old one here keeps two from using the same socket path, and leaves the rows without
        // a helper with none.
        helper_.reset();
        std::filesystem::remove_all(directory_.path("home"));
        service_ = std::make_shared<SubscriptionService>();
        service_->failing = row.refreshFails;
        *latencyProbes_ = 0;
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        // Stored only when set, because the check at the end asks whether the key exists, not what
        // it holds.
        if (row.reconnectFlag) {
            defaults_->set("reconnectAfterUpdate", true);
        }
        defaults_->set("autoConnect", row.autoConnect);
        if (row.helper) {
            startHelper(row.running);
        }
        const auto m = model(row.location);
        startUp(*m);
        // The request alone would be true in the middle of the refresh; the busy and refreshing
        // flags let the connect and the refresh finish too.
        ASSERT_TRUE(test::pumpUntil([&] { return service_->requests() == 1 && !m->isBusy() && !m->isRefreshing(); }));
        // Probes may still run in the pool. Waiting for them and then draining the events brings
        // their results in before the counters are read.
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();

        EXPECT_EQ(connectRequests(*m), row.connects);
        {
            const std::lock_guard guard(service_->mutex_);
            EXPECT_EQ(service_->startsAtRequest, std::vector<std::size_t>{row.startsAtRefresh.value_or(0)});
        }
        if (row.connects == 1 && row.helper) {
            EXPECT_EQ(m->state(), ConnectionState::connected());
        }
        if (row.running) {
            EXPECT_EQ(m->state(), ConnectionState::connected());
            // Connected alone could also come from a new start, so the journal has to show that
            // none was received.
            const std::vector<std::string> journal = helper_->journal();
            EXPECT_EQ(std::count(journal.begin(), journal.end(), "received start"), 0);
        }
        EXPECT_EQ(defaults_->value("reconnectAfterUpdate").has_value(), row.keyRemains);
        EXPECT_EQ(*latencyProbes_ > 0, row.latencyTest);
        m->stop();
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }
}

// The automatic latency test waits for the refresh to end.
TEST_F(ClientModelStartUpTest, TheLatencyTestComesOnlyAfterTheRefresh) {
    // Held before the start, so the answer cannot slip through before the checks in the middle.
    service_->hold();
    const auto m = model(true);
    m->start();
    ASSERT_TRUE(test::pumpUntil([&] { return service_->requests() == 1; }));
    // Gives a latency test that did not wait its chance to begin, so the checks below would catch
    // it.
    test::drainEvents();
    EXPECT_TRUE(m->isStarting());
    EXPECT_FALSE(m->isTestingLatency());
    EXPECT_EQ(*latencyProbes_, 0);
    service_->release();
    ASSERT_TRUE(test::pumpUntil([&] { return !m->isStarting(); }));
    EXPECT_TRUE(test::pumpUntil([&] { return *latencyProbes_ > 0; }));
}

} // namespace
} // namespace quenvar
