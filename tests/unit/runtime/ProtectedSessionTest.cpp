// The protected session against the scripted runtime stand-in, its uptime driven by a manual clock: both intents'
// phase orders, the refusals that close it and those that leave it, cancellation, expiry and closing.
#include "QuenvarCore/base/ThreadPool.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenGroup.h"
#include "tests/support/ManualClock.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Command = NativeDesktopRuntimeCommand;
using Session = NativeDesktopProtectedSession;
using Intent = Session::Intent;
using Phase = Session::Phase;
using Registry = NativeDesktopRuntimeChild::Registry;
using SteadyClock = std::chrono::steady_clock;

// Upper-case hex with hyphens and no braces is the form create accepts; the last test shows the
// others being refused.
constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";
// Must describe the same interface as the identity that create passes, member order included,
// because the first test compares it with the capture payload as text.
constexpr const char* identity = R"({"interfaceIndex":2,"interfaceName":"eth0"})";
const std::string installation(32, 'c');
// A fragment without braces, spliced into the challenge, commit and start payloads. These strings
// are initialized from top to bottom, so installation has to stay above this line and the payloads
// below it.
const std::string credentials = R"("subscriptionToken":"abcdEFGH-_09","installationID":")" + installation + "\"";
const std::string bootstrap = R"({"op":"bootstrap"})";
const std::string challenge = R"({"op":"importChallenge",)" + credentials + "}";
const std::string commit = R"({"op":"importCommit","actionNonce":")" + std::string(43, 'A') + "\"," + credentials + "}";
const std::string start = R"({"envelope":"ZQ==",)" + credentials + "}";
const std::string coreConfiguration = R"({"outbounds":[]})";
const std::string openReply = R"({"password":"p","port":1080})";
// Built with the product's encoder, so the scripted reply follows the encoding without a copy of
// it here.
const std::string tunnelWitness = NativeDesktopTunnelWitness::encoded("utun4", 9);

// One call of perform: the command and the payload given with it.
struct Step {
    Command command;
    std::string payload;
};

// Each intent's steps in their one allowed order, up to where the application reads through the runtime (import)
// or up to a running core (connect).
const std::vector<Step> paidSteps = {{Command::control, bootstrap},
                                     {Command::start, start},
                                     {Command::openBootstrap, ""},
                                     {Command::closeCore, "3000"},
                                     {Command::runCore, coreConfiguration}};
// Tests name their starting point by a count into these lists: three import steps leave the
// session at start, three paid steps leave it reading. Inserting a step shifts those counts and
// the request totals that tests wait for.
const std::vector<Step> importSteps = {{Command::control, bootstrap},
                                       {Command::control, challenge},
                                       {Command::control, commit},
                                       {Command::start, start},
                                       {Command::openBootstrap, ""}};

// Signal 0 checks for the process without signalling it, and an error other than ESRCH, such as
// EPERM, still means that it exists. The guard matters because kill takes 0 and negative values as
// process groups. A child that has exited but was not reaped still counts as existing, so false
// also shows that it was reaped.
bool processExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// The runtime's answers to a whole attempt.
json answers(const json& extra = json::object()) {
    // start, closeCore and runCore have no entry here, and the tests expect an empty reply from
    // them.
    json scenario = {{"operations",
                      {{"control/bootstrap", {{"payload", "envelope"}}},
                       {"control/importChallenge", {{"payload", R"({"expiresAt":9,"importAction":"a"})"}}},
                       {"control/importCommit", {{"payload", R"({"imported":true})"}}},
                       {"openBootstrap", {{"payload", openReply}}},
                       {"witness", {{"payload", tunnelWitness}}},
                       {"running", {{"payload", "1"}}}}}};
    // A merge patch works member by member at every depth. Adding a delayMs of 300 for start
    // leaves the other operations in place, and a fault given for control/bootstrap joins its
    // payload instead of replacing the entry. A null in the patch would remove a member.
    scenario.merge_patch(extra);
    return scenario;
}

// Runs sessions against a scripted child process, with uptime that moves when a test moves it.
// Process lifetimes, poll slices and the SIGTERM grace still run in real time, so tests mix
// advance with real waits.
class ProtectedSessionTest : public ::testing::Test {
protected:
    // The registry is static and outlives the fixture, so a child left by one test would be seen
    // by the next one's hasRetained checks. Sessions local to the test body are already gone here,
    // and what they left is retired now.
    void TearDown() override { EXPECT_TRUE(Registry::retireRetained()) << "a runtime child was left behind"; }

    // The closure keeps a pointer to the fixture, so it must not run after the fixture is gone.
    // The launch is counted before it is tried, so a failed one counts too.
    Session::Launch launchStandIn() {
        return [this] {
            ++launches_;
            return NativeDesktopRuntimeChild::launch(runtime_.string(), {});
        };
    }

    std::shared_ptr<Session> create(Intent intent, Executor* expiry = nullptr, Session::Launch launch = {}) {
        return Session::create(attempt, NativeDesktopPhysicalIdentity("eth0", 2), intent,
                               launch ? std::move(launch) : launchStandIn(), scheduler_,
                               expiry != nullptr ? *expiry : pool_);
    }

