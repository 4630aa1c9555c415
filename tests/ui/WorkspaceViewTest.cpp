// The ordinary layout on a model with locations: the sidebar's heading and rows, the connection area and the notices
// as the object tree shows them.
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <functional>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Access = ClientModelTestAccess;

// Each test puts state into one ClientModel, builds the workspace's QML against it and reads
// properties of items found by object name. The order matters: model first, then showWorkspace,
// then lookups; a later model change needs settle and, for rows, a new lookup. The model, engine
// and window live in the fixture, so each test starts with fresh ones, while the view belongs to
// the test, which deletes it.
class NoOpener final : public UrlOpener {
public:
    // Swallows the URL, so a test that reaches a help link starts no browser.
    void open(const QUrl&) override {}
};

// Every item of that name in the visual tree, in tree order (a list's rows are no QObject children of the list).
void collect(QQuickItem* root, const QString& objectName, std::vector<QQuickItem*>& found) {
    if (root->objectName() == objectName) {
        found.push_back(root);
    }
    // The search goes on below a match, so a result of size 1 proves that the name is unique under
    // the root.
    for (QQuickItem* child : root->childItems()) {
        collect(child, objectName, found);
    }
}

// The pointers are borrowed: they dangle once the view is deleted or a list drops its rows.
std::vector<QQuickItem*> itemsNamed(QQuickItem* root, const char* objectName) {
    std::vector<QQuickItem*> found;
    collect(root, QString::fromLatin1(objectName), found);
    return found;
}

// The texts follow from the index alone, so a test can predict them: index 0 gives "ID-0" and
// "Локация 0".
ServerProfile generatedLocation(int index) {
    ServerProfile profile;
    profile.id = "ID-" + std::to_string(index);
    profile.name = "Локация " + std::to_string(index);
    profile.flag = "🇩🇪";
    profile.serverDescription = "Город " + std::to_string(index);
    profile.configData = "{}";
    return profile;
}

class WorkspaceViewTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the engine has its context before any
    // component is created in it.
    WorkspaceViewTest() { installApplicationContext(engine_, {localization_, appearance_, helpMenu_, model_}); }

    // Static because model_'s initializer calls it while the fixture is still under construction.
    // The in-memory store keeps settings from passing between tests.
    static ClientModelDependencies previewDependencies() {
        ClientModelDependencies dependencies;
        dependencies.userDefaults = std::make_shared<InMemoryKeyValueStore>();
        return dependencies;
    }

    void setLocations(int count) {
        std::vector<ServerProfile> profiles;
        for (int index = 0; index < count; ++index) {
            profiles.push_back(generatedLocation(index));
        }
        Access::setProfiles(model_, std::move(profiles));
        // Emitted by hand so that the bindings read the new profiles, and anything else a test has
        // set before.
        emit model_.modelChanged();
    }

    // The workspace in a window of the main window's first size, laid out.
    QQuickItem* showWorkspace(QVariantMap properties = {}) {
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Quenvar/Ui/WorkspaceView.qml")));
        // Initial properties are in place before the component completes, so a compact or dense
        // sidebar has its form from the first layout.
        QObject* object = component.createWithInitialProperties(properties);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
        // pointer; callers assert on the null.
        EXPECT_NE(object, nullptr) << component.errorString().toStdString();
        auto* view = qobject_cast<QQuickItem*>(object);
        if (view == nullptr) {
            delete object;
            return nullptr;
        }
        window_.resize(1060, 720);
        // This sets only the visual parent. Ownership stays with the caller, hence each test's
        // delete.
        view->setParentItem(window_.contentItem());
        view->setSize(QSizeF(1060, 720));
        window_.show();
        settle();
        return view;
    }

    void settle() {
        // One pass can post events or ask for polish that the next must handle, so a change needs
        // several rounds to travel from the model to the layout.
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::processEvents();
            window_.contentItem()->polish();
            QCoreApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents();
    }

    // Members are destroyed in reverse, so the window and engine go before the model and the other
    // objects that QML reads. Keep opener_ above helpMenu_, which is constructed with it.
    Localization localization_;
    Appearance appearance_;
    NoOpener opener_;
    HelpMenu helpMenu_{{"https://t.me/channel", "https://t.me/bot", "https://example.org/"}, opener_};
    ClientModel model_{previewDependencies(), true};
    QQmlEngine engine_;
    QQuickWindow window_;
};

TEST_F(WorkspaceViewTest, TheHeadingCountsTheLocationsAndTheListBuildsOnlyVisibleRows) {
    for (const int count : {1, 200}) {
        SCOPED_TRACE(count);
        setLocations(count);
        QQuickItem* view = showWorkspace();
        ASSERT_NE(view, nullptr);
        const auto counts = itemsNamed(view, "locations-count");
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts[0]->property("text").toString(), QString::number(count));
        // At the normal 62 pixels a row, 720 / 62 is about 11.6, so the limit of 20 leaves room
        // for partly visible and buffered rows, yet fails if all 200 are built.
        const std::size_t rows = itemsNamed(view, "location-row").size();
        EXPECT_GE(rows, 1u);
        // A lazy list: 200 locations build about a window's worth of rows.
        EXPECT_LE(rows, 20u);
        delete view;
    }
}

