// The runtime child against the scripted runtime stand-in: exchanges, poisoning, cancellation, retirement and the
// process-wide registry.
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/support/Eventually.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using Command = NativeDesktopRuntimeCommand;
using Registry = NativeDesktopRuntimeChild::Registry;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* identity = R"({"interfaceIndex":4,"interfaceName":"en0"})";
constexpr const char* bootstrap = R"({"op":"bootstrap"})";

// Signal 0 delivers nothing and only asks whether the pid exists; an error other than ESRCH, such
// as EPERM, still means it does. A zombie counts as existing, so false for a real pid means it was
// reaped too. The guard keeps out 0 and negative values, which `kill` would take as groups of
// processes.
bool processExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

class RuntimeChildTest : public ::testing::Test {
protected:
    // Must also answer true when nothing is retained, since some tests have retired their child by
    // now.
    void TearDown() override { EXPECT_TRUE(Registry::retireRetained()) << "a runtime child was left behind"; }

    std::shared_ptr<NativeDesktopRuntimeChild> launch(const json& scenario = json::object()) {
        writeStandInScenario(runtime_, scenario);
        return NativeDesktopRuntimeChild::launch(runtime_.string(), {});
    }

    std::vector<RuntimeStandInRequest> requests() const { return readRuntimeStandInRequests(runtime_); }
    // The stand-in has received `count` requests: the exchange now waits for its answer.
    bool eventuallyRequested(std::size_t count) const {
        return eventually([&] { return requests().size() >= count; });
    }

    TempDirectory directory_;
    std::filesystem::path runtime_ = installStandIn(StandInCore::runtime, directory_.root());
};

TEST_F(RuntimeChildTest, RequestsCarryTheOwnerAndSequencesFromOne) {
    const auto child = launch({{"operations", {{"control/bootstrap", {{"payload", "envelope"}}}}}});
    EXPECT_EQ(child->exchange(Command::capture, identity, 5000), "");
    EXPECT_EQ(child->exchange(Command::control, bootstrap, 8000), "envelope");
    const auto received = requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body,
              NativeDesktopRuntimeIPC::request(child->owner(), 1, Command::capture, identity).substr(4));
    EXPECT_EQ(received[1].body,
              NativeDesktopRuntimeIPC::request(child->owner(), 2, Command::control, bootstrap).substr(4));
    EXPECT_EQ(received[0].pid, child->processIdentifier());
    EXPECT_TRUE(isCanonicalUUID(child->owner(), UUIDLetters::upperCase));

    // A new runtime starts again at 1 with a new owner.
    const std::string firstOwner = child->owner();
    ASSERT_TRUE(Registry::retireRetained());
    const auto next = launch();
    next->exchange(Command::running, "", 2000);
    // The record outlives the runtime: two requests of the first child plus this one make three,
    // and index 2 is the new child's.
    const auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(NativeDesktopRuntimeIPC::parseRequest(all[2].body).sequence, 1u);
    EXPECT_NE(next->owner(), firstOwner);
}

// A deadline of 0 for running, 20001 for control or 45001 for start is refused before anything is
// written, so the conversation stays intact.
TEST_F(RuntimeChildTest, DeadlinesOutsideTheirBoundFailWithFormatAndLeaveTheChildUsable) {
    const auto child = launch({{"operations", {{"running", {{"payload", "1"}}}}}});
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::control, bootstrap, 20001); }), "format");
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 0); }), "format");
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::start, "{}", 45001); }), "format");
    EXPECT_TRUE(requests().empty()) << "a refused deadline sent something";
    EXPECT_FALSE(child->isClosing());
    EXPECT_EQ(child->exchange(Command::running, "", 20000), "1");
    // 45,000 ms is within start's bound; the payload check that follows poisons, the deadline did not.
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::start, "{}", 45000); }), "format");
    // Both refusals of start read "format"; only the closing flag tells the payload failure at
    // 45000 from the deadline failure at 45001.
    EXPECT_TRUE(child->isClosing());
}

