/*
 * Checks how a resolver bound to one captured interface turns connections into a JSON list of
 * addresses. The policy tests drive the decision rules by hand, without threads or time. The
 * resolver tests put a scripted connector behind it, whose connections become ready or fail on a
 * manual clock; resolve() blocks while they are pending, so such calls run on other threads while
 * the test moves the clock and drains the resolver's queue. The last tests use the real connector
 * with lookups that hang, and run callers against close().
 */
#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/platform/SystemResolver.h"
#include "QuenvarCore/runtime/NativeCapturedResolver.h"
#include "QuenvarCore/runtime/PinnedSocketConnector.h"
#include "tests/support/ManualClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Family = NativeCapturedAddressFamily;
using Outcome = NativeCapturedResolutionPolicy::Outcome;
using test::ManualClock;

// An interface the resolver accepts in name, index and type. The creation test varies these one at
// a time.
const NativeCapturedInterface wired{"qvphy1", 7, InterfaceType::wiredEthernet};

TEST(CapturedResolutionPolicyTest, FamiliesAndTheirRawValues) {
    EXPECT_EQ(nativeCapturedAddressFamily(4), Family::v4);
    EXPECT_EQ(nativeCapturedAddressFamily(6), Family::v6);
    for (const int other : {0, 5, 41, -4}) {
        EXPECT_EQ(nativeCapturedAddressFamily(other), std::nullopt) << other;
    }
    EXPECT_EQ(nativeCapturedAddressFamilies, (std::array<Family, 2>{Family::v4, Family::v6}));
}

// The starting state of the policy tests: both families are registered and neither has ended.
// publish() gives nothing while pending has entries, so the tests clear it by hand before they
// expect an answer.
NativeCapturedResolutionPolicy bothPending() {
    NativeCapturedResolutionPolicy policy;
    policy.registered = policy.pending = {Family::v4, Family::v6};
    return policy;
}

TEST(CapturedResolutionPolicyTest, TheFirstAddressArmsTheGraceAndTheSecondFinishes) {
    NativeCapturedResolutionPolicy policy = bothPending();
    // The outcome tells the caller what to do next: arm starts the grace period for the other
    // family, done finishes now, and ignore changes nothing in the caller's plan.
    EXPECT_EQ(policy.accept(Family::v6, "2001:db8::10"), Outcome::arm);
    EXPECT_EQ(policy.accept(Family::v6, "2001:db8::11"), Outcome::ignore) << "one address per family";
    EXPECT_EQ(policy.publish(), std::nullopt) << "nothing while a family is pending";
    EXPECT_EQ(policy.accept(Family::v4, "198.51.100.10"), Outcome::done);
    EXPECT_TRUE(policy.finishing);
    EXPECT_EQ(policy.accept(Family::v4, "198.51.100.11"), Outcome::ignore);
    // A finishing policy still waits for its families to end. The list then has IPv4 first,
    // although the IPv6 address was accepted first.
    policy.pending.clear();
    EXPECT_EQ(policy.publish(), (std::vector<std::string>{"198.51.100.10", "2001:db8::10"}));
    EXPECT_EQ(policy.publish(), std::nullopt) << "published once";
}