    // Performs the first count steps and drops their replies; count must not exceed the list's
    // size. A step that throws ends the run and the exception reaches the caller.
    static void run(Session& session, const std::vector<Step>& steps, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            session.perform(steps[index].command, steps[index].payload);
        }
    }

    void script(const json& scenario) { writeStandInScenario(runtime_, scenario); }
    std::vector<RuntimeStandInRequest> requests() const { return readRuntimeStandInRequests(runtime_); }
    // The stand-in has received `count` requests: the exchange now waits for its answer.
    bool eventuallyRequested(std::size_t count) const {
        // At least count, not exactly, because another request may arrive between two polls.
        return eventually([&] { return requests().size() >= count; });
    }
    // Needs at least one recorded request, since back on an empty vector is undefined. The answer
    // is the child that was last spoken to, which may have ended already.
    pid_t lastRuntime() const { return requests().back().pid; }

    // Moves the uptime and lets the scheduler hand over what came due.
    void advance(std::chrono::nanoseconds by) {
        // The clock has to move first, or nothing is due when the scheduler settles. Settling does
        // not wait for the work handed over: the expiry test returns from here while its
        // executor's thread is held.
        clock_.advance(by);
        scheduler_.settle();
    }

    ManualClock clock_;
    TimerScheduler scheduler_{clock_};
    ThreadPool pool_{2};
    TempDirectory directory_;
    std::filesystem::path runtime_ = installStandIn(StandInCore::runtime, directory_.root());
    // Atomic because some tests perform steps, and so launch, on other threads.
    std::atomic<int> launches_{0};
};

TEST_F(ProtectedSessionTest, APaidConnectRunsBootstrapStartAndItsCoreThenStaysVerifiedPastItsLimit) {
    script(answers());
    const auto session = create(Intent::paidConnect);
    EXPECT_EQ(launches_, 0) << "creating a session starts no runtime";
    EXPECT_EQ(session->attempt(), attempt);
    EXPECT_EQ(session->intent(), Intent::paidConnect);
    EXPECT_EQ(session->phase(), Phase::bootstrap);

    struct Row {
        Command command;
        std::string payload;
        std::string reply;
        Phase after;
    };
    // Each row is one perform with the reply and the phase it must leave. The last two rows are
    // checks of the running core and may be repeated, as they do not move the phase.
    const Row rows[] = {
        {Command::control, bootstrap, "envelope", Phase::start},
        {Command::start, start, "", Phase::openBootstrap},
        {Command::openBootstrap, "", openReply, Phase::reading},
        {Command::closeCore, "3000", "", Phase::coreClosed},
        {Command::runCore, coreConfiguration, "", Phase::coreRunning},
        {Command::witness, "", tunnelWitness, Phase::coreRunning},
        {Command::running, "", "1", Phase::coreRunning},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.command)));
        EXPECT_EQ(session->perform(row.command, row.payload), row.reply);
        EXPECT_EQ(session->phase(), row.after);
    }
    session->confirm();
    EXPECT_EQ(session->phase(), Phase::verified);
    // The limit of an unconfirmed paid connect is 180 seconds, so 181 would have expired this
    // session without the confirm above.
    advance(181s);
    EXPECT_EQ(session->perform(Command::running, ""), "1") << "a verified session has no time limit";
    EXPECT_EQ(session->perform(Command::witness, ""), tunnelWitness);
    EXPECT_EQ(session->phase(), Phase::verified);
    // One launch for the control step and one for start; the later steps reuse the start child.
    EXPECT_EQ(launches_, 2);

    // The control step ran in a child of its own, retired after its reply; the start child carried the rest. Each
    // child was told the captured interface first.
    const auto received = requests();
    // Nine performed steps, seven from the rows and two after the confirm, plus one capture sent
    // to each of the two children.
    ASSERT_EQ(received.size(), 11u);
    // The order is capture and bootstrap in the first child, then capture and the remaining steps
    // in the second. Index 0 therefore belongs to the control child and index 2 opens the start
    // child.
    const pid_t controlChild = received[0].pid;
    const pid_t startChild = received[2].pid;
    EXPECT_NE(controlChild, startChild);
    EXPECT_EQ(received[1].pid, controlChild);
    EXPECT_FALSE(processExists(controlChild));
    EXPECT_TRUE(processExists(startChild));
    std::vector<Command> startCommands;
    // Starts at 2 to pass over the control child's two requests. Parsing the recorded bodies shows
    // what was sent, with the capture that no test step asked for.
    for (std::size_t index = 2; index < received.size(); ++index) {
        EXPECT_EQ(received[index].pid, startChild);
        startCommands.push_back(NativeDesktopRuntimeIPC::parseRequest(received[index].body).command);
    }
    EXPECT_EQ(startCommands, (std::vector<Command>{Command::capture, Command::start, Command::openBootstrap,
                                                   Command::closeCore, Command::runCore, Command::witness,
                                                   Command::running, Command::running, Command::witness}));
    for (const std::size_t capture : {0u, 2u}) {
        EXPECT_EQ(NativeDesktopRuntimeIPC::parseRequest(received[capture].body).payload, identity);
    }
    EXPECT_TRUE(session->close());
    EXPECT_FALSE(processExists(startChild));
}

