/*
 * Drives the model's latency test through a probe whose answers the test holds back, so that the
 * number in flight, the arrival of single figures and the fate of late answers can be checked at
 * known moments. The fixture gives the gate's function to the model; a call blocks until its host
 * is released and then returns the answer from the table. A typical test fills the table, starts
 * the run, waits for a known number of running probes, releases some or all and pumps events until
 * the model has taken the results. One test uses a probe that answers at once instead, to make
 * finishes collide.
 */
#include "QuenvarCore/base/Localized.h"
#include "tests/unit/app/ModelFixture.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace quenvar {
namespace {

using test::location;
using test::pumpUntil;

// Probes that wait until the test releases their host, answering from a table; it notes how many run at once.
class GatedProbe : public std::enable_shared_from_this<GatedProbe> {
public:
    // Filled before a run starts, since the tests write it without the lock that the probes hold
    // when reading. A host missing here answers with no figure.
    std::map<std::string, std::optional<std::int64_t>> answers;

    std::function<std::optional<std::int64_t>(const std::string&, std::uint16_t)> function() {
        // Holding the gate by shared pointer lets a running probe outlive the gate's replacement
        // in the fixture; the object therefore has to be owned by a shared_ptr already.
        return [self = shared_from_this()](const std::string& host, std::uint16_t port) {
            return self->probe(host, port);
        };
    }
    void release(const std::string& host) {
        const std::lock_guard guard(mutex_);
        released_.insert(host);
        // The waiters wait for different hosts, so waking a single one could pick a probe that
        // must go on waiting. A release also lasts: a probe that arrives later for this host
        // passes straight through.
        changed_.notify_all();
    }
    void releaseAll() {
        const std::lock_guard guard(mutex_);
        releaseAll_ = true;
        changed_.notify_all();
    }
    int running() {
        const std::lock_guard guard(mutex_);
        return running_;
    }
    int mostAtOnce() {
        const std::lock_guard guard(mutex_);
        return mostAtOnce_;
    }
    std::vector<std::string> hosts() {
        const std::lock_guard guard(mutex_);
        return hosts_;
    }

private:
    std::optional<std::int64_t> probe(const std::string& host, std::uint16_t) {
        std::unique_lock lock(mutex_);
        // Noted before the wait, so a blocked probe is listed too. With three running and a peak
        // of three, the next arrival makes both four.
        hosts_.push_back(host);
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        // Waiting gives up the mutex, so further probes can enter and the test can read the
        // counts. The condition is checked before sleeping, which covers a release that came
        // early.
        changed_.wait(lock, [&] { return releaseAll_ || released_.count(host) > 0; });
        --running_;
        return answers[host];
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> released_;
    bool releaseAll_ = false;
    int running_ = 0;
    int mostAtOnce_ = 0;
    std::vector<std::string> hosts_;
};

ServerProfile endpoint(std::string name, std::string id, std::string host) {
    ServerProfile profile = location(std::move(name), std::move(id));
    profile.endpointHost = std::move(host);
    profile.endpointPort = 443;
    profile.configData = "{\"outbounds\":[]}";
    return profile;
}

class ClientModelLatencyTest : public test::ModelFixture {
protected:
    // A failed assertion can end a test with probes still blocked; this lets them go before the
    // fixture's members and base are torn down.
    ~ClientModelLatencyTest() override { probe->releaseAll(); }

    std::unique_ptr<ClientModel> makeProbingModel(std::vector<ServerProfile> profiles, bool preview = false) {
        ClientModelDependencies with = dependencies();
        // Binds the gate held at this moment, so a test that replaces probe must do so before
        // making its model.
        with.latencyProbe = probe->function();
        auto model = std::make_unique<ClientModel>(std::move(with), preview);
        ClientModelTestAccess::setProfiles(*model, std::move(profiles));
        return model;
    }

    static const ServerProfile& profileOf(ClientModel& model, std::string_view id) {
        for (const ServerProfile& profile : model.profiles()) {
            if (profile.id == id) {
                return profile;
            }
        }
        // An unknown id is a mistake in the test itself, so it throws instead of returning some
        // default that might match an expectation.
        throw std::logic_error("no such profile");
    }

    // An automatic and a bypass location, six with endpoints (h1...h6) and one without.
    static std::vector<ServerProfile> standardProfiles() {
        std::vector<ServerProfile> profiles{ServerProfile::automatic()};
        for (int index = 1; index <= 6; ++index) {
            const std::string number = std::to_string(index);
            profiles.push_back(endpoint("Страна " + number, "ID-" + number, "h" + number + ".example"));
        }
        profiles.push_back(location("Без адреса", "ID-NONE"));
        profiles.push_back(endpoint("Обход белых списков", "ID-BYPASS", "bypass.example"));
        return profiles;
    }

