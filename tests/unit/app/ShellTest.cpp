/*
 * Covers small parts of the application shell: the help menu's links, the stored light or dark
 * choice, the updater before it is wired up, and the version data of the built bundle. Links go to
 * a recording opener and settings to an in-memory store, so no browser or user setting is touched.
 * The updater's refusal is a coroutine that throws; a helper turns its ending into a string that
 * can be compared. The bundle test reads the real bundle named by a build macro.
 */
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"
#include "QuenvarVPN/shell/AppUpdater.h"
#include "QuenvarVPN/shell/Appearance.h"
#include "QuenvarVPN/shell/HelpMenu.h"

#include <QCoroTask>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using ::testing::ElementsAre;

// How an asynchronous action ended: "message: " and the text of a ClientError message, or what else happened.
QCoro::Task<std::string> outcomeOf(std::function<QCoro::Task<void>()> action) {
    try {
        co_await action();
    } catch (const ClientError& error) {
        // The kind is part of the text, so a ClientError of another kind with the same message
        // does not pass for the expected refusal.
        co_return (error.kind() == ClientError::Kind::message ? "message: " : "other client error: ") +
            std::string(error.what());
    } catch (...) {
        co_return "another error";
    }
    co_return "no error";
}

class RecordingOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
    std::vector<std::string> opened;
};

TEST(HelpMenuTest, EachItemOpensItsAddressAndABrokenOneNothing) {
    RecordingOpener opener;
    HelpMenu menu({"https://t.me/channel", "not a url", "https://example.org/"}, opener);
    // The broken address sits between two good ones, so the list of opened addresses shows both
    // that it opened nothing and that its neighbours were not affected.
    menu.openSupport();
    menu.openBotAndSubscription();
    menu.openWebsite();
    EXPECT_THAT(opener.opened, ElementsAre("https://t.me/channel", "https://example.org/"));

    HelpMenu empty({"", "https://t.me/bot", "//no-scheme"}, opener);
    // Both menus share the opener, so the addresses of the first are cleared before the second is
    // used.
    opener.opened.clear();
    empty.openSupport();
    empty.openBotAndSubscription();
    empty.openWebsite();
    EXPECT_THAT(opener.opened, ElementsAre("https://t.me/bot"));
}

TEST(HelpMenuTest, TheBuildsAddressesAreURLs) {
    const HelpLinks links = HelpLinks::standard();
    for (const std::string& address : {links.support, links.botAndSubscription, links.website}) {
        SCOPED_TRACE(address);
        // Strict mode, because the default tolerant mode repairs some malformed addresses and
        // would hide a mistake in the build's settings.
        const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
        EXPECT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), "https");
    }
}

TEST(AppearanceTest, DarkUnlessExactlyLight) {
    InMemoryKeyValueStore defaults;
    // One object serves all rows, so the change from dark to light and back is exercised as well
    // as each value.
    Appearance appearance;
    struct Row {
        std::optional<std::string> stored;
        bool dark;
    };
    const Row rows[] = {{std::nullopt, true}, {"light", false}, {"Light", true}, {"dark", true}, {"", true}};
    for (const Row& row : rows) {
        if (row.stored) {
            defaults.set("appAppearance", *row.stored);
        } else {
            // Setting an empty string would not do: absent and empty are separate rows.
            defaults.remove("appAppearance");
        }
        applyAppearance(appearance, defaults);
        EXPECT_EQ(appearance.dark(), row.dark) << row.stored.value_or("(absent)");
        EXPECT_EQ(storedAppearance(defaults), row.dark ? "dark" : "light");
    }
}

TEST(AppUpdaterTest, StartsIdleAndRefusesToInstallUntilTheModelSetsItsHooks) {
    AppUpdater updater;
    EXPECT_FALSE(updater.canCheck());
    EXPECT_FALSE(updater.automatic());
    EXPECT_FALSE(updater.pendingInstall());
    EXPECT_FALSE(updater.installing());
    EXPECT_TRUE(updater.status().isEmpty());
    EXPECT_NO_THROW(updater.dismissSettings());
    const auto refusal = [&updater] {
        // Waits until the coroutine has ended. The callable is read from the updater at each call,
        // so this runs whatever hook is set at that moment.
        return QCoro::waitFor(outcomeOf(updater.prepareToInstall));
    };
    EXPECT_EQ(refusal(), "message: Установка обновления сейчас недоступна. Откройте приложение заново.");
    // The text is looked up when the refusal is made.
    setLocalizedLookup([](std::string_view key) { return "[" + std::string(key) + "]"; });
    EXPECT_EQ(refusal(), "message: [Установка обновления сейчас недоступна. Откройте приложение заново.]");
    // The lookup is shared by the whole process; left in place, it would put brackets round the
    // texts other tests compare.
    setLocalizedLookup({});

    updater.start();
    // A second start must be harmless: the updater stays started and no installation begins.
    updater.start();
    EXPECT_TRUE(updater.started());
    EXPECT_FALSE(updater.installing());
    EXPECT_EQ(&AppUpdater::shared(), &AppUpdater::shared());
}

TEST(BuildBundleTest, InfoPlistNamesTheAppAndQualifiesForTheVersionHeaders) {
    const BundleInfo bundle = BundleInfo::read(QUENVAR_APP_BUNDLE);
    EXPECT_EQ(bundle.identifier, "org.quenvar.vpn.macos");
    EXPECT_FALSE(bundle.nativeRoutingEnabled);
    // Both versions are dereferenced below, so the test stops here if either is absent.
    ASSERT_TRUE(bundle.shortVersion && bundle.version);
    EXPECT_EQ(nativeVersionHeaders(bundle.shortVersion, bundle.version, "macos").size(), 3u)
        << *bundle.shortVersion << " / " << *bundle.version;
}

} // namespace
} // namespace quenvar