// Compared with a paid connect, the challenge and the commit come between bootstrap and start, and
// each of them gets a child of its own. The session ends at reading, with no core run through it.
TEST_F(ProtectedSessionTest, AnExplicitImportRunsThreeControlChildrenThenStartAndEndsReading) {
    script(answers());
    const auto session = create(Intent::explicitImport);
    struct Row {
        // Refers to an element of the static importSteps, so nothing is copied and the reference
        // stays valid.
        const Step& step;
        std::string reply;
        Phase after;
    };
    const Row rows[] = {
        {importSteps[0], "envelope", Phase::challenge},
        {importSteps[1], R"({"expiresAt":9,"importAction":"a"})", Phase::commit},
        {importSteps[2], R"({"imported":true})", Phase::start},
        {importSteps[3], "", Phase::openBootstrap},
        {importSteps[4], openReply, Phase::reading},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.step.command)) + " " + row.step.payload);
        EXPECT_EQ(session->perform(row.step.command, row.step.payload), row.reply);
        EXPECT_EQ(session->phase(), row.after);
    }

    const auto received = requests();
    std::set<pid_t> children;
    for (const auto& request : received) {
        children.insert(request.pid);
    }
    EXPECT_EQ(children.size(), 4u) << "three control children and the start child";
    EXPECT_EQ(launches_, 4);
    // A control child receives two requests, capture and its operation, so the three children
    // start at indexes 0, 2 and 4.
    for (std::size_t control = 0; control < 3; ++control) {
        EXPECT_FALSE(processExists(received[2 * control].pid)) << "control child " << control << " still runs";
    }
    EXPECT_TRUE(processExists(received.back().pid));

    // Nothing but close or cancel is accepted from reading in an import.
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::closeCore, "3000"); }), "format");
    EXPECT_EQ(session->phase(), Phase::closed);
    EXPECT_FALSE(Registry::hasRetained()) << "the failed step retired the start child";
    // The session is closed by now, which is reported before the question of turn: the outcome is
    // cancelled, not format.
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::openBootstrap, ""); }), "cancelled");
    EXPECT_TRUE(session->close());
}

// The payload is judged before the turn. Capture is out of turn in a new session, yet with the
// loopback as payload it leaves the session open, while the same command with a valid identity
// closes it.
TEST_F(ProtectedSessionTest, ABadPayloadLeavesTheSessionAndAWellFormedOneOutOfTurnClosesIt) {
    struct Row {
        const char* name;
        Intent intent;
        std::size_t stepsFirst; // of the intent's steps, done before the row's
        Command command;
        std::string payload;
        std::string outcome;
        bool closes;
    };
    // The last column separates the two kinds of refusal, since most rows share the outcome
    // format. closeCore shows the payload's limit: 3000 is accepted as a regular step and 3001 is
    // refused without closing.
    const Row rows[] = {
        {"importChallenge in a new session", Intent::explicitImport, 0, Command::control, challenge, "format", true},
        {"capture with an identity", Intent::paidConnect, 0, Command::capture, identity, "format", true},
        {"capture while the start child is kept", Intent::paidConnect, 3, Command::capture, identity, "format", true},
        {"start before bootstrap", Intent::paidConnect, 0, Command::start, start, "format", true},
        {"openBootstrap before start", Intent::paidConnect, 1, Command::openBootstrap, "", "format", true},
        {"bootstrap twice", Intent::paidConnect, 1, Command::control, bootstrap, "format", true},
        {"importCommit in place of importChallenge", Intent::explicitImport, 1, Command::control, commit, "format",
         true},
        {"importChallenge in a paid connect", Intent::paidConnect, 1, Command::control, challenge, "format", true},
        {"runCore before closeCore", Intent::paidConnect, 3, Command::runCore, coreConfiguration, "format", true},
        {"witness before the core runs", Intent::paidConnect, 4, Command::witness, "", "format", true},
        {"running in an import", Intent::explicitImport, 5, Command::running, "", "format", true},
        {"capture of the loopback", Intent::paidConnect, 0, Command::capture,
         R"({"interfaceIndex":1,"interfaceName":"lo"})", "format", false},
        {"importChallenge with a short token", Intent::explicitImport, 0, Command::control,
         R"({"op":"importChallenge","subscriptionToken":"short","installationID":")" + installation + "\"}", "format",
         false},
        {"closeCore 3001", Intent::paidConnect, 3, Command::closeCore, "3001", "format", false},
        {"running with a payload", Intent::paidConnect, 5, Command::running, "1", "format", false},
        {"an op in two spellings", Intent::paidConnect, 0, Command::control, R"({"op":"bootstrap","OP":"bootstrap"})",
         "ClientFailure.format", false},
    };
    script(answers());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto session = create(row.intent);
        const std::vector<Step>& steps = row.intent == Intent::paidConnect ? paidSteps : importSteps;
        run(*session, steps, row.stepsFirst);
        const Phase before = session->phase();
        const bool held = Registry::hasRetained();
        // Taken after the preparing steps, because those launch runtimes themselves; the refused
        // step must add none.
        const int launched = launches_;
        EXPECT_EQ(outcomeOf([&] { session->perform(row.command, row.payload); }), row.outcome);
        EXPECT_EQ(launches_, launched) << "a refused step launched a runtime";
        if (row.closes) {
            EXPECT_EQ(session->phase(), Phase::closed);
            EXPECT_FALSE(Registry::hasRetained()) << "the kept child was not retired";
            // A bootstrap is tried whatever the row was, to show that even a valid first step gets
            // cancelled once the session is closed.
            EXPECT_EQ(outcomeOf([&] { session->perform(Command::control, bootstrap); }), "cancelled");
        } else {
            EXPECT_EQ(session->phase(), before);
            // Compared with the state before the step, since rows without preparing steps have no
            // kept child and the later ones do.
            EXPECT_EQ(Registry::hasRetained(), held);
            // Whatever was in turn still is, in the child that was kept.
            const Step next = row.stepsFirst < steps.size() ? steps[row.stepsFirst] : Step{Command::running, ""};
            // After a refused closeCore with 3001 this performs closeCore with 3000. When the row
            // has used up all five steps, running takes the place of the next one.
            EXPECT_EQ(outcomeOf([&] { session->perform(next.command, next.payload); }), "passes");
        }
        EXPECT_TRUE(session->close());
    }
}