TEST(CapturedResolutionPolicyTest, AcceptIgnoresWhatCannotCount) {
    struct Row {
        const char* name;
        std::function<void(NativeCapturedResolutionPolicy&)> before;
        Family family;
        std::string address;
    };
    // Each preparation changes one thing in a state that would otherwise accept the address. The
    // limit is 128 bytes, so 129 is refused here and 128 passes below; that string of ones also
    // shows that accept() does not parse the address.
    const Row rows[] = {
        {"empty address", {}, Family::v4, ""},
        {"129 bytes", {}, Family::v4, std::string(129, '1')},
        {"family not pending", [](auto& p) { p.pending.erase(Family::v4); }, Family::v4, "198.51.100.10"},
        {"family failed", [](auto& p) { p.failedFamilies.insert(Family::v4); }, Family::v4, "198.51.100.10"},
        {"cancelled", [](auto& p) { p.cancel(); }, Family::v4, "198.51.100.10"},
        {"finishing", [](auto& p) { p.finishing = true; }, Family::v4, "198.51.100.10"},
        {"published", [](auto& p) { p.published = true; }, Family::v4, "198.51.100.10"},
        {"grace already armed", [](auto& p) { p.graceArmed = true; }, Family::v4, "198.51.100.10"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeCapturedResolutionPolicy policy = bothPending();
        // Calling an empty std::function would throw, and the first two rows have no preparation.
        if (row.before) {
            row.before(policy);
        }
        EXPECT_EQ(policy.accept(row.family, row.address), Outcome::ignore);
        // An ignored address must not arm the grace. Rows with a preparation are left out of this
        // check, because one of them arms it by hand.
        EXPECT_FALSE(policy.graceArmed && row.before == nullptr);
    }
    NativeCapturedResolutionPolicy longest = bothPending();
    EXPECT_EQ(longest.accept(Family::v4, std::string(128, '1')), Outcome::arm);
}

TEST(CapturedResolutionPolicyTest, TheGraceFinishesWithOneAddressOrLetsTheNextFinish) {
    NativeCapturedResolutionPolicy one = bothPending();
    ASSERT_EQ(one.accept(Family::v6, "2001:db8::10"), Outcome::arm);
    // True means that an address is there and the resolution can finish with it, without waiting
    // longer for the other family.
    EXPECT_TRUE(one.elapseGrace());
    one.pending.clear();
    EXPECT_EQ(one.publish(), (std::vector<std::string>{"2001:db8::10"}));

    NativeCapturedResolutionPolicy none = bothPending();
    // With no address yet the grace ends without finishing anything, but the policy remembers it.
    // The next address then gives done at once and does not arm a second grace.
    EXPECT_FALSE(none.elapseGrace());
    EXPECT_TRUE(none.graceElapsed);
    EXPECT_EQ(none.accept(Family::v4, "198.51.100.10"), Outcome::done) << "after the grace the first one finishes";

    NativeCapturedResolutionPolicy cancelled = bothPending();
    ASSERT_EQ(cancelled.accept(Family::v4, "198.51.100.10"), Outcome::arm);
    // Cancelling also drops an address that was accepted before. The published list is empty,
    // which differs from nullopt: the resolution is over and has no address.
    cancelled.cancel();
    EXPECT_FALSE(cancelled.elapseGrace());
    cancelled.pending.clear();
    EXPECT_EQ(cancelled.publish(), std::vector<std::string>{}) << "a cancelled policy answers nothing";

    NativeCapturedResolutionPolicy unfinished = bothPending();
    unfinished.failedFamilies = {Family::v4, Family::v6};
    unfinished.pending.clear();
    EXPECT_EQ(unfinished.publish(), std::vector<std::string>{});

    // Both families deliver the same text. accept() does not compare the text with the family, and
    // the repetition is removed when the list is published.
    NativeCapturedResolutionPolicy same = bothPending();
    same.accept(Family::v4, "198.51.100.10");
    same.accept(Family::v6, "198.51.100.10");
    same.pending.clear();
    EXPECT_EQ(same.publish(), (std::vector<std::string>{"198.51.100.10"})) << "no duplicates";
}

TEST(CapturedHostNameTest, HostNamesOfTheAllowList) {
    struct Row {
        std::string host;
        bool allowed;
    };
    const std::string label63(63, 'a');
    // A name needs at least two labels of 1 to 63 characters, made of lower-case letters, digits
    // and inner hyphens. Digits alone pass, as in 1.2. The whole name may have 253 bytes: three
    // labels of 63, three dots and 61 more are 189 + 3 + 61 = 253, and one more character is
    // refused.
    const Row rows[] = {
        {"api.quenvar.example", true},
        {"a.b", true},
        {"xn--d1acufc.xn--p1ai", true},
        {"1.2", true},
        {label63 + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {"localhost", false},
        {"Api.quenvar.example", false},
        {"-api.example", false},
        {"api-.example", false},
        {"api..example", false},
        {".example", false},
        {"example.", false},
        {"api_1.example", false},
        {"api.example:443", false},
        {"", false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), true},  // 253 bytes
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), false}, // 254 bytes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(NativeCapturedResolver::isAllowedHostName(row.host), row.allowed);
    }
}