// One failed exchange closes the child whatever the outcome is called, and the next exchange is
// answered unavailable without a write. Status 7 shows how outcomes differ: without a payload it
// is a well-formed refusal and reads unavailable, with one it breaks the format. The closeCore row
// fails on the request's side, since its step scripts no fault and 3001 breaks the payload rule.
TEST_F(RuntimeChildTest, FailuresAfterTheRequestBeganPoisonTheChild) {
    struct Row {
        const char* name;
        json step;
        Command command;
        std::string payload;
        std::string outcome;
    };
    const Row rows[] = {
        {"a 300-byte capture header", {{"fault", "header"}, {"length", 300}}, Command::capture, identity, "format"},
        {"a header of zero", {{"fault", "header"}, {"length", 0}}, Command::capture, identity, "format"},
        {"garbage", {{"fault", "garbage"}}, Command::running, "", "ClientFailure.format"},
        {"another owner", {{"fault", "wrongOwner"}}, Command::running, "", "format"},
        {"another sequence", {{"fault", "wrongSequence"}}, Command::running, "", "format"},
        {"status 7 without payload", {{"status", 7}}, Command::running, "", "unavailable"},
        {"status 7 with payload", {{"status", 7}, {"payload", "1"}}, Command::running, "", "format"},
        {"17 bytes for running", {{"payload", std::string(17, '1')}}, Command::running, "", "format"},
        {"exit before the answer", {{"fault", "exit"}}, Command::running, "", "unavailable"},
        {"silence past the deadline", {{"fault", "hang"}}, Command::running, "", "unavailable"},
        {"a payload breaking its rule", json::object(), Command::closeCore, "3001", "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto child = launch({{"requests", json::array({row.step})}});
        EXPECT_EQ(outcomeOf([&] { child->exchange(row.command, row.payload, 300); }), row.outcome);
        EXPECT_TRUE(child->isClosing());
        const std::size_t sent = requests().size();
        EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 2000); }), "unavailable");
        EXPECT_EQ(requests().size(), sent) << "a poisoned child was written to";
        ASSERT_TRUE(Registry::retireRetained());
        // The record is kept across launches, so it is removed to give the next row a count of its
        // own.
        std::filesystem::remove(runtime_.string() + ".requests.jsonl");
    }
}

TEST_F(RuntimeChildTest, ARuntimeThatClosedItsInputIsUnavailable) {
    const auto child = launch({{"closeInput", true}});
    const std::filesystem::path input = "/proc/" + std::to_string(child->processIdentifier()) + "/fd/0";
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(input); }));
    // At once, not at the deadline: the pipe without a reader polls as an error (a write would get EPIPE, SIGPIPE
    // being ignored).
    const auto started = SteadyClock::now();
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 5000); }), "unavailable");
    EXPECT_LT(SteadyClock::now() - started, 1s);
    EXPECT_TRUE(child->isClosing());
}

TEST_F(RuntimeChildTest, ASecondExchangeIsBusyAndDoesNotDisturbTheFirst) {
    const auto child = launch({{"operations", {{"running", {{"payload", "1"}, {"delayMs", 300}}}}}});
    auto first = std::async(std::launch::async, [&] { return child->exchange(Command::running, "", 5000); });
    // Without this wait the second call could take the child first and leave the other one busy.
    // The 300 ms delay then keeps the first exchange open.
    ASSERT_TRUE(eventuallyRequested(1));
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 5000); }), "busy");
    EXPECT_EQ(first.get(), "1");
    // Busy is a refusal, not a failure: it neither closes the child nor sends a request.
    EXPECT_FALSE(child->isClosing());
    EXPECT_EQ(requests().size(), 1u);
}

// The registry's cancel reaches an exchange blocked on another thread within one 20 ms poll slice (the bound allows
// for a loaded machine) and poisons the child.
TEST_F(RuntimeChildTest, CancellingTheRetainedChildEndsAWaitingExchangeAndPoisonsIt) {
    const auto child = launch({{"operations", {{"control", {{"fault", "hang"}}}}}});
    std::promise<SteadyClock::time_point> ended;
    std::string outcome;
    std::thread waiting([&] {
        outcome = outcomeOf([&] { child->exchange(Command::control, bootstrap, 20000); });
        // Taken on the waiting thread right after the exchange ends, so waking the main thread is
        // not part of the measured time.
        ended.set_value(SteadyClock::now());
    });
    ASSERT_TRUE(eventuallyRequested(1));
    // Lets the exchange settle into waiting for the answer, so the cancel meets it there.
    std::this_thread::sleep_for(50ms);
    const auto cancelled = SteadyClock::now();
    Registry::cancelRetained();
    const auto end = ended.get_future().get();
    waiting.join();
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_LT(end - cancelled, 60ms);
    EXPECT_TRUE(child->isClosing());
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 2000); }), "unavailable");
    EXPECT_EQ(requests().size(), 1u) << "the poisoned child was written to";
}