// Each row prepares the session up to the step that is to fail and scripts one fault for it. The
// failure must reach the caller with its own kind, the session must close and the child must be
// gone.
TEST_F(ProtectedSessionTest, FailuresOfTheRuntimeCloseTheSessionAndPassThrough) {
    struct Row {
        const char* name;
        std::size_t stepsFirst;
        json operations;
        std::string outcome;
    };
    // A refused capture surfaces through the bootstrap step, because perform sends the capture
    // itself before the step's own request. Garbage ends as the client's format failure, while a
    // wrong owner or sequence ends as the runtime's.
    const Row rows[] = {
        {"capture refused", 0, {{"capture", {{"status", 7}}}}, "unavailable"},
        {"control from another owner", 0, {{"control/bootstrap", {{"fault", "wrongOwner"}}}}, "format"},
        {"control exits before answering", 0, {{"control/bootstrap", {{"fault", "exit"}}}}, "unavailable"},
        {"start answers garbage", 1, {{"start", {{"fault", "garbage"}}}}, "ClientFailure.format"},
        {"openBootstrap out of sequence", 2, {{"openBootstrap", {{"fault", "wrongSequence"}}}}, "format"},
        {"runCore refused", 4, {{"runCore", {{"status", 9}}}}, "unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fault is merged over the normal answers, so the preparing steps still succeed.
        script(answers({{"operations", row.operations}}));
        const auto session = create(Intent::paidConnect);
        run(*session, paidSteps, row.stepsFirst);
        EXPECT_EQ(
            outcomeOf([&] { session->perform(paidSteps[row.stepsFirst].command, paidSteps[row.stepsFirst].payload); }),
            row.outcome);
        EXPECT_EQ(session->phase(), Phase::closed);
        EXPECT_FALSE(Registry::hasRetained()) << "the failed step retired its child";
        EXPECT_FALSE(processExists(lastRuntime()));
        EXPECT_TRUE(session->close());
    }

    struct LaunchRow {
        const char* name;
        NativeDesktopRuntimeFailureCode code;
    };
    // Here the launch itself throws and there is no child to retire. The code must come through
    // unchanged, so busy stays apart from unavailable.
    for (const LaunchRow& row : {LaunchRow{"launch unavailable", NativeDesktopRuntimeFailureCode::unavailable},
                                 LaunchRow{"launch busy", NativeDesktopRuntimeFailureCode::busy}}) {
        SCOPED_TRACE(row.name);
        const auto failing =
            create(Intent::paidConnect, nullptr, [code = row.code]() -> std::shared_ptr<NativeDesktopRuntimeChild> {
                throw NativeDesktopRuntimeFailure(code);
            });
        EXPECT_EQ(outcomeOf([&] { failing->perform(Command::control, bootstrap); }), rawValue(row.code));
        EXPECT_EQ(failing->phase(), Phase::closed);
    }
}

// A runtime frozen right after its reply cannot be ended until it is thawed: the control step fails although the
// reply was good, and close answers false while the child is left.
TEST_F(ProtectedSessionTest, AControlChildWhoseEndIsNotConfirmedFailsTheStepAndTheClose) {
    FrozenGroup group;
    if (!group.usable()) {
        GTEST_SKIP() << noFreezer;
    }
    // The child ignores SIGTERM as well, so it does not end at the polite signal, and it is frozen
    // once its reply is out.
    script(
        answers({{"ignoreSigterm", true},
                 {"operations", {{"control/bootstrap", {{"payload", "x"}, {"freezeInto", group.path().string()}}}}}}));
    const auto session = create(Intent::paidConnect);
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::control, bootstrap); }), "unavailable");
    EXPECT_EQ(session->phase(), Phase::closed);
    EXPECT_TRUE(Registry::hasRetained());
    // The session is already closed, but close still reports on the child that is left instead of
    // answering true for the phase.
    EXPECT_FALSE(session->close()) << "the child is still there";
    ASSERT_TRUE(group.thaw());
    // A repeated close tries the retirement again and now succeeds, which it can do only after the
    // thaw.
    EXPECT_TRUE(session->close());
    EXPECT_FALSE(Registry::hasRetained());
}

