/*
 * Drives AccountFollowUp through polled account states and checks the delay before the next poll,
 * the confirmed block and the request to refresh the configuration. One object carries its state
 * from call to call: failed() counts towards the back-off and breaks a pending confirmation,
 * take() judges a state and resets the count, and restart() forgets the subscription but keeps the
 * count. Server time and uptime go in separately, because the first judges a state's validity and
 * the second spaces the refreshes. The last test covers applyAccountState, which copies a newer
 * state into a subscription summary.
 */
#include "QuenvarVPN/subscription/AccountFollowUp.h"

#include "tests/unit/app/ModelTestSupport.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::FixedRandomSource;

constexpr std::string_view limitedMessage = "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита.";

// The state is valid for 60 s from observedAt, so a serverNow outside that span keeps it from
// confirming a block. Expiry, last reset and used bytes keep their defaults, so two states from
// here differ just in time, status and revision and can agree with each other.
NativeAccountState stateAt(double observedAt, std::string status, char revision = 'a') {
    NativeAccountState state;
    state.observedAt = observedAt;
    state.validUntil = observedAt + 60;
    state.status = std::move(status);
    state.totalBytes = 100;
    state.configurationRevision = std::string(64, revision);
    return state;
}

TEST(AccountFollowUpTest, TheNextPollWaitsARandomShareAndTheBackOff) {
    struct Row {
        int failures;
        bool active;
        unsigned char randomByte; // 0x00: the low end of the share, 0xff: the high end
        double expected;
    };
    // Each result is the larger of the random share and the back-off, which doubles from 30 s to
    // 240 s and then stops at 300 s. With one failure while inactive, the low share of 55 is
    // lifted to 60, while the high share of 75 already exceeds 60 and stays.
    const Row rows[] = {
        // The back-off of 30 s raises the low end of the active range.
        {0, true, 0x00, 30},   {0, true, 0xff, 35},  {0, false, 0x00, 55},  {0, false, 0xff, 75},
        {1, true, 0xff, 60},   {1, false, 0x00, 60}, {1, false, 0xff, 75},  {2, true, 0x00, 120},
        {3, false, 0xff, 240}, {4, true, 0x00, 300}, {4, false, 0xff, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.failures << " failures, active " << row.active);
        AccountFollowUp followUp;
        followUp.failures = row.failures;
        FixedRandomSource random(row.randomByte);
        EXPECT_EQ(followUp.nextDelay(row.active, random), row.expected);
    }
    // Both ends are reached and a middle byte lands inside.
    FixedRandomSource middle(0x80);
    // Strict bounds on both sides catch a share that ignores the byte and sticks to one end of the
    // range.
    const double delay = AccountFollowUp().nextDelay(false, middle);
    EXPECT_GT(delay, 55);
    EXPECT_LT(delay, 75);
}

TEST(AccountFollowUpTest, FailuresCountToFourAndATakenStateResetsThem) {
    AccountFollowUp followUp;
    // Six calls go two past the cap. Four failures already give the longest delay of 300 s, so a
    // higher count would change nothing.
    for (int index = 0; index < 6; ++index) {
        followUp.failed();
    }
    EXPECT_EQ(followUp.failures, 4);
    ASSERT_TRUE(followUp.take(stateAt(1000, "active"), 1001, 5000, false));
    EXPECT_EQ(followUp.failures, 0);
}