// The shared pointer keeps the object alive after the registry has let it go, so later calls still
// get orderly answers: true from `retire`, unavailable from `exchange`.
TEST_F(RuntimeChildTest, RetirementEndsTheRuntimeOnceAndLeavesTheRegistry) {
    const auto child = launch();
    const pid_t pid = child->processIdentifier();
    ASSERT_TRUE(processExists(pid));
    EXPECT_TRUE(child->retire(250, 750));
    EXPECT_TRUE(child->isJoined());
    EXPECT_FALSE(processExists(pid)) << "ended and reaped";
    EXPECT_FALSE(Registry::hasRetained());
    EXPECT_TRUE(child->retire(250, 750)) << "a retired child answers true at once";
    EXPECT_EQ(outcomeOf([&] { child->exchange(Command::running, "", 2000); }), "unavailable");
}

// With SIGTERM ignored, the first retirement lasts at least the 250 ms grace, and the second call
// comes about 50 ms into it. That call answers false and doesn't disturb the first, which still
// ends with true.
TEST_F(RuntimeChildTest, AConcurrentRetirementAnswersFalseAndARuntimeIgnoringSigtermIsKilled) {
    const auto child = launch({{"ignoreSigterm", true}});
    ASSERT_TRUE(eventually([&] { return processExists(child->processIdentifier()); }));
    // Give the stand-in time to ignore SIGTERM before the first one comes.
    std::this_thread::sleep_for(100ms);
    const auto started = SteadyClock::now();
    auto first = std::async(std::launch::async, [&] { return child->retire(250, 750); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child->retire(250, 750)) << "a second retirement while one runs";
    EXPECT_TRUE(first.get());
    EXPECT_GE(SteadyClock::now() - started, 250ms) << "SIGKILL came only after the grace";
    EXPECT_FALSE(Registry::hasRetained());
}

TEST_F(RuntimeChildTest, OneRuntimeAtATime) {
    const auto child = launch();
    EXPECT_EQ(outcomeOf([&] { launch(); }), "busy");
    EXPECT_EQ(requests().size(), 0u);
    EXPECT_FALSE(Registry::retireIfClosing()) << "a healthy child stays";
    EXPECT_TRUE(Registry::hasRetained());
    EXPECT_TRUE(Registry::retireRetained());
    EXPECT_FALSE(Registry::hasRetained());
    const auto next = launch();
    // `child` still holds the retired object, so its address can't be reused and the comparison is
    // meaningful.
    EXPECT_NE(next, child);

    // Cancelling needs no running exchange; it marks even an idle child as closing.
    next->cancel();
    EXPECT_TRUE(Registry::retireIfClosing()) << "a closing child is retired";
    EXPECT_FALSE(Registry::hasRetained());
}

// The launch throws, so the caller never gets a pointer, and the failed child is reached through
// the registry. Until it is retired it blocks further launches with busy, even for a runtime that
// exists.
TEST_F(RuntimeChildTest, AFailedSpawnStaysRegisteredAndClosingUntilRetired) {
    const std::string missing = (directory_.root() / "missing").string();
    EXPECT_EQ(outcomeOf([&] { NativeDesktopRuntimeChild::launch(missing, {}); }), "unavailable");
    EXPECT_TRUE(Registry::hasRetained());
    EXPECT_EQ(outcomeOf([&] { launch(); }), "busy");
    EXPECT_TRUE(Registry::retireIfClosing());
    EXPECT_FALSE(Registry::hasRetained());
    EXPECT_EQ(outcomeOf([&] { NativeDesktopRuntimeChild::launch("relative/path", {}); }), "unavailable");
    EXPECT_TRUE(Registry::retireRetained());
}

} // namespace
} // namespace quenvar::test