TEST_F(ProtectedSessionTest, ASecondPerformIsBusyAndTheFirstCompletes) {
    script(answers({{"operations", {{"start", {{"delayMs", 300}}}}}}));
    const auto session = create(Intent::paidConnect);
    session->perform(Command::control, bootstrap);
    auto first = std::async(std::launch::async, [&] { return session->perform(Command::start, start); });
    // The fourth request is start itself: capture and bootstrap went to the control child, then
    // capture and start to the second. From here the step is waiting for its delayed answer.
    ASSERT_TRUE(eventuallyRequested(4));
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::openBootstrap, ""); }), "busy");
    // The lone brace is not valid JSON, so a check of the payload would have ended in a format
    // failure. Busy shows that the running step is looked for first.
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::control, "{"); }), "busy") << "before the payload is looked at";
    EXPECT_EQ(first.get(), "");
    // Neither busy refusal closed the session or moved its turn; the phase comes from the first
    // step's success.
    EXPECT_EQ(session->phase(), Phase::openBootstrap);
    EXPECT_EQ(session->perform(Command::openBootstrap, ""), openReply);
    EXPECT_TRUE(session->close());
}

// cancel wakes the exchange through the child's closing flag within one 20 ms poll slice; the step then retires the
// start child (gone at its SIGTERM) before it fails.
TEST_F(ProtectedSessionTest, CancelDuringStartEndsTheStepAndEveryLaterOne) {
    script(answers({{"operations", {{"start", {{"fault", "hang"}}}}}}));
    const auto session = create(Intent::paidConnect);
    session->perform(Command::control, bootstrap);
    // Carries the moment the step ended, taken on its own thread, so the delay of the join does
    // not count in the measured time. The outcome is written before the value is set and read
    // after the join.
    std::promise<SteadyClock::time_point> ended;
    std::string outcome;
    std::thread step([&] {
        outcome = outcomeOf([&] { session->perform(Command::start, start); });
        ended.set_value(SteadyClock::now());
    });
    ASSERT_TRUE(eventuallyRequested(4));
    // Gives the exchange time to settle into its polling, so that the cancel has to wake it there.
    std::this_thread::sleep_for(50ms);
    const pid_t child = lastRuntime();
    const auto cancelled = SteadyClock::now();
    session->cancel();
    const auto end = ended.get_future().get();
    step.join();
    EXPECT_EQ(outcome, "cancelled");
    // One poll slice of 20 ms, with as much again for the child's end at SIGTERM.
    EXPECT_LT(end - cancelled, 40ms);
    EXPECT_FALSE(Registry::hasRetained()) << "the start child was retired";
    EXPECT_FALSE(processExists(child));
    EXPECT_EQ(session->phase(), Phase::closed);
    // Runs through the whole list, so steps in turn and out of turn get the same answer after a
    // cancel.
    for (const Step& later : paidSteps) {
        EXPECT_EQ(outcomeOf([&] { session->perform(later.command, later.payload); }), "cancelled");
    }
    EXPECT_EQ(outcomeOf([&] { session->confirm(); }), "cancelled");
    session->cancel();
    EXPECT_TRUE(session->close());
}

TEST_F(ProtectedSessionTest, ConfirmOnlyOnceAndOnlyForARunningPaidConnect) {
    script(answers());
    struct Row {
        const char* name;
        Intent intent;
        std::size_t stepsFirst;
    };
    // Five import steps and four paid ones both go as far as a session can without a running core.
    const Row refused[] = {
        {"a new paid connect", Intent::paidConnect, 0},
        {"a paid connect before its core runs", Intent::paidConnect, 4},
        {"an import reading", Intent::explicitImport, 5},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        const auto session = create(row.intent);
        run(*session, row.intent == Intent::paidConnect ? paidSteps : importSteps, row.stepsFirst);
        const Phase before = session->phase();
        // Unlike a well-formed step out of turn, a refused confirm does not close the session.
        EXPECT_EQ(outcomeOf([&] { session->confirm(); }), "format");
        EXPECT_EQ(session->phase(), before) << "a refused confirm changes nothing";
        EXPECT_TRUE(session->close());
    }

    const auto session = create(Intent::paidConnect);
    run(*session, paidSteps, paidSteps.size());
    session->confirm();
    EXPECT_EQ(session->phase(), Phase::verified);
    EXPECT_EQ(outcomeOf([&] { session->confirm(); }), "format");
    EXPECT_EQ(session->phase(), Phase::verified);
    session->cancel();
    // Before the cancel a second confirm was a format failure; once the session is closed,
    // cancelled takes precedence.
    EXPECT_EQ(outcomeOf([&] { session->confirm(); }), "cancelled");
    EXPECT_TRUE(session->close());
}

