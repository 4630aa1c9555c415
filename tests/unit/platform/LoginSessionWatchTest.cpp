#include "QuenvarCore/platform/linux/LoginSessionWatch.h"

#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDirectory.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

TEST(LoginSessionWatch, CallsBackOnLogindsAnnouncementsAndTheirFollowUps) {
    test::TempDirectory directory;
    auto bus = std::make_unique<test::PrivateBus>(test::PrivateBus::Kind::open, directory.path("system_bus_socket"),
                                                  std::vector<std::string>{"PATH=/usr/bin:/bin"});
    std::atomic<int> calls{0};
    // The list holds the follow-up delays; with one entry, each announcement accounts for two
    // calls.
    std::unique_ptr<UserSessionWatch> watch = watchLoginSessions(bus->address(), [&] { ++calls; }, {300ms});
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->watching());

    // Anybody may send logind's signals; only those of the name's owner count.
    test::LogindStandIn impostor(bus->address(), false);
    impostor.announceSession("c9");
    impostor.announceUser(1000);
    test::LogindStandIn logind(bus->address());
    logind.announceUser(1000);
    ASSERT_TRUE(test::eventually([&] { return calls >= 1; }, 5s));
    EXPECT_EQ(calls, 1) << "the impostor's announcements came first and were not taken";
    EXPECT_TRUE(test::eventually([&] { return calls == 2; }, 5s)) << "the follow-up";
    // Longer than the 300 ms delay, so a third call from the impostor's signals or a repeated
    // follow-up would have arrived by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls, 2);

    // A session announcement counts like a user one: two calls so far plus two more make 4.
    logind.announceSession("c3");
    EXPECT_TRUE(test::eventually([&] { return calls == 4; }, 5s));

    bus.reset();
    EXPECT_TRUE(test::eventually([&] { return !watch->watching(); }, 5s)) << "the watch ends with its bus";
}

// The socket path is never created, so connecting fails; the caller gets a null pointer rather
// than an exception.
TEST(LoginSessionWatch, NoBusNoWatch) {
    test::TempDirectory directory;
    EXPECT_EQ(watchLoginSessions("unix:path=" + directory.path("no-bus").string(), [] {}), nullptr);
}

} // namespace
} // namespace quenvar