// A connection layer whose connections become ready or fail when the test's script says, on the manual clock.
class ScriptedConnector final : public NativeCapturedConnector, public std::enable_shared_from_this<ScriptedConnector> {
public:
    struct Step {
        std::chrono::milliseconds at{0};
        NativeCapturedConnectionState state = NativeCapturedConnectionState::ready;
        NativeCapturedPath path;
    };

    ScriptedConnector(std::shared_ptr<SerialQueue> queue, TimerScheduler& timers)
        : queue(std::move(queue))
        , timers(timers) {}

    // The leading true in the path says that the connection runs over the captured interface. The
    // row for a path off the interface writes its step out by hand to set false.
    static Step readyAt(std::chrono::milliseconds at, Family family, std::string address) {
        return {at, NativeCapturedConnectionState::ready, {true, family, std::move(address)}};
    }
    // A failed step carries an empty path, since no peer was reached.
    static Step failedAt(std::chrono::milliseconds at) { return {at, NativeCapturedConnectionState::failed, {}}; }

    // Holds the timers of its scripted steps until it is cancelled or destroyed. Cancelling drops
    // those still to come and reports cancelled exactly once, however often it is called; the
    // destructor cancels too, so a connection that is simply released also reports its end.
    class Connection final : public NativeCapturedConnection {
    public:
        Connection(std::shared_ptr<SerialQueue> queue, Events events)
            : queue_(std::move(queue))
            , events_(std::move(events)) {}
        ~Connection() override { cancel(); }
        void cancel() noexcept override {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            steps_.clear();
            // The event is posted and not called here, so it runs on the resolver's queue and not
            // under this lock. It takes a copy of the callback, because the connection may be gone
            // by the time it runs.
            queue_->post([events = events_] { events({NativeCapturedConnectionState::cancelled, {}}); });
        }
        void keep(Timer step) {
            std::lock_guard lock(mutex_);
            // A connection cancelled while its steps were still being set up takes no further
            // timers.
            if (!cancelled_) {
                steps_.push_back(std::move(step));
            }
        }

    private:
        std::mutex mutex_;
        std::shared_ptr<SerialQueue> queue_;
        Events events_;
        bool cancelled_ = false;
        std::vector<Timer> steps_;
    };

    std::unique_ptr<NativeCapturedConnection> connect(const std::string& host, Family family, Events events) override {
        auto connection = std::make_unique<Connection>(queue, events);
        std::vector<Step> steps;
        {
            std::lock_guard lock(mutex);
            connects.emplace_back(host, family);
            // A family without an entry gets an empty list, so its connection neither becomes
            // ready nor fails and only a time limit ends the wait.
            steps = script[family];
            changed.notify_all();
        }
        // The timers are set after the lock is released, so waitForConnects() can return before
        // they exist. A test that steps the clock afterwards therefore calls settle() first.
        for (const Step& step : steps) {
            connection->keep(timers.once(*queue, step.at, [events, step] { events({step.state, step.path}); }));
        }
        return connection;
    }

    std::size_t connectCount() {
        std::lock_guard lock(mutex);
        return connects.size();
    }

    // Each resolution opens one connection per family, so one resolution counts as two. The limit
    // of 5 s is real time and ends a test whose connections never come.
    bool waitForConnects(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return connects.size() >= count; });
    }

    std::shared_ptr<SerialQueue> queue;
    TimerScheduler& timers;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Family, std::vector<Step>> script;
    std::vector<std::pair<std::string, Family>> connects;
};

class CapturedResolverTest : public ::testing::Test {
protected:
    // Returns null when the resolver refuses the interface or the names. The connector copies
    // script when it is created, so a test has to fill script before this call; a later change has
    // no effect on that resolver.
    std::shared_ptr<NativeCapturedResolver> make(std::set<std::string> allowed = {"api.quenvar.example"},
                                                 NativeCapturedInterface captured = wired) {
        return NativeCapturedResolver::create(
            std::move(captured), std::move(allowed),
            [this](const NativeCapturedInterface&, const std::shared_ptr<SerialQueue>& queue) {
                connector = std::make_shared<ScriptedConnector>(queue, timers);
                connector->script = script;
                return connector;
            },
            timers);
    }

    std::future<std::string> resolving(const std::shared_ptr<NativeCapturedResolver>& resolver,
                                       std::string host = "api.quenvar.example") {
        // The task holds its own reference to the resolver, which therefore lives until the call
        // has returned.
        return std::async(std::launch::async, [resolver, host] { return resolver->resolve(host); });
    }