// confirm takes no operation lock: it goes through while a check of the running core waits for its answer.
TEST_F(ProtectedSessionTest, ConfirmDoesNotWaitForARunningStep) {
    script(answers({{"operations", {{"running", {{"delayMs", 300}, {"payload", "1"}}}}}}));
    const auto session = create(Intent::paidConnect);
    run(*session, paidSteps, paidSteps.size());
    auto check = std::async(std::launch::async, [&] { return session->perform(Command::running, ""); });
    // Seven requests bring the paid connect to its running core: two in the control child, then a
    // capture and four steps in the start child. The eighth is the check now waiting for its
    // answer.
    ASSERT_TRUE(eventuallyRequested(8));
    const auto started = SteadyClock::now();
    session->confirm();
    // The check's answer takes 300 ms, so a confirm that waited for it would miss this bound.
    EXPECT_LT(SteadyClock::now() - started, 200ms);
    // The check started before the confirm and still gets its answer, although the phase became
    // verified meanwhile.
    EXPECT_EQ(check.get(), "1");
    EXPECT_EQ(session->phase(), Phase::verified);
    EXPECT_TRUE(session->close());
}

// The expiry comes on its executor; here one whose only thread the test holds, so that a step can come between the
// deadline and the expiry's close.
TEST_F(ProtectedSessionTest, AnUnverifiedSessionExpiresAtItsLimit) {
    struct Row {
        Intent intent;
        std::chrono::seconds limit;
        const std::vector<Step>& steps;
        Step late;
    };
    // The late step of the import is a bootstrap, which is long out of turn. It must still end as
    // cancelled, so the deadline is looked at before the turn.
    const Row rows[] = {
        {Intent::explicitImport, 95s, importSteps, {Command::control, bootstrap}},
        {Intent::paidConnect, 180s, paidSteps, {Command::running, ""}},
    };
    script(answers());
    // The clock is not set back between rows. The paid session is created after 95 seconds have
    // passed and still gets its full 180, so a limit counts from the session's creation.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.intent)));
        // Declared before the session, and so destroyed after it, which keeps the executor there
        // for the session's whole life.
        ThreadPool expiry(1);
        const auto session = create(row.intent, &expiry);
        run(*session, row.steps, row.steps.size());
        const pid_t kept = lastRuntime();
        advance(row.limit - 1s);
        EXPECT_NE(session->phase(), Phase::closed);
        if (row.intent == Intent::paidConnect) {
            EXPECT_EQ(session->perform(Command::running, ""), "1") << "a second before the limit";
        }

        std::latch release(1);
        // Takes the pool's one thread. The expiry posted by the next advance has to queue behind
        // this block until the latch is released.
        expiry.post([&] { release.wait(); });
        advance(1s);
        const Phase before = session->phase();
        EXPECT_EQ(outcomeOf([&] { session->perform(row.late.command, row.late.payload); }), "cancelled");
        EXPECT_EQ(outcomeOf([&] { session->confirm(); }), "cancelled");
        // The step is refused by the deadline alone and leaves closing and retiring to the expiry.
        // If it closed the session itself, the phase would already differ here.
        EXPECT_EQ(session->phase(), before) << "the step past the deadline closed nothing";
        EXPECT_TRUE(processExists(kept)) << "the step past the deadline retired the kept child";
        EXPECT_TRUE(Registry::hasRetained());

        release.count_down();
        // The expiry runs on another thread, so its effect is polled for. Once the child is gone
        // the phase must be closed too, as the close begins with it.
        EXPECT_TRUE(eventually([&] { return !Registry::hasRetained(); })) << "the expiry retired the kept child";
        EXPECT_EQ(session->phase(), Phase::closed);
        EXPECT_FALSE(processExists(kept));
        EXPECT_TRUE(session->close());
    }
}

TEST_F(ProtectedSessionTest, CloseRetiresTheChildAndAnswersTrueAgain) {
    script(answers());
    // No step was performed, so there is no child; close still answers true, the second time as
    // well.
    const auto empty = create(Intent::paidConnect);
    EXPECT_TRUE(empty->close());
    EXPECT_TRUE(empty->close());
    EXPECT_EQ(empty->phase(), Phase::closed);

    const auto session = create(Intent::paidConnect);
    // Two steps are enough to have a kept child: the bootstrap's child is already retired and
    // start's stays.
    run(*session, paidSteps, 2);
    const pid_t child = lastRuntime();
    EXPECT_TRUE(session->close());
    EXPECT_FALSE(processExists(child));
    EXPECT_FALSE(Registry::hasRetained());
    EXPECT_TRUE(session->close());
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::openBootstrap, ""); }), "cancelled");
}

TEST_F(ProtectedSessionTest, ARuntimeIgnoringSigtermIsKilledAfterTheGrace) {
    script(answers({{"ignoreSigterm", true}}));
    const auto session = create(Intent::paidConnect);
    run(*session, paidSteps, 2);
    const pid_t child = lastRuntime();
    const auto started = SteadyClock::now();
    EXPECT_TRUE(session->close());
    const auto took = SteadyClock::now() - started;
    // The lower bound shows that the 250 ms grace was given before the kill. It passes in real
    // time, as the manual clock does not move in this test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(processExists(child));
}