TEST_F(WorkspaceViewTest, RowsAreTallAndFlagsLargeByTheSidebarsForm) {
    struct Row {
        const char* name;
        bool dense;
        bool compact;
        qreal height;
        int flagSize;
    };
    // The last row sets both flags and expects 48, not 40: compact takes precedence over dense.
    const Row rows[] = {
        {"normal", false, false, 62, 27},
        {"dense", true, false, 40, 22},
        {"compact", false, true, 48, 27},
        {"compact wins over dense", true, true, 48, 27},
    };
    setLocations(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QQuickItem* view = showWorkspace({{"denseSidebar", row.dense}, {"compactSidebar", row.compact}});
        ASSERT_NE(view, nullptr);
        const auto locationRows = itemsNamed(view, "location-row");
        // Three rows need at most 3 * 62 = 186 pixels, so even the lazy list builds them all.
        ASSERT_EQ(locationRows.size(), 3u);
        EXPECT_EQ(locationRows[0]->height(), row.height);
        const auto flags = itemsNamed(view, "location-row-flag");
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags[0]->property("font").value<QFont>().pixelSize(), row.flagSize);
        const auto sidebar = itemsNamed(view, "location-sidebar");
        ASSERT_EQ(sidebar.size(), 1u);
        // Only the compact form narrows the sidebar; dense changes the rows and keeps 300.
        EXPECT_EQ(sidebar[0]->implicitWidth(), row.compact ? 88 : 300);
        delete view;
    }
}

TEST_F(WorkspaceViewTest, NoRowTakesAClickWhileTheHelperInstallsAndTheSelectionStaysMarked) {
    // Set before setLocations, whose signal then announces the selection and the list together.
    Access::setSelectedID(model_, "ID-1");
    setLocations(3);
    QQuickItem* view = showWorkspace();
    ASSERT_NE(view, nullptr);
    auto rows = itemsNamed(view, "location-row");
    ASSERT_EQ(rows.size(), 3u);
    for (QQuickItem* row : rows) {
        EXPECT_TRUE(row->isEnabled());
    }
    EXPECT_FALSE(rows[0]->property("selected").toBool()) << "the first row is shown, not selected";
    EXPECT_TRUE(rows[1]->property("selected").toBool());

    // The access returns a reference, so this is a plain write that notifies nobody; the two
    // signals below do that.
    Access::isInstallingHelper(model_) = true;
    emit model_.isInstallingHelperChanged();
    emit model_.modelChanged();
    settle();
    // Looked up again because modelChanged may have rebuilt the rows and left the old pointers
    // dangling.
    rows = itemsNamed(view, "location-row");
    ASSERT_EQ(rows.size(), 3u);
    for (QQuickItem* row : rows) {
        EXPECT_FALSE(row->isEnabled());
    }
    EXPECT_TRUE(rows[1]->property("selected").toBool());
    delete view;
}

TEST_F(WorkspaceViewTest, TheConnectionAreaShowsTheFirstLocationAndCarriesTheNoticesInTheMapArea) {
    setLocations(2);
    QQuickItem* view = showWorkspace();
    ASSERT_NE(view, nullptr);
    const auto title = itemsNamed(view, "connection-title");
    ASSERT_EQ(title.size(), 1u);
    // No ID was selected, so the area falls back to the first location.
    EXPECT_EQ(title[0]->property("text").toString(), "Локация 0");
    EXPECT_EQ(itemsNamed(view, "connection-status")[0]->property("text").toString(), "Не подключено");
    ASSERT_EQ(itemsNamed(view, "power-button").size(), 1u);
    EXPECT_TRUE(itemsNamed(view, "power-button")[0]->isEnabled());
    const auto map = itemsNamed(view, "map-area");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_GE(map[0]->height(), 240);
    EXPECT_TRUE(itemsNamed(view, "subscription-refresh-notice").empty()) << "idle: no notice";
    ASSERT_EQ(itemsNamed(view, "refresh-subscription").size(), 1u);

    model_.setSubscriptionRefreshState(SubscriptionRefreshState::failed("Нет сети"));
    model_.setState(ConnectionState::failed("Ошибка"));
    settle();
    const auto notice = itemsNamed(view, "subscription-refresh-notice");
    ASSERT_EQ(notice.size(), 1u);
    // The notices lie inside the map's area.
    QQuickItem* parent = notice[0]->parentItem();
    // The walk ends at null when the map is no ancestor, and the comparison below then fails.
    while (parent != nullptr && parent != map[0]) {
        parent = parent->parentItem();
    }
    EXPECT_EQ(parent, map[0]);
    ASSERT_EQ(itemsNamed(view, "retry-subscription-refresh").size(), 1u);
    EXPECT_TRUE(itemsNamed(view, "retry-subscription-refresh")[0]->isVisible());
    ASSERT_EQ(itemsNamed(view, "connection-notice-message").size(), 1u);
    // The notice shows a general localized text, not the "Ошибка" that the state carries.
    EXPECT_EQ(itemsNamed(view, "connection-notice-message")[0]->property("text").toString(), "Не удалось подключиться");
    // The expected red depends on the theme in force, so the check holds in dark and light.
    EXPECT_EQ(itemsNamed(view, "status-dot")[0]->property("color").value<QColor>(),
              QColor(appearance_.dark() ? "#ff453a" : "#d70015"));
    delete view;
}

} // namespace
} // namespace quenvar