    // Everything due by now has run on the resolver's queue, including what it set off there.
    void settle() {
        // Syncing with an empty task returns once the work queued before it has run. That work can
        // set timers or post more, so timers and queue are drained in turn several times.
        for (int round = 0; round < 3; ++round) {
            timers.settle();
            connector->queue->sync([] {});
        }
    }

    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        settle();
    }

    // Whether the answer is there (waiting a little for it) or comes (waiting long for it).
    static bool answeredYet(std::future<std::string>& answer) {
        return answer.wait_for(100ms) == std::future_status::ready;
    }
    static bool answered(std::future<std::string>& answer) { return answer.wait_for(5s) == std::future_status::ready; }

    ManualClock clock;
    // Declared before the connector, which keeps a reference to it, and so destroyed after it.
    TimerScheduler timers{clock};
    std::map<Family, std::vector<ScriptedConnector::Step>> script;
    std::shared_ptr<ScriptedConnector> connector;
};

TEST_F(CapturedResolverTest, CreationRefusesOtherInterfacesAndBadAllowLists) {
    // 32 names are the most a list may have, and the set with one name more must be refused.
    std::set<std::string> thirtyTwo;
    for (int index = 0; index < 32; ++index) {
        thirtyTwo.insert("host" + std::to_string(index) + ".example");
    }
    std::set<std::string> thirtyThree = thirtyTwo;
    thirtyThree.insert("host32.example");
    struct Row {
        const char* name;
        NativeCapturedInterface captured;
        std::set<std::string> allowed;
        bool created;
    };
    const std::set<std::string> one{"api.quenvar.example"};
    // The loopback and tunnel rows carry the wired type, so the name alone has to rule them out. A
    // single bad name refuses the whole list; it is not dropped so that the rest can be used.
    const Row rows[] = {
        {"wired", wired, one, true},
        {"Wi-Fi", {"wlp2s0", 3, InterfaceType::wifi}, one, true},
        {"cellular", {"wwan0", 4, InterfaceType::cellular}, one, true},
        {"32 names", wired, thirtyTwo, true},
        {"other type", {"qvphy1", 7, InterfaceType::other}, one, false},
        {"loopback name", {"lo", 1, InterfaceType::wiredEthernet}, one, false},
        {"tunnel name", {"tun0", 9, InterfaceType::wiredEthernet}, one, false},
        {"name the rule refuses", {"eth0.100", 9, InterfaceType::wiredEthernet}, one, false},
        {"index 0", {"qvphy1", 0, InterfaceType::wiredEthernet}, one, false},
        {"no names", wired, {}, false},
        {"33 names", wired, thirtyThree, false},
        {"an upper-case name", wired, {"Api.quenvar.example"}, false},
        {"a one-label name", wired, {"localhost"}, false},
        {"a 64-character label", wired, {std::string(64, 'a') + ".example"}, false},
        {"a label beginning with -", wired, {"-api.example"}, false},
        {"one bad name among good ones", wired, {"api.quenvar.example", "bad_name.example"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(make(row.allowed, row.captured) != nullptr, row.created);
    }
}

// One timeline: what each family's connection does and when, how the clock moves, and the JSON
// text expected at the end. An empty answer means that no address was found.
struct Timing {
    const char* name;
    std::vector<ScriptedConnector::Step> v4;
    std::vector<ScriptedConnector::Step> v6;
    // Advances of the clock, in order; the answer must come after the last one, and not before it unless it is 0.
    std::vector<std::chrono::milliseconds> advances;
    std::string answer;
};

// Two spans explain the advances. The grace ends 200 ms after the first address, hence 199 ms and
// then 1 ms, and a resolution with nothing to show ends after 3 s, hence 2,999 ms and then 1 ms.
// Two addresses finish at once, and two failures do so without waiting for the limit.
TEST_F(CapturedResolverTest, AnswersFollowTheConnectionsInTime) {
    using S = ScriptedConnector;
    // In the row that loses its address, IPv4 arms the grace at 0 and fails at 50 ms. IPv6 arrives
    // at 120 ms without starting a new grace, so the answer comes at 50 + 70 + 79 + 1 = 200 ms and
    // not at 320. In the row after it the grace runs out at 200 ms with no address left, so the
    // one at 500 ms is answered immediately and not after another 200 ms.
    const Timing rows[] = {
        {"both at once: IPv4 first",
         {S::readyAt(0ms, Family::v4, "198.51.100.10")},
         {S::readyAt(0ms, Family::v6, "2001:db8::10")},
         {0ms},
         R"(["198.51.100.10","2001:db8::10"])"},
        {"IPv6 at 0 and IPv4 at 100 ms",
         {S::readyAt(100ms, Family::v4, "198.51.100.10")},
         {S::readyAt(0ms, Family::v6, "2001:db8::10")},
         {99ms, 1ms},
         R"(["198.51.100.10","2001:db8::10"])"},
        {"IPv4 at 250 ms comes after the grace",
         {S::readyAt(250ms, Family::v4, "198.51.100.10")},
         {S::readyAt(0ms, Family::v6, "2001:db8::10")},
         {199ms, 1ms},
         R"(["2001:db8::10"])"},
        {"IPv4 alone, the other family refused",
         {S::readyAt(0ms, Family::v4, "198.51.100.10")},
         {S::failedAt(0ms)},
         {199ms, 1ms},
         R"(["198.51.100.10"])"},
        {"both refused", {S::failedAt(0ms)}, {S::failedAt(30ms)}, {30ms}, ""},
        {"a family that fails after it was accepted loses its address; the grace still runs",
         {S::readyAt(0ms, Family::v4, "198.51.100.10"), S::failedAt(50ms)},
         {S::readyAt(120ms, Family::v6, "2001:db8::10")},
         {50ms, 70ms, 79ms, 1ms},
         R"(["2001:db8::10"])"},
        {"after the grace the first address finishes at once",
         {S::readyAt(500ms, Family::v4, "198.51.100.10")},
         {S::readyAt(0ms, Family::v6, "2001:db8::10"), S::failedAt(10ms)},
         {10ms, 489ms, 1ms},
         R"(["198.51.100.10"])"},
        {"a path off the interface is not taken",
         {{0ms, NativeCapturedConnectionState::ready, {false, Family::v4, "198.51.100.10"}}},
         {S::readyAt(0ms, Family::v6, "2001:db8::10")},
         {199ms, 1ms},
         R"(["2001:db8::10"])"},
        {"a peer of the other family is not taken",
         {{0ms, NativeCapturedConnectionState::ready, {true, Family::v6, "2001:db8::99"}}},
         {S::failedAt(0ms)},
         {2999ms, 1ms},
         ""},
        {"an address over 128 bytes is not taken",
         {S::readyAt(0ms, Family::v4, std::string(129, '1'))},
         {S::failedAt(0ms)},
         {2999ms, 1ms},
         ""},
        {"nothing within 3 s", {}, {}, {2999ms, 1ms}, ""},
    };
    for (const Timing& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before make(), which hands a copy to the connector of this row.
        script = {{Family::v4, row.v4}, {Family::v6, row.v6}};
        const auto resolver = make();
        ASSERT_NE(resolver, nullptr);
        std::future<std::string> answer = resolving(resolver);
        ASSERT_TRUE(connector->waitForConnects(2));
        // Lets the steps at 0 ms run and the timers get set before the clock moves, or the
        // advances would count from the wrong moment.
        settle();
        for (std::size_t step = 0; step < row.advances.size(); ++step) {
            // Tested just before the last advance: with 199 ms and 1 ms, the answer must be
            // missing at 199 and there at 200. A last advance of 0 is skipped, because the answer
            // may already have come.
            if (step + 1 == row.advances.size() && row.advances[step] > 0ms) {
                EXPECT_FALSE(answeredYet(answer)) << "answered early";
            }
            advance(row.advances[step]);
        }
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(answer.get(), row.answer);
        // join() is only accepted after close(), and it has to succeed before the next row
        // replaces the connector.
        resolver->close();
        EXPECT_TRUE(resolver->join(1000));
    }
}

TEST_F(CapturedResolverTest, RefusalsAnswerAtOnce) {
    script = {};
    const auto resolver = make({"api.quenvar.example", "other.quenvar.example"});
    // Names are compared exactly as given, so upper case or a final dot does not match the listed
    // name. These calls run on the test's own thread and open no connection.
    EXPECT_EQ(resolver->resolve("API.quenvar.example"), "");
    EXPECT_EQ(resolver->resolve("api.quenvar.example."), "");
    EXPECT_EQ(resolver->resolve("unlisted.example"), "");
    EXPECT_EQ(connector->connectCount(), 0u);

    // Four tasks wait for connections that never come; a fifth is refused without waiting.
    std::vector<std::future<std::string>> live;
    // Four resolutions with two families each make the eight connections awaited below.
    for (int index = 0; index < 4; ++index) {
        live.push_back(resolving(resolver));
    }
    ASSERT_TRUE(connector->waitForConnects(8));
    // This name is on the list, so the four running tasks are the reason for the refusal. Nothing
    // moves the clock here, so a call that waited would never come back.
    EXPECT_EQ(resolver->resolve("other.quenvar.example"), "");
    EXPECT_EQ(connector->connectCount(), 8u);

    EXPECT_FALSE(resolver->join(1000)) << "join before close";
    // Closing alone answers the four waiting calls with an empty text; their time limit never
    // passes on the manual clock.
    resolver->close();
    for (std::future<std::string>& answer : live) {
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(answer.get(), "");
    }
    EXPECT_EQ(resolver->resolve("api.quenvar.example"), "") << "closed";
    EXPECT_EQ(connector->connectCount(), 8u);
    // join() takes 1 to 60,000 ms. Values outside that range return false even though no task is
    // left to wait for.
    EXPECT_FALSE(resolver->join(0));
    EXPECT_FALSE(resolver->join(60'001));
    EXPECT_FALSE(resolver->join(-1));
    EXPECT_TRUE(resolver->join(60'000));
}

TEST_F(CapturedResolverTest, JoinWaitsForTasksToEnd) {
    // With no script the connections report nothing, so only the limit of 3 s can end the
    // resolution.
    script = {};
    const auto resolver = make();
    std::future<std::string> answer = resolving(resolver);
    ASSERT_TRUE(connector->waitForConnects(2));
    settle();
    // The caller gives up at 3 s; its task still runs until its cancellation is through.
    advance(3000ms);
    ASSERT_TRUE(answered(answer));
    EXPECT_EQ(answer.get(), "");
    resolver->close();
    // One millisecond is enough, because advance() has already drained the queue and the cancelled
    // connections have reported their end.
    EXPECT_TRUE(resolver->join(1));
}

// A caller who stops waiting leaves its task to its cancellation; a late connection changes nothing.
TEST_F(CapturedResolverTest, ATimedOutTaskEndsWithoutAnAnswer) {
    using S = ScriptedConnector;
    // This address is due 500 ms after the caller has given up. The later advance moves the clock
    // to 4,000 ms, past that point, and the task must still end cleanly enough for join() to
    // succeed.
    script = {{Family::v4, {S::readyAt(3500ms, Family::v4, "198.51.100.10")}}, {Family::v6, {}}};
    const auto resolver = make();
    std::future<std::string> answer = resolving(resolver);
    ASSERT_TRUE(connector->waitForConnects(2));
    settle();
    advance(3000ms);
    ASSERT_TRUE(answered(answer));
    EXPECT_EQ(answer.get(), "");
    advance(1000ms);
    resolver->close();
    EXPECT_TRUE(resolver->join(1));
}

class OtherLinks final : public InterfaceClassifier {
public:
    // A fixed answer for every name, so the classification does not depend on the interfaces of
    // the machine that runs the test.
    InterfaceType type(std::string_view) noexcept override { return InterfaceType::other; }
};

// The real connection layer over lookups that never return: each resolution's lookups hang, the resolver's cap of 8
// running lookups holds the threads, and the resolutions beyond it end at once.
TEST_F(CapturedResolverTest, LookupsThatNeverReturnLeaveAtMostEightThreads) {
    // The state shared with the hanging lookups: inside counts those running now and most keeps
    // the highest count seen. The lookup function holds it through a shared pointer, so it still
    // exists for lookups that wake at the very end.
    struct Hanging {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
    };
    auto hanging = std::make_shared<Hanging>();
    auto systemResolver = std::make_shared<GetAddrInfoResolver>([hanging](const std::string&, int) {
        const int now = ++hanging->inside;
        hanging->most = std::max(hanging->most.load(), now);
        std::unique_lock lock(hanging->mutex);
        // The predicate keeps a lookup waiting through spurious wake-ups until release is set.
        hanging->released.wait(lock, [&] { return hanging->release; });
        --hanging->inside;
        return SystemAddressLookup{.code = EAI_AGAIN, .addresses = {}};
    });
    std::shared_ptr<SerialQueue> queue;
    const auto resolver = NativeCapturedResolver::create(
        wired, {"api.quenvar.example"},
        [&](const NativeCapturedInterface& captured, const std::shared_ptr<SerialQueue>& resolverQueue) {
            // settle() goes through the fixture's connector, which this test does not create, so
            // the resolver's queue is kept here to be drained directly.
            queue = resolverQueue;
            return std::make_shared<PinnedSocketConnector>(captured, resolverQueue, systemResolver,
                                                           std::make_shared<OtherLinks>());
        },
        timers);
    ASSERT_NE(resolver, nullptr);
    // The first round starts four resolutions with two lookups each and fills all eight places.
    // The lookups stay hanging after their resolutions have ended, so the two later rounds find no
    // place free.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<std::string>> answers;
        for (int index = 0; index < 4; ++index) {
            answers.push_back(resolving(resolver));
        }
        if (round == 0) {
            // Polls for up to 5 s of real time, because the lookups start on threads the manual
            // clock does not control.
            for (int wait = 0; wait < 500 && hanging->inside.load() < 8; ++wait) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(hanging->inside.load(), 8);
        }
        // Once eight hang, later lookups are refused at once and their resolutions answer without waiting.
        for (int wait = 0; wait < 300; ++wait) {
            // Up to 300 steps of 100 ms are 30 s on the manual clock, well beyond the 3 s after
            // which a resolution gives up. The loop stops as soon as all four answers are there.
            clock.advance(100ms);
            timers.settle();
            queue->sync([] {});
            if (std::all_of(answers.begin(), answers.end(),
                            [](auto& answer) { return answer.wait_for(0s) == std::future_status::ready; })) {
                break;
            }
        }
        for (std::future<std::string>& answer : answers) {
            ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(answer.get(), "");
        }
    }
    EXPECT_LE(systemResolver->runningLookups(), 8u);
    EXPECT_LE(hanging->most.load(), 8);
    // The eight lookups are still hanging here, so join() must wait for the resolver's tasks and
    // not for the lookup threads.
    resolver->close();
    EXPECT_TRUE(resolver->join(1000));
    {
        std::lock_guard lock(hanging->mutex);
        // Released only after the checks, so the counts above describe hanging lookups. The flag
        // is set under the lock, so no thread can test it and then miss the notification.
        hanging->release = true;
    }
    hanging->released.notify_all();
}

// Callers on several threads, closing among them: run under the thread sanitizer.
TEST_F(CapturedResolverTest, ConcurrentResolutionsAndCloseDoNotRace) {
    using S = ScriptedConnector;
    script = {{Family::v4, {S::readyAt(0ms, Family::v4, "198.51.100.10")}},
              {Family::v6, {S::readyAt(0ms, Family::v6, "2001:db8::10")}}};
    const auto resolver = make();
    std::atomic<bool> stop{false};
    // Scripted steps come due only when the manual clock moves, so this thread keeps it moving
    // while the callers block. It runs until join() has returned, in case the remaining tasks need
    // time to pass.
    std::thread ticker([&] {
        while (!stop) {
            clock.advance(50ms);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> odd{0};
    for (int caller = 0; caller < 6; ++caller) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                const std::string answer = resolver->resolve("api.quenvar.example");
                // An empty answer is allowed, since six callers can exceed the four tasks and the
                // resolver closes midway. A list with one address counts as odd, because both
                // families are ready at 0 ms.
                if (!answer.empty() && answer != R"(["198.51.100.10","2001:db8::10"])") {
                    ++odd;
                }
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    // May fall in the middle of running resolutions. Calls made after it get an empty answer at
    // once, so the callers finish their remaining rounds quickly.
    resolver->close();
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(resolver->join(5000));
    stop = true;
    ticker.join();
    EXPECT_EQ(odd.load(), 0);
}

} // namespace
} // namespace quenvar