// Only one retirement of a child runs at a time. Two closes at once (the owner's and the expiry's) both answer true,
// and so does a close that comes while a failing step is retiring the child.
TEST_F(ProtectedSessionTest, ClosesBesideAnotherRetirementAnswerTrue) {
    // Ignoring SIGTERM stretches a retirement to its 250 ms grace, which leaves room for a second
    // close to arrive during it. The hanging openBootstrap is used by the second case only.
    script(answers({{"ignoreSigterm", true}, {"operations", {{"openBootstrap", {{"fault", "hang"}}}}}}));
    {
        const auto session = create(Intent::paidConnect);
        run(*session, paidSteps, 2);
        auto other = std::async(std::launch::async, [&] { return session->close(); });
        EXPECT_TRUE(session->close());
        EXPECT_TRUE(other.get());
        EXPECT_FALSE(Registry::hasRetained());
    }
    {
        const auto session = create(Intent::paidConnect);
        run(*session, paidSteps, 2);
        // The first case's requests are in the same record, so the wait counts from what is
        // already there.
        const std::size_t sent = requests().size();
        auto step = std::async(std::launch::async,
                               [&] { return outcomeOf([&] { session->perform(Command::openBootstrap, ""); }); });
        ASSERT_TRUE(eventuallyRequested(sent + 1));
        session->cancel();
        // The step fails within a poll slice and is then in its retirement's 250 ms grace.
        std::this_thread::sleep_for(60ms);
        EXPECT_TRUE(session->close());
        EXPECT_EQ(step.get(), "cancelled");
        EXPECT_FALSE(Registry::hasRetained());
    }
}

// A step held in its launch: close waits for it on the uptime clock, so the test's clock decides when a second has
// passed. A runtime that comes up once the session is closed is retired before the step fails.
TEST_F(ProtectedSessionTest, CloseWaitsUpToASecondOfUptimeForARunningStep) {
    script(answers());
    struct Row {
        const char* name;
        bool passTheSecond;
        bool answer;
    };
    for (const Row& row :
         {Row{"the step ends within the second", false, true}, Row{"the second passes first", true, false}}) {
        SCOPED_TRACE(row.name);
        std::latch launching(1);
        std::latch proceed(1);
        // The first latch tells the test that the step is inside its launch, and the second holds
        // it there. Both are captured by reference, so the step must have ended before the loop
        // body does.
        const auto session = create(Intent::paidConnect, nullptr, [&, launch = launchStandIn()] {
            launching.count_down();
            proceed.wait();
            return launch();
        });
        auto step = std::async(std::launch::async,
                               [&] { return outcomeOf([&] { session->perform(Command::control, bootstrap); }); });
        launching.wait();
        auto closed = std::async(std::launch::async, [&] { return session->close(); });
        // More than a second of real time passes while uptime stands still, so a close that
        // counted real time would have returned.
        EXPECT_EQ(closed.wait_for(1100ms), std::future_status::timeout) << "the wait went by real time";
        if (row.passTheSecond) {
            // Ten ticks of 100 ms make up the second. The loop allows up to 100, which is 10
            // seconds of uptime and far below the session's 180 second limit, so the expiry plays
            // no part.
            for (int tick = 0; tick < 100 && closed.wait_for(5ms) != std::future_status::ready; ++tick) {
                clock_.advance(100ms);
            }
        }
        // Released in both cases. In the second one close has already given up, and the launch
        // comes up for a session that is closed.
        proceed.count_down();
        EXPECT_EQ(closed.get(), row.answer);
        EXPECT_EQ(step.get(), "cancelled");
        EXPECT_FALSE(Registry::hasRetained()) << "the runtime launched for a closed session was retired";
        // The new child is retired before even the capture is sent to it.
        EXPECT_TRUE(requests().empty()) << "the runtime launched for a closed session was used";
        EXPECT_TRUE(session->close());
    }
}

// Destroying a session is no substitute for closing it. The child stays in the static registry,
// and from there retireRetained can still end it.
TEST_F(ProtectedSessionTest, ReleasingTheSessionRetiresNothing) {
    script(answers());
    auto session = create(Intent::paidConnect);
    run(*session, paidSteps, 2);
    const pid_t child = lastRuntime();
    session.reset();
    EXPECT_TRUE(Registry::hasRetained());
    EXPECT_TRUE(processExists(child));
    EXPECT_TRUE(Registry::retireRetained()) << "the owner's teardown still reaches it";
}

// Records the thread its last holder let it go on.
struct Sentinel {
    explicit Sentinel(std::promise<std::thread::id>& gone)
        : gone(gone) {}
    // A promise can be set just once, so there must be one Sentinel for a promise; it is shared by
    // pointer, not copied. The promise has to outlive it.
    ~Sentinel() { gone.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>& gone;
};

// The owner lets go while the expiry's close is retiring the child: the expiry holds the last reference, and the
// session ends there, on the pool, without waiting for its own timer.
TEST_F(ProtectedSessionTest, TheExpiryMayHoldTheLastReference) {
    script(answers({{"ignoreSigterm", true}}));
    std::promise<std::thread::id> gone;
    auto sentinel = std::make_shared<Sentinel>(gone);
    // The session keeps its launch closure and the closure keeps the sentinel. Once the test drops
    // its own pointer, the sentinel's end marks the session's end.
    auto session = create(Intent::paidConnect, nullptr, [sentinel, launch = launchStandIn()] { return launch(); });
    sentinel.reset();
    run(*session, paidSteps, 2);
    const pid_t child = lastRuntime();
    advance(180s);
    // Closed as its close begins; the retirement of a child ignoring SIGTERM then takes 250 ms.
    ASSERT_TRUE(eventually([&] { return session->phase() == Phase::closed; }));
    session.reset();
    auto released = gone.get_future();
    // The bound turns a session that is not released into a failed test instead of a hang.
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready) << "the session was never released";
    // A different thread shows that the test's reset was not what destroyed the session.
    EXPECT_NE(released.get(), std::this_thread::get_id());
    EXPECT_FALSE(Registry::hasRetained()) << "the expiry's close retired the child";
    EXPECT_FALSE(processExists(child));
}

