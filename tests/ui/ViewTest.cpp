/*
 * Loads the QML interface on a preview model with in-memory settings and examines it from outside,
 * through object names, properties and grabbed pictures. The fixture puts localization,
 * appearance, help menu and model into an engine, from which most tests build a preview window;
 * the tests of the main window make an engine of their own and install the same objects there.
 * `itemNamed` walks the visual tree, while `textOf` and findChild follow QObject ownership, which
 * also reaches objects that are no visual items.
 */
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "QuenvarVPN/shell/RenderPreview.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/app/ModelTestSupport.h"

#include <QImage>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QSet>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using ::testing::ElementsAre;

// Keeps the addresses in the order they were opened and starts no browser.
class RecordingOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
    std::vector<std::string> opened;
};

// The colours of a picture, up to `enough` of them.
int colourCount(const QImage& image, int enough = 3) {
    QSet<QRgb> colours;
    // Every third pixel in both directions is enough to tell a drawn picture from a blank one.
    // Both loops stop once `enough` colours are found, so a result of 3 means three or more.
    for (int y = 0; y < image.height() && colours.size() < enough; y += 3) {
        for (int x = 0; x < image.width() && colours.size() < enough; x += 3) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

// The first item of that name in the visual tree (a list's rows are no QObject children of the list).
QQuickItem* itemNamed(QQuickItem* root, const QString& objectName) {
    // Goes depth first and counts the root itself. Where several items share a name, as the rows
    // of a list do, the first in that order is returned.
    if (root->objectName() == objectName) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = itemNamed(child, objectName)) {
            return found;
        }
    }
    return nullptr;
}

// A missing item gives a text that no expectation holds, so the comparison fails with a readable
// message and no null pointer is followed.
QString textOf(QObject& root, const char* objectName) {
    QObject* item = root.findChild<QObject*>(QString::fromLatin1(objectName));
    return item == nullptr ? QStringLiteral("(no item)") : item->property("text").toString();
}

class ViewTest : public ::testing::Test {
protected:
    ViewTest() { installApplicationContext(engine_, {localization_, appearance_, helpMenu_, model_}); }

    // Static, because the initializer of `model_` calls it while the fixture is still being built.
    static ClientModelDependencies previewDependencies() {
        ClientModelDependencies dependencies;
        dependencies.userDefaults = std::make_shared<InMemoryKeyValueStore>();
        return dependencies;
    }

    // The order of these members matters. `helpMenu_` and `model_` need what stands above them,
    // and `engine_` comes last so that it is destroyed first, while the objects installed in its
    // context are still alive.
    Localization localization_;
    Appearance appearance_;
    RecordingOpener opener_;
    HelpMenu helpMenu_{{"https://t.me/channel", "https://t.me/bot", "https://example.org/"}, opener_};
    ClientModel model_{previewDependencies(), true};
    QQmlEngine engine_;
};

TEST_F(ViewTest, ThePreviewWindowShowsTheFirstRunScreenWithItsNoticeAndIsOfTheRenderSize) {
    const auto window = buildRenderPreview(engine_, false);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1060, 700));
    EXPECT_FALSE(window->isVisible());
    QQuickItem* notice = itemNamed(window->contentItem(), QStringLiteral("welcome-preview-notice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    // This test installs no language tables, so the text shown is the key itself.
    EXPECT_EQ(notice->property("text").toString(), QStringLiteral("ui.uiPreviewChangesAreNotSaved"));
    // value(0) gives null for an empty list, which the next check reports; indexing would fail
    // inside Qt.
    auto* view = window->contentItem()->childItems().value(0);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->property("preview").toBool());
    EXPECT_EQ(view->size(), QSizeF(1060, 700));
}