    std::shared_ptr<GatedProbe> probe = std::make_shared<GatedProbe>();
};

TEST_F(ClientModelLatencyTest, AtMostFourInFlightEachFigureAsItComes) {
    probe->answers = {{"h1.example", 31}, {"h2.example", 12}, {"h3.example", std::nullopt},
                      {"h4.example", 7},  {"h5.example", 50}, {"h6.example", 1}};
    auto model = makeProbingModel(standardProfiles());
    model->startLatencyTest(true);

    // No event is pumped before these checks, so the marks are set by the start itself. ID-NONE
    // becomes pending too, although it has no address to probe.
    EXPECT_TRUE(model->isTestingLatency());
    EXPECT_EQ(profileOf(*model, automaticProfileID).latencyCheckState, LatencyCheckState::idle);
    EXPECT_EQ(profileOf(*model, "ID-BYPASS").latencyCheckState, LatencyCheckState::idle);
    EXPECT_EQ(profileOf(*model, "ID-1").latencyCheckState, LatencyCheckState::pending);
    EXPECT_EQ(profileOf(*model, "ID-NONE").latencyCheckState, LatencyCheckState::pending);
    ASSERT_TRUE(pumpUntil([&] { return probe->running() == 4; }));

    // This relies on h2 being among the first four to start. Releasing it alone takes the count
    // from 4 to 3, and the fifth candidate brings it back to 4.
    probe->release("h2.example");
    ASSERT_TRUE(pumpUntil([&] { return profileOf(*model, "ID-2").latencyCheckState == LatencyCheckState::complete; }));
    EXPECT_EQ(profileOf(*model, "ID-2").latency, 12);
    EXPECT_EQ(profileOf(*model, "ID-1").latencyCheckState, LatencyCheckState::pending);
    ASSERT_TRUE(pumpUntil([&] { return probe->running() == 4; })) << "the next candidate takes the free place";

    probe->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return !model->isTestingLatency(); }));
    EXPECT_EQ(probe->mostAtOnce(), 4);
    const std::vector<std::string> probed = probe->hosts();
    // Compared as a set because the order of arrival may differ between threads; the size check
    // then rules out a host probed twice.
    EXPECT_EQ(
        std::set<std::string>(probed.begin(), probed.end()),
        (std::set<std::string>{"h1.example", "h2.example", "h3.example", "h4.example", "h5.example", "h6.example"}));
    EXPECT_EQ(probed.size(), 6u);
    struct Expected {
        const char* id;
        std::optional<int> latency;
        LatencyCheckState state;
    };
    // ID-3 was probed and gave no answer, while ID-NONE had nothing to probe; both end complete
    // without a figure.
    const Expected rows[] = {
        {"ID-1", 31, LatencyCheckState::complete},
        {"ID-3", std::nullopt, LatencyCheckState::complete},
        {"ID-6", 1, LatencyCheckState::complete},
        {"ID-NONE", std::nullopt, LatencyCheckState::complete},
        {automaticProfileID.data(), std::nullopt, LatencyCheckState::idle},
        {"ID-BYPASS", std::nullopt, LatencyCheckState::idle},
    };
    for (const Expected& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(profileOf(*model, row.id).latency, row.latency);
        EXPECT_EQ(profileOf(*model, row.id).latencyCheckState, row.state);
    }
    // A run that finishes undisturbed leaves 10 here; the spoiled runs in the last test leave 0.
    EXPECT_EQ(model->latencySecondsRemaining(), 10);
    EXPECT_EQ(model->diagnostics(), localized("ui.latencyUpdated"));
}

TEST_F(ClientModelLatencyTest, ProbesFinishingTogetherAreEachTakenOnce) {
    // Probes that answer at once, so that several finish while the test is still taking the last one.
    std::vector<ServerProfile> profiles;
    for (int index = 0; index < 64; ++index) {
        profiles.push_back(endpoint("Страна", "ID-" + std::to_string(index), std::to_string(index) + ".example"));
    }
    // Whether finishes overlap depends on timing, so the run is repeated with a new model to give
    // a collision more chances.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ClientModelDependencies with = dependencies();
        auto calls = std::make_shared<std::atomic<int>>(0);
        with.latencyProbe = [calls](const std::string& host, std::uint16_t) -> std::optional<std::int64_t> {
            ++*calls;
            // The conversion stops at the dot: "7.example" gives 7 and so the figure 8, which lets
            // the check below notice a result credited to the wrong location.
            return std::stoll(host) + 1;
        };
        ClientModel model(std::move(with));
        ClientModelTestAccess::setProfiles(model, profiles);
        model.startLatencyTest(false);
        ASSERT_TRUE(pumpUntil([&] { return !model.isTestingLatency(); }));
        EXPECT_EQ(calls->load(), 64);
        for (int index = 0; index < 64; ++index) {
            EXPECT_EQ(profileOf(model, "ID-" + std::to_string(index)).latency, index + 1);
        }
    }
}

