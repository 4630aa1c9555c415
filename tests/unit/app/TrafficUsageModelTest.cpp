// The footer's traffic block: the usage bar's fraction, the usage text and the expiry line.
#include "QuenvarVPN/ui/TrafficUsageModel.h"

#include "tests/unit/app/ModelFixture.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::ModelFixture;
using Access = ClientModelTestAccess;

class TrafficUsageModelTest : public ModelFixture {};

// A missing used figure, or a total that is missing or not positive, gives fraction 0 and the
// unavailable text. Otherwise the fraction is used over total, held between 0 and 1: 25 of 100
// gives 0.25, 300 of 100 gives 1, and -5 of 100 gives 0 yet still counts as available.
TEST_F(TrafficUsageModelTest, TheUsageFractionNeedsBothFiguresAndAPositiveTotal) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> used;
        std::optional<std::int64_t> total;
        double fraction;
        bool unavailable;
    };
    const Row rows[] = {
        {"no total", 10, std::nullopt, 0, true},
        {"a zero total", 10, 0, 0, true},
        {"a negative total", 10, -100, 0, true},
        {"no used figure", std::nullopt, 100, 0, true},
        {"a quarter", 25, 100, 0.25, false},
        {"more used than the total: full", 300, 100, 1, false},
        {"a negative used figure: empty", -5, 100, 0, false},
        {"figures beyond 2^53", std::int64_t{1} << 62, std::int64_t{1} << 62, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        SubscriptionSummary summary;
        summary.usedBytes = row.used;
        summary.totalBytes = row.total;
        Access::setSubscriptionSummary(*model, summary);
        const TrafficUsageModel::View view = TrafficUsageModel::viewOf(*model);
        EXPECT_DOUBLE_EQ(view.fraction, row.fraction);
        // Compared as a boolean, so a row with usable figures fails if the unavailable text shows
        // up, while the wording of a real figure is left open.
        EXPECT_EQ(view.usageText == "ui.trafficUnavailable", row.unavailable);
    }
}

TEST_F(TrafficUsageModelTest, TheExpiryLineAndTheAccessibleValueFollowTheSummaryAndTheBypass) {
    auto model = makeModel();
    TrafficUsageModel traffic(model.get());
    EXPECT_EQ(traffic.expiryText(), "") << "no expiry, no line";
    EXPECT_EQ(traffic.accessibleValue(false), "ui.trafficUnavailable");
    // The bypass sentence is appended to the usage text even when that text only says that traffic
    // is unavailable.
    EXPECT_EQ(traffic.accessibleValue(true), "ui.trafficUnavailable. ui.bypassSharedQuota");

    SubscriptionSummary summary;
    summary.expiresAt = Clock::WallTime{std::chrono::seconds(1798380300)};
    Access::setSubscriptionSummary(*model, summary);
    int changes = 0;
    QObject::connect(&traffic, &TrafficUsageModel::changed, [&] { ++changes; });
    // The test emits the signal itself once the summary is in place. The expiry line goes from
    // empty to a value, and that is the one change counted.
    emit model->modelChanged();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(traffic.expiryText().toStdString(), "ui.subscriptionUntilValue");
    emit model->modelChanged();
    EXPECT_EQ(changes, 1) << "nothing new, no signal";
}

} // namespace
} // namespace quenvar