TEST_F(ViewTest, DarkAndLightPicturesDifferAndNeitherIsOneColour) {
    // One engine has one Theme: each picture is taken before the next window sets its scheme.
    const auto light = buildRenderPreview(engine_, false);
    ASSERT_TRUE(light);
    const QImage lightPicture = grabRenderPreview(*light);
    const auto dark = buildRenderPreview(engine_, true);
    ASSERT_TRUE(dark);
    const QImage darkPicture = grabRenderPreview(*dark);
    ASSERT_EQ(lightPicture.size(), QSize(1060, 700));
    ASSERT_EQ(darkPicture.size(), QSize(1060, 700));
    // Three colours rule out both an empty picture and one with a single flat shape on its
    // background.
    EXPECT_GE(colourCount(lightPicture), 3);
    EXPECT_GE(colourCount(darkPicture), 3);
    EXPECT_NE(lightPicture, darkPicture);
    // The background is the scheme's: light at the corner of the light picture, dark at the other's.
    EXPECT_GT(qGray(lightPicture.pixel(2, 2)), 200);
    EXPECT_LT(qGray(darkPicture.pixel(2, 2)), 60);
}

TEST_F(ViewTest, TheSnapshotIsWrittenWholeOrNotAtAll) {
    test::TempDirectory directory;
    const QString path = QString::fromStdString(directory.path("picture.png").string());
    // An empty string means success; on failure the string is not empty.
    EXPECT_EQ(renderPreviewSnapshot(path, engine_, true), QString());
    QImage written;
    ASSERT_TRUE(written.load(path, "PNG"));
    EXPECT_EQ(written.size(), QSize(1060, 700));
    // Written atomically: no temporary file is left beside it.
    EXPECT_THAT(directory.list(), ElementsAre("picture.png"));

    // Two ways to fail: a parent directory that does not exist, which must not be created on the
    // way, and then a path that is itself a directory.
    const QString missing = QString::fromStdString(directory.path("missing/picture.png").string());
    EXPECT_FALSE(renderPreviewSnapshot(missing, engine_, true).isEmpty());
    EXPECT_FALSE(directory.exists("missing"));
    const QString folder = QString::fromStdString(directory.root().string());
    EXPECT_FALSE(renderPreviewSnapshot(folder, engine_, true).isEmpty());
}