TEST_F(ClientModelLatencyTest, StartsOnlyWhenNothingElseHolds) {
    struct Row {
        const char* name;
        bool preview;
        bool busy;
        bool empty;
    };
    const Row rows[] = {
        {"a preview", true, false, false},
        {"a busy model", false, true, false},
        {"no locations", false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeProbingModel(row.empty ? std::vector<ServerProfile>{} : standardProfiles(), row.preview);
        if (row.busy) {
            model->setState(ConnectionState::connecting());
        }
        model->startLatencyTest(false);
        EXPECT_FALSE(model->isTestingLatency());
        for (const ServerProfile& profile : model->profiles()) {
            EXPECT_EQ(profile.latencyCheckState, LatencyCheckState::idle);
        }
    }
    test::drainEvents();
    // The rows share one gate, and it lists a host before blocking, so a single check after the
    // loop covers all three.
    EXPECT_TRUE(probe->hosts().empty());
}

TEST_F(ClientModelLatencyTest, ASecondStartWhileOneRunsDoesNothing) {
    auto model = makeProbingModel(standardProfiles());
    model->startLatencyTest(false);
    ASSERT_TRUE(pumpUntil([&] { return probe->running() == 4; }));
    // Four probes are held at this point and two candidates still wait. The total of 6 below shows
    // that this call neither restarted the run nor added probes of its own.
    model->startLatencyTest(true);
    probe->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return !model->isTestingLatency(); }));
    EXPECT_EQ(probe->hosts().size(), 6u);
    EXPECT_NE(model->diagnostics(), localized("ui.latencyUpdated")); // the second start's announcement never came
}

TEST_F(ClientModelLatencyTest, ALocationChangedWhileItsProbeRanIsLeftWithoutAFigure) {
    probe->answers = {{"h1.example", 20}};
    auto model = makeProbingModel({endpoint("Страна", "ID-1", "h1.example")});
    model->startLatencyTest(false);
    ASSERT_TRUE(pumpUntil([&] { return probe->running() == 1; }));
    // The id and the host stay the same, so the profile can still be found when the answer 20
    // arrives; the changed configuration alone makes the model drop it. The mark then returns to
    // idle instead of staying pending.
    ClientModelTestAccess::profiles(*model)[0].configData = "{\"outbounds\":[{}]}";
    EXPECT_EQ(profileOf(*model, "ID-1").latencyCheckState, LatencyCheckState::pending);
    probe->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return !model->isTestingLatency(); }));
    EXPECT_EQ(profileOf(*model, "ID-1").latency, std::nullopt);
    EXPECT_EQ(profileOf(*model, "ID-1").latencyCheckState, LatencyCheckState::idle);
}

TEST_F(ClientModelLatencyTest, AConnectOrANewerTestSpoilsTheRest) {
    struct Row {
        const char* name;
        std::function<void(ClientModel&)> spoil;
        LatencyCheckState leftState; // of the locations without a figure
    };
    const Row rows[] = {
        {"the model begins connecting", [](ClientModel& model) { model.setState(ConnectionState::connecting()); },
         LatencyCheckState::idle},
        // The profiles belong to the newer test: its pending marks stay.
        {"a newer test", [](ClientModel& model) { ClientModelTestAccess::raiseLatencyGeneration(model); },
         LatencyCheckState::pending},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's gate stays open for all hosts and keeps its list, so reusing it would
        // let probes through at once and upset the counts of 4.
        probe = std::make_shared<GatedProbe>();
        probe->answers = {{"h1.example", 5}, {"h2.example", 6}};
        auto model = makeProbingModel(standardProfiles());
        model->startLatencyTest(true);
        ASSERT_TRUE(pumpUntil([&] { return probe->running() == 4; }));
        row.spoil(*model);
        probe->release("h1.example");
        // The run is spoiled before this release, so the free place is not refilled: the count
        // goes from 4 to 3, and the total of hosts stays at 4 to the end.
        ASSERT_TRUE(pumpUntil([&] { return probe->running() == 3; }));
        test::drainEvents();
        EXPECT_TRUE(model->isTestingLatency()) << "the probes that run are waited for";
        EXPECT_EQ(profileOf(*model, "ID-1").latencyCheckState, LatencyCheckState::pending) << "not taken";

        probe->releaseAll();
        ASSERT_TRUE(pumpUntil([&] { return !model->isTestingLatency(); }));
        EXPECT_EQ(probe->hosts().size(), 4u) << "no further candidate starts";
        // Four ways to miss a figure: ID-1 answered after the spoiling while others still ran,
        // ID-2 had an answer of 6 that came with the final release, ID-5 was still waiting for a
        // place, and ID-NONE had no address.
        for (const char* id : {"ID-1", "ID-2", "ID-5", "ID-NONE"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(profileOf(*model, id).latency, std::nullopt);
            EXPECT_EQ(profileOf(*model, id).latencyCheckState, row.leftState);
        }
        EXPECT_EQ(model->latencySecondsRemaining(), 0);
        EXPECT_NE(model->diagnostics(), localized("ui.latencyUpdated"));
    }
}

} // namespace
} // namespace quenvar