// Cancel, close and the expiry against a running attempt, for the thread sanitizer: every step ends, the session is
// closed and nothing is left running. The expiry's jump of the clock may end a close's wait early, so only the last
// close must answer true.
TEST_F(ProtectedSessionTest, CancelCloseAndExpiryRacingAStep) {
    script(answers({{"operations", {{"start", {{"delayMs", 5}}}, {"openBootstrap", {{"delayMs", 3}}}}}}));
    // The delays grow with the round: in round 5 the cancel comes after 5 ms, the expiry after 10
    // and the close after 15. Across the rounds they fall on different points of the running
    // steps.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const auto session = create(Intent::paidConnect);
        // Four arrivals: the three threads and the test's own, so that the delays start together.
        std::latch go(4);
        std::thread step([&] {
            go.arrive_and_wait();
            // The run may finish or fail at any step, so its outcome is not checked.
            outcomeOf([&] { run(*session, paidSteps, paidSteps.size()); });
        });
        std::thread canceller([&] {
            go.arrive_and_wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
            session->cancel();
        });
        std::thread expirer([&] {
            go.arrive_and_wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
            advance(180s);
        });
        go.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        session->close();
        // The threads are joined before the last close. No step is then running and nobody moves
        // the clock, so that close has no reason to give up early.
        step.join();
        canceller.join();
        expirer.join();
        EXPECT_TRUE(session->close());
        EXPECT_EQ(session->phase(), Phase::closed);
        EXPECT_FALSE(Registry::hasRetained());
    }
}

// A session over the product's verification at "/", which nothing installed here passes.
TEST(ProtectedSessionValues, ASessionOverTheProductVerificationLaunchesOnlyAVerifiedRuntime) {
    // Launching is put off until a step is performed, so the failed verification appears in
    // perform and not in create.
    const auto verified = [] {
        return NativeDesktopRuntimeLauncher::launchVerified(
            NativeDesktopRuntimeLauncher::Configuration::product(std::string(64, 'a'), std::string(32, '\x01')));
    };
    const auto session =
        Session::create(attempt, NativeDesktopPhysicalIdentity("eth0", 2), Intent::explicitImport, verified);
    EXPECT_EQ(outcomeOf([&] { session->perform(Command::control, bootstrap); }), "unavailable");
    EXPECT_EQ(session->phase(), Phase::closed);
    EXPECT_FALSE(Registry::hasRetained());
    EXPECT_TRUE(session->close());
}

TEST(ProtectedSessionValues, IntentWordsAndTheAttemptsForm) {
    EXPECT_EQ(rawValue(Intent::explicitImport), "explicitImport");
    EXPECT_EQ(rawValue(Intent::paidConnect), "paidConnect");
    EXPECT_EQ(nativeDesktopProtectedSessionIntentFromRawValue("explicitImport"), Intent::explicitImport);
    EXPECT_EQ(nativeDesktopProtectedSessionIntentFromRawValue("paidConnect"), Intent::paidConnect);
    // The words are matched exactly, with case and trailing space counting; an unknown word gives
    // an empty optional and does not throw.
    for (const char* word : {"", "PaidConnect", "paidconnect", "paidConnect ", "import"}) {
        EXPECT_EQ(nativeDesktopProtectedSessionIntentFromRawValue(word), std::nullopt) << word;
    }

    // Neither creating a session nor closing an unused one may launch, and a call of this reports
    // a failure.
    const auto never = []() -> std::shared_ptr<NativeDesktopRuntimeChild> {
        ADD_FAILURE() << "launched";
        return nullptr;
    };
    struct Row {
        const char* attempt;
        std::string outcome;
    };
    const Row rows[] = {
        {"6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70", "passes"},
        {"6a1f0c2e-93b4-4d7a-8e25-1b3c4d5e6f70", "format"},
        {"{6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70}", "format"},
        {"6A1F0C2E93B44D7A8E251B3C4D5E6F70", "format"},
        {"", "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attempt);
        // A refused attempt throws out of create, so close is reached in the passing row only.
        EXPECT_EQ(outcomeOf([&] {
                      Session::create(row.attempt, NativeDesktopPhysicalIdentity("eth0", 2), Intent::paidConnect, never)
                          ->close();
                  }),
                  row.outcome);
    }
}

} // namespace
} // namespace quenvar::test
