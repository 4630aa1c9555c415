/*
 * Checks the two ways into GetAddrInfoResolver: lookup, which waits up to a time-out and counts
 * addresses by family, and lookUpAddresses, which hands its answer to a callback. The early tests
 * use names that need no network. The last one puts in a lookup function that blocks until
 * released, so the limit of eight running lookups can be reached, held and lifted in a known
 * order.
 */
#include "QuenvarCore/platform/SystemResolver.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// Only names that never leave the machine: address literals and the hosts file's localhost.
TEST(SystemResolverTest, CountsDistinctAddressesPerFamily) {
    struct Row {
        const char* host;
        int ipv4;
        int ipv6;
    };
    const Row rows[] = {{"127.0.0.1", 1, 0}, {"::1", 0, 1}};
    GetAddrInfoResolver resolver;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const SystemLookup lookup = resolver.lookup(row.host, 5s, {});
        EXPECT_EQ(lookup.code, 0);
        EXPECT_EQ(lookup.ipv4, row.ipv4);
        EXPECT_EQ(lookup.ipv6, row.ipv6);
    }
}

TEST(SystemResolverTest, LocalhostComesFromTheHostsFile) {
    const SystemLookup lookup = GetAddrInfoResolver().lookup("localhost", 5s, {});
    EXPECT_EQ(lookup.code, 0);
    // The hosts file may give localhost an address in one family or in both, so only the sum is
    // checked.
    EXPECT_GE(lookup.ipv4 + lookup.ipv6, 1);
}

TEST(SystemResolverTest, AStoppedCallerIsAnsweredWithoutALookup) {
    std::stop_source stopped;
    stopped.request_stop();
    const SystemLookup lookup = GetAddrInfoResolver().lookup("127.0.0.1", 5s, stopped.get_token());
    // The same literal resolves when nobody has asked to stop, so this code and the zero count
    // come from the stop request.
    EXPECT_EQ(lookup.code, EAI_AGAIN);
    EXPECT_EQ(lookup.ipv4, 0);
}

// Waits for one family's answer.
SystemAddressLookup addressesOf(SystemResolver& resolver, const std::string& host, int family) {
    // Shared with the callback because the future becomes ready while set_value is still running
    // on the other thread. A promise local to this function could be destroyed under it.
    auto answer = std::make_shared<std::promise<SystemAddressLookup>>();
    auto found = answer->get_future();
    resolver.lookUpAddresses(host, family, [answer](SystemAddressLookup result) { answer->set_value(result); });
    EXPECT_EQ(found.wait_for(5s), std::future_status::ready);
    return found.get();
}

TEST(SystemResolverTest, LooksUpOneFamilyAtATime) {
    GetAddrInfoResolver resolver;
    using Addresses = std::vector<std::string>;
    EXPECT_EQ(addressesOf(resolver, "127.0.0.1", AF_INET).addresses, Addresses{"127.0.0.1"});
    EXPECT_EQ(addressesOf(resolver, "::1", AF_INET6).addresses, Addresses{"::1"});
    // An IPv4-mapped address stays an IPv6 answer and keeps its mapped spelling.
    EXPECT_EQ(addressesOf(resolver, "::ffff:127.0.0.1", AF_INET6).addresses, Addresses{"::ffff:127.0.0.1"});
    const SystemAddressLookup wrongFamily = addressesOf(resolver, "127.0.0.1", AF_INET6);
    EXPECT_NE(wrongFamily.code, 0);
    EXPECT_TRUE(wrongFamily.addresses.empty());

    // Another family is refused on the calling thread, before any lookup.
    std::thread::id answeredOn;
    // The callback writes this without a lock, and the thread check below confirms that it ran on
    // this thread. A callback that never ran would leave a default id, which equals no running
    // thread.
    int code = 0;
    resolver.lookUpAddresses("127.0.0.1", AF_UNIX, [&](SystemAddressLookup result) {
        answeredOn = std::this_thread::get_id();
        code = result.code;
    });
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    EXPECT_EQ(code, EAI_FAMILY);
}

// A resolver whose lookups hang until released, as they do against a DNS server that never answers.
class HangingLookups {
public:
    // The returned function captures this, so the object must outlive every lookup that uses it.
    GetAddrInfoResolver::Resolve resolve() {
        return [this](const std::string&, int family) {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets all eight lookups be inside at once. After
            // release the predicate is already true, so later lookups pass straight through.
            changed_.wait(lock, [this] { return released_; });
            return SystemAddressLookup{.code = 0, .addresses = {family == AF_INET6 ? "2001:db8::1" : "192.0.2.1"}};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // False after five seconds, so a lookup that never starts fails the test instead of hanging
    // it.
    bool waitForEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    // Serves both directions, arrivals for the test and the release for the lookups; hence
    // notify_all and a predicate on each wait.
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

TEST(SystemResolverTest, EightHangingLookupsSaturateTheResolverUntilOneEnds) {
    HangingLookups hanging;
    GetAddrInfoResolver resolver(hanging.resolve());
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<SystemAddressLookup> answers;
    // Answers come from several lookup threads, so the vector is guarded.
    const auto record = [&](SystemAddressLookup result) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(result));
        answered.notify_all();
    };

    // Abandoned waits keep their threads, and those count.
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(resolver.lookup("hangs.example", 10ms, {}).code, EAI_AGAIN);
    }
    for (int index = 0; index < 6; ++index) {
        resolver.lookUpAddresses("hangs.example", index % 2 == 0 ? AF_INET : AF_INET6, record);
    }
    // The calls above return before their threads need have entered the hanging function. Two
    // abandoned waits and six callbacks make the eight.
    ASSERT_TRUE(hanging.waitForEntered(8));
    EXPECT_EQ(resolver.runningLookups(), 8u);

    // A ninth needs a thread the resolver will not start: answered at once, on the calling thread.
    const auto started = std::chrono::steady_clock::now();
    std::thread::id answeredOn;
    int code = 0;
    resolver.lookUpAddresses("hangs.example", AF_INET, [&](SystemAddressLookup result) {
        answeredOn = std::this_thread::get_id();
        code = result.code;
    });
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    EXPECT_EQ(code, EAI_AGAIN);
    EXPECT_EQ(resolver.lookup("hangs.example", 5s, {}).code, EAI_AGAIN);
    // The blocking call was allowed 5 s, so finishing both requests within 1 s shows a refusal and
    // not a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Neither refused request reached the lookup function.
    EXPECT_EQ(hanging.entered(), 8);

    hanging.release();
    {
        std::unique_lock lock(mutex);
        // Six and not eight, because the two abandoned lookups have no callback here.
        ASSERT_TRUE(answered.wait_for(lock, 5s, [&] { return answers.size() == 6; }));
        for (const SystemAddressLookup& answer : answers) {
            EXPECT_EQ(answer.code, 0);
            EXPECT_EQ(answer.addresses.size(), 1u);
        }
    }
    // The six answers say nothing of the two abandoned lookups, so the count is polled, for about
    // 500 times 10 ms, or 5 s.
    for (int wait = 0; wait < 500 && resolver.runningLookups() > 0; ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(resolver.runningLookups(), 0u);
    const SystemLookup counted = resolver.lookup("hangs.example", 5s, {});
    EXPECT_EQ(counted.code, 0);
    EXPECT_EQ(counted.ipv4, 1);
}

} // namespace
} // namespace quenvar
