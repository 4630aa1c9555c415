// The sidebar's rows: what each row shows and marks, and which change the list hears of.
#include "QuenvarVPN/ui/LocationListModel.h"

#include "tests/unit/app/ModelFixture.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::location;
using test::ModelFixture;
using Access = ClientModelTestAccess;

// Each test writes the model's fields through Access, which sends no signal. A list built
// afterwards must read them itself, while a list that already exists hears of them only when the
// test emits modelChanged.
class LocationListModelTest : public ModelFixture {
protected:
    // Identifiers A, B and C sit at rows 0, 1 and 2, and the tables below name rows by these
    // positions. C has no description, and no latency is set on any of them.
    std::vector<ServerProfile> threeLocations() {
        return {location("Германия", "A", "Франкфурт"), location("Нидерланды", "B", "Амстердам", "🇳🇱"),
                location("Финляндия", "C", std::nullopt, "🇫🇮")};
    }
};

// One flag per row in list order, so comparing the whole vector also catches a second mark or a
// missing row.
std::vector<bool> selectedFlags(const LocationListModel& list) {
    std::vector<bool> flags;
    for (const LocationListModel::Row& row : list.rows()) {
        flags.push_back(row.selected);
    }
    return flags;
}

TEST_F(LocationListModelTest, OnlyTheRowWhoseIdentifierIsSelectedIsMarked) {
    // The expected marks stand in the order of threeLocations().
    struct Row {
        const char* name;
        std::optional<std::string> selectedID;
        std::vector<bool> selected;
    };
    const Row rows[] = {
        // The title shows the first location then, but the list marks none.
        {"nothing selected", std::nullopt, {false, false, false}},
        {"the second", "B", {false, true, false}},
        {"an identifier no location has", "Z", {false, false, false}},
        {"a prefix of an identifier", "", {false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        Access::setProfiles(*model, threeLocations());
        // Set before the list is built and with no modelChanged after it, so the marks must come
        // from what the list reads as it is built.
        Access::setSelectedID(*model, row.selectedID);
        LocationListModel list(model.get());
        EXPECT_EQ(selectedFlags(list), row.selected);
        // The role must agree with the row behind it. Row 1 is marked only in the case that
        // selects "B", so both answers are met.
        EXPECT_EQ(list.data(list.index(1), LocationListModel::selectedRole).toBool(), row.selected[1]);
    }
}

TEST_F(LocationListModelTest, RowsCarryTheLocationsTextsInModelOrderAndTheHeadingCountsThem) {
    auto model = makeModel();
    std::vector<ServerProfile> profiles = threeLocations();
    // Row 0 has a figure and shows it with its unit. Row 2 gets a finished check without a figure,
    // which must read "н/д".
    profiles[0].latency = 42;
    profiles[2].latencyCheckState = LatencyCheckState::complete;
    Access::setProfiles(*model, profiles);
    LocationListModel list(model.get());

    ASSERT_EQ(list.rowCount(), 3);
    EXPECT_EQ(list.data(list.index(0), LocationListModel::profileIdRole).toString(), "A");
    EXPECT_EQ(list.data(list.index(0), LocationListModel::nameRole).toString(), "Германия");
    EXPECT_EQ(list.data(list.index(0), LocationListModel::descriptionRole).toString(), "Франкфурт");
    EXPECT_EQ(list.data(list.index(0), LocationListModel::latencyRole).toString(), "42 мс");
    EXPECT_EQ(list.data(list.index(1), LocationListModel::flagRole).toString(), "🇳🇱");
    EXPECT_EQ(list.data(list.index(2), LocationListModel::latencyRole).toString(), "н/д");
    // Row 3 is one past the last, so the answer must be an invalid QVariant and not some row's
    // text.
    EXPECT_FALSE(list.data(list.index(3), LocationListModel::nameRole).isValid());
    EXPECT_EQ(list.countText(), "3");

    // The same list goes from 3 rows to 1 and then to 200, so both the heading and the row count
    // must follow growth as well as shrinking.
    for (const std::size_t count : {std::size_t{1}, std::size_t{200}}) {
        std::vector<ServerProfile> many;
        for (std::size_t index = 0; index < count; ++index) {
            many.push_back(location("L" + std::to_string(index), "ID" + std::to_string(index)));
        }
        Access::setProfiles(*model, many);
        // The list still holds the former rows until this signal, because setProfiles only assigns
        // the field.
        emit model->modelChanged();
        EXPECT_EQ(list.countText(), QString::number(static_cast<qulonglong>(count)));
        EXPECT_EQ(list.rowCount(), static_cast<int>(count));
    }
}

// What the list hears of each kind of change: a reset only when the identifiers change, else the rows that differ.
TEST_F(LocationListModelTest, ChangesOfWhatRowsShowReportRowsAndOnlyNewIdentifiersReset) {
    struct Row {
        const char* name;
        // Takes the store as well as the model, since the language is changed through the user
        // defaults.
        std::function<void(ClientModel&, InMemoryKeyValueStore&)> change;
        int resets;
        // The row of each dataChanged in the order sent; empty where a reset stands in for them.
        std::vector<int> changedRows;
        QList<int> roles; // of the first changed row
        // Counted apart from resets: another order resets the list but leaves three rows, so
        // countChanged must stay silent.
        int countSignals;
    };
    const Row rows[] = {
        {"a latency figure",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::profiles(model)[1].latency = 30; },
         0,
         {1},
         {LocationListModel::latencyRole},
         0},
        {"a pending check over an older figure",
         [](ClientModel& model, InMemoryKeyValueStore&) {
             // The figure 42 stays in the profile; only the text shown for it changes, and that
             // alone must be reported.
             Access::profiles(model)[0].latencyCheckState = LatencyCheckState::pending;
         },
         0,
         {0},
         {LocationListModel::latencyRole},
         0},
        {"the language",
         [](ClientModel&, InMemoryKeyValueStore& defaults) { defaults.set("appLanguage", std::string("en")); },
         0,
         {0},
         {LocationListModel::latencyRole},
         0},
        {"the selection",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::setSelectedID(model, "C"); },
         0,
         {0, 2},
         {LocationListModel::selectedRole},
         0},
        {"a flag",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::profiles(model)[2].flag = "🇸🇪"; },
         0,
         {2},
         {LocationListModel::flagRole},
         0},
        {"the same rows again", [](ClientModel&, InMemoryKeyValueStore&) {}, 0, {}, {}, 0},
        {"another order",
         [](ClientModel& model, InMemoryKeyValueStore&) {
             // A, B, C becomes B, A, C: the same identifiers at other rows, which must count as a
             // reset and not as two changed rows.
             std::swap(Access::profiles(model)[0], Access::profiles(model)[1]);
         },
         1,
         {},
         {},
         0},
        {"a location gone",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::profiles(model).pop_back(); },
         1,
         {},
         {},
         1},
        {"a new subscription with as many locations",
         [](ClientModel& model, InMemoryKeyValueStore&) {
             // Three rows again, so a comparison of sizes alone would miss that every identifier
             // is new.
             Access::setProfiles(model, {location("X", "X"), location("Y", "Y"), location("Z", "Z")});
         },
         1,
         {},
         {},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        std::vector<ServerProfile> profiles = threeLocations();
        // Row 0 alone has a figure, which is why the language case expects only that row to
        // change.
        profiles[0].latency = 42;
        Access::setProfiles(*model, profiles);
        // With A selected at first, choosing C unmarks row 0 and marks row 2, and row 1 must not
        // be reported.
        Access::setSelectedID(*model, "A");
        LocationListModel list(model.get());

        int resets = 0;
        int countSignals = 0;
        std::vector<int> changedRows;
        QList<int> firstRoles;
        // Connected after the list is built, so only signals caused by the case's change are
        // counted.
        QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });
        QObject::connect(&list, &LocationListModel::countChanged, [&] { ++countSignals; });
        QObject::connect(&list, &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
                             // Each signal must cover a single row. For the selection case that
                             // means two signals, 0 and 2; one span from 0 to 2 would also name
                             // the unchanged row 1.
                             EXPECT_EQ(top, bottom);
                             if (changedRows.empty()) {
                                 firstRoles = roles;
                             }
                             changedRows.push_back(top.row());
                         });
        // The model is new for each case, but the store belongs to the fixture and is shared by
        // all the cases of this test.
        row.change(*model, *defaults_);
        // The checks follow without running the event loop, so the list must update and signal
        // within this emit.
        emit model->modelChanged();

        EXPECT_EQ(resets, row.resets);
        EXPECT_EQ(changedRows, row.changedRows);
        EXPECT_EQ(firstRoles, row.roles);
        EXPECT_EQ(countSignals, row.countSignals);
        // After every kind of change the rows are the model's.
        ASSERT_EQ(list.rows().size(), model->profiles().size());
        for (std::size_t index = 0; index < list.rows().size(); ++index) {
            EXPECT_EQ(list.rows()[index].id, model->profiles()[index].id);
            // The text is formed again in the model's current language, so a row left over from
            // before the language change would fail here.
            EXPECT_EQ(list.rows()[index].latency, model->profiles()[index].latencyText(model->interfaceLanguage()));
        }
    }
}

// The table above only proves that a pending check changes the text; this pins the text itself,
// for a list built while the check is already pending.
TEST_F(LocationListModelTest, APendingCheckShowsTheEllipsisOverAnOlderFigure) {
    auto model = makeModel();
    std::vector<ServerProfile> profiles = threeLocations();
    profiles[0].latency = 42;
    profiles[0].latencyCheckState = LatencyCheckState::pending;
    Access::setProfiles(*model, profiles);
    LocationListModel list(model.get());
    EXPECT_EQ(list.data(list.index(0), LocationListModel::latencyRole).toString(), "…");
}

} // namespace
} // namespace quenvar