TEST(AccountFollowUpTest, EachAnswerAndWhatItLeadsTo) {
    struct Step {
        NativeAccountState state;
        // The clock that the state's validity is judged by: a state observed at 1000 counts at
        // 1001 but looks like one from the future at 701.
        double serverNow;
        // Measures the spacing between two refreshes, apart from the server's clock.
        double uptime;
        bool refreshing = false;
        // Expected: none when the state is not taken.
        bool taken = true;
        std::optional<std::string_view> confirmedBlock = std::nullopt;
        bool refresh = false;
        bool failBefore = false; // a failed poll comes first
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // In the revision row the refresh at uptime 5030 blocks the one at 5089, only 59 s later, and
    // lets the one at 5090 through. In the last row revision b arrives during a running refresh
    // and must still trigger one at 1090. With the slow clock the states are still taken, but 701
    // lies before 1000, so neither counts towards a block.
    const Row rows[] = {
        {"two limited states 30 s apart confirm the block",
         {{stateAt(1000, "limited"), 1001, 5000}, {stateAt(1030, "limited"), 1031, 5030, false, true, limitedMessage}}},
        {"judged by a local clock five minutes behind the server, no block is ever confirmed",
         {{stateAt(1000, "limited"), 1001 - 300, 5000}, {stateAt(1030, "limited"), 1031 - 300, 5030}}},
        {"a failed poll between them breaks the confirmation",
         {{stateAt(1000, "limited"), 1001, 5000},
          {stateAt(1030, "limited"), 1031, 5030, false, true, std::nullopt, false, true},
          {stateAt(1060, "limited"), 1061, 5060, false, true, limitedMessage}}},
        {"a state observed no later than the last changes nothing",
         {{stateAt(1000, "limited"), 1001, 5000},
          {stateAt(1000, "limited"), 1001, 5030, false, false},
          {stateAt(999, "limited"), 1001, 5030, false, false},
          {stateAt(1030, "limited"), 1031, 5030, false, true, limitedMessage}}},
        {"the first revision is recorded, a later one refreshes once, not again within 60 s",
         {{stateAt(1000, "active", 'a'), 1001, 5000},
          {stateAt(1030, "active", 'b'), 1031, 5030, false, true, std::nullopt, true},
          {stateAt(1060, "active", 'b'), 1061, 5060},
          {stateAt(1089, "active", 'c'), 1090, 5089},
          {stateAt(1120, "active", 'c'), 1121, 5090, false, true, std::nullopt, true}}},
        {"no revision refresh while a refresh runs or for a blocked account",
         {{stateAt(1000, "active", 'a'), 1001, 5000},
          {stateAt(1030, "active", 'b'), 1031, 5030, true},
          {stateAt(1060, "limited", 'c'), 1061, 5060},
          {stateAt(1090, "active", 'b'), 1091, 5090, false, true, std::nullopt, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Confirmation and refresh spacing build up over the steps of one row, so each row needs
        // an object of its own.
        AccountFollowUp followUp;
        for (std::size_t index = 0; index < row.steps.size(); ++index) {
            SCOPED_TRACE(index);
            const Step& step = row.steps[index];
            if (step.failBefore) {
                followUp.failed();
            }
            const auto decision = followUp.take(step.state, step.serverNow, step.uptime, step.refreshing);
            // An ASSERT, because the following steps build on this one; after a mismatch their
            // results would mean nothing.
            ASSERT_EQ(decision.has_value(), step.taken);
            if (decision) {
                EXPECT_EQ(decision->confirmedBlock, step.confirmedBlock);
                EXPECT_EQ(decision->refreshForRevision, step.refresh);
            }
        }
    }
}

TEST(AccountFollowUpTest, AnActiveStateClearsABlockAndAnotherSubscriptionStartsAfresh) {
    AccountFollowUp followUp;
    ASSERT_TRUE(followUp.take(stateAt(1000, "expired"), 1001, 5000, false));
    const auto blocked = followUp.take(stateAt(1030, "expired"), 1031, 5030, false);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->confirmedBlock, "Срок подписки закончился. Продлите её в боте.");
    EXPECT_FALSE(blocked->blockCleared);
    // A single active state is enough to lift the block, whereas setting it took two agreeing
    // ones.
    const auto active = followUp.take(stateAt(1060, "active"), 1061, 5060, false);
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->blockCleared);
    EXPECT_EQ(active->confirmedBlock, std::nullopt);

    // The state taken just before reset the count to 0, so this failure makes it 1, the value that
    // must outlive restart().
    followUp.failed();
    followUp.refreshAfter = 9000;
    followUp.restart();
    // -1 lies below any time a parsed document can hold, so the first state of the new
    // subscription counts as later whatever its time.
    EXPECT_EQ(followUp.observed, -1);
    EXPECT_EQ(followUp.configurationRevision, std::nullopt);
    EXPECT_EQ(followUp.refreshAfter, 0);
    EXPECT_FALSE(followUp.gate.previous);
    EXPECT_EQ(followUp.gate.lastObservation, -1);
    EXPECT_EQ(followUp.failures, 1) << "the back-off is the polling's, not the subscription's";
    // An older observation of the new subscription is taken again.
    EXPECT_TRUE(followUp.take(stateAt(900, "active"), 901, 5100, false));
}

TEST(AccountFollowUpTest, ANewerStateSetsTheSummarysTrafficAndExpiry) {
    // The update interval, device flag and support link get distinct values so that comparing
    // whole summaries below also shows that a state leaves them alone.
    SubscriptionSummary base;
    base.usedBytes = 1;
    base.totalBytes = 2;
    base.expiresAt = Clock::WallTime(std::chrono::seconds(7000));
    base.updateIntervalHours = 12;
    base.hwidActive = true;
    base.supportURL = "https://t.me/support";
    NativeAccountState state = stateAt(1000, "active");
    state.usedBytes = 300;
    state.totalBytes = 900;
    state.expiresAt = 8000;

    SubscriptionSummary first = base;
    applyAccountState(first, state);
    SubscriptionSummary expected = base;
    expected.usedBytes = 300;
    expected.totalBytes = 900;
    expected.expiresAt = Clock::WallTime(std::chrono::seconds(8000));
    expected.accountExpiryObservedAt = 1000;
    EXPECT_EQ(first, expected);

    // Not newer than the state that set them: nothing changes, not even for an observation at 0.
    SubscriptionSummary same = first;
    // The observation time stays 1000, so a 5 in the summary would show that an equally old state
    // had been applied.
    state.usedBytes = 5;
    applyAccountState(same, state);
    EXPECT_EQ(same, first);
    SubscriptionSummary unobserved = base;
    applyAccountState(unobserved, stateAt(0, "active"));
    EXPECT_EQ(unobserved.accountExpiryObservedAt, 0);

    // An expiry of 0 clears it.
    NativeAccountState open = stateAt(1030, "active");
    open.expiresAt = 0;
    applyAccountState(first, open);
    EXPECT_EQ(first.expiresAt, std::nullopt);
    // The observation time moves on even when the expiry is cleared; otherwise an older state
    // could bring the old expiry back.
    EXPECT_EQ(first.accountExpiryObservedAt, 1030);
}

} // namespace
} // namespace quenvar