TEST_F(ViewTest, TheMainWindowsHelpMenuOpensItsLinksInTheInterfaceLanguage) {
    auto defaults = std::make_shared<InMemoryKeyValueStore>();
    defaults->set("appLanguage", "en");
    // Installed before the window is loaded, so that its texts are English when they are first
    // evaluated.
    installLanguageTables(
        std::make_shared<const LanguageTables>(LanguageTables::load(BundleInfo::read(QUENVAR_APP_BUNDLE))), defaults);
    QQmlApplicationEngine engine;
    installApplicationContext(engine, {localization_, appearance_, helpMenu_, model_});
    // Initial properties are applied while the root object is created, so they have to be set
    // before `load`.
    engine.setInitialProperties({{QStringLiteral("preview"), true}});
    engine.load(QUrl(QStringLiteral("qrc:/Quenvar/Ui/Main.qml")));
    // `load` returns nothing; a QML file that fails to load shows only in an empty list of root
    // objects.
    ASSERT_EQ(engine.rootObjects().size(), 1);
    QObject& window = *engine.rootObjects().first();

    EXPECT_EQ(window.findChild<QObject*>(QStringLiteral("help-menu"))->property("title").toString(), "Help");
    EXPECT_EQ(textOf(window, "help-support"), "Support");
    EXPECT_EQ(textOf(window, "help-bot-and-subscription"), "Bot and subscription");
    EXPECT_EQ(textOf(window, "help-website"), "Quenvar VPN website");
    EXPECT_EQ(window.property("title").toString(), "Quenvar VPN");
    QQuickItem* title = itemNamed(qobject_cast<QQuickWindow*>(&window)->contentItem(), QStringLiteral("welcome-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), "Welcome to Quenvar VPN");
    EXPECT_TRUE(window.findChild<QObject*>(QStringLiteral("content-view"))->property("preview").toBool());

    for (const char* item : {"help-support", "help-bot-and-subscription", "help-website"}) {
        // A signal can be invoked by name like a method, so the menu need not be opened or
        // clicked.
        ASSERT_TRUE(QMetaObject::invokeMethod(window.findChild<QObject*>(QString::fromLatin1(item)), "triggered"));
    }
    // Three items triggered in turn must give the menu's three links in the order in which the
    // fixture passed them.
    EXPECT_THAT(opener_.opened, ElementsAre("https://t.me/channel", "https://t.me/bot", "https://example.org/"));
    // The lookup is shared by the whole process. Left in place it would translate the texts of
    // later tests, one of which expects a bare key.
    setLocalizedLookup({});
}

// The window and what it holds (the first-run screen's language picker, the settings sheet) take the locale of the
// stored language, not the desktop's, and follow a change of it.
TEST_F(ViewTest, TheWindowsSubtreeTakesTheLocaleOfTheInterfaceLanguage) {
    auto defaults = std::make_shared<InMemoryKeyValueStore>();
    defaults->set("appLanguage", "en");
    QQmlApplicationEngine engine;
    installApplicationContext(engine, {localization_, appearance_, helpMenu_, model_, {}, defaults});
    QQuickWindow* window = loadMainWindow(engine, true);
    ASSERT_NE(window, nullptr);
    QQuickItem* field = itemNamed(window->contentItem(), QStringLiteral("welcome-language"));
    ASSERT_NE(field, nullptr);
    QObject* sheet = window->findChild<QObject*>(QStringLiteral("settings-sheet"));
    ASSERT_NE(sheet, nullptr);
    // Opens the settings before the locales are read, so the sheet is checked while it is shown.
    model_.setShowingSettings(true);
    const auto localeOf = [](QObject* object) {
        return object->property("locale").value<QLocale>().name();
    };
    // QLocale completes a bare language with its usual territory, so "en" reads as en_US and "ru"
    // as ru_RU.
    EXPECT_EQ(localeOf(window), "en_US");
    EXPECT_EQ(localeOf(field), "en_US");
    EXPECT_EQ(localeOf(sheet), "en_US");

    QObject* language =
        qvariant_cast<QObject*>(engine.rootContext()->contextProperty(QStringLiteral("InterfaceLanguage")));
    ASSERT_NE(language, nullptr);
    // Set by property name, as QML would do it. No event loop runs before the checks, so the new
    // locale must reach the items within this call.
    language->setProperty("language", QStringLiteral("ru"));
    EXPECT_EQ(localeOf(field), "ru_RU");
    EXPECT_EQ(localeOf(sheet), "ru_RU");
}

// Names and messages come from subscriptions and the helper: the view shows them as they are, and never reads markup
// in them (rich text would load the image a name points at).
TEST_F(ViewTest, OutsideTextsAreShownAsPlainText) {
    // The name and the description carry tags, and so do the diagnostics below, so text read as
    // markup would lose them on screen. The profile is set before the window is built.
    ServerProfile marked;
    marked.id = "5058F28D-1E1E-45CB-A03A-91851633999D";
    marked.name = "<img src=\"https://198.51.100.9/pixel.png\"><b>Германия</b>";
    marked.flag = "🇩🇪";
    marked.serverDescription = "<i>Франкфурт</i>";
    marked.configData = "{}";
    ClientModelTestAccess::setProfiles(model_, {marked});
    model_.setDiagnostics("<a href=\"https://198.51.100.9/\">ссылка</a>");
    const auto window = buildRenderPreview(engine_, true);
    ASSERT_NE(window, nullptr);
    // Drawn once, so that the list has made its rows.
    ASSERT_FALSE(grabRenderPreview(*window).isNull());
    for (const char* name : {"location-row-name", "location-row-description", "connection-title", "connection-subtitle",
                             "connection-status"}) {
        SCOPED_TRACE(name);
        QQuickItem* item = itemNamed(window->contentItem(), QString::fromLatin1(name));
        ASSERT_NE(item, nullptr);
        // Qt::PlainText is 0. A Text item whose format is not set has Qt::AutoText, which is 2 and
        // turns to rich text when the string looks like markup.
        EXPECT_EQ(item->property("textFormat").toInt(), 0) << "Text.PlainText";
    }
    // The string must arrive with its tags unchanged, so stripping or escaping them on the way
    // would fail as well.
    EXPECT_EQ(itemNamed(window->contentItem(), QStringLiteral("location-row-name"))->property("text").toString(),
              "<img src=\"https://198.51.100.9/pixel.png\"><b>Германия</b>");
    // The subtitle takes its text from the profile's description, so this field is compared by its
    // content too.
    EXPECT_EQ(itemNamed(window->contentItem(), QStringLiteral("connection-subtitle"))->property("text").toString(),
              "<i>Франкфурт</i>");
}

} // namespace
} // namespace quenvar
