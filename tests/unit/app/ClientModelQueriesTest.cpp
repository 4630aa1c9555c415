// What the views read of the model and of its locations: predicates, status texts, titles and location texts.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "tests/unit/app/ModelFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::location;
using test::ModelFixture;
using Access = ClientModelTestAccess;

// One country with one city: Frankfurt can be matched here and translated, while Berlin has no
// entry and must fall back to the text stored in the location.
constexpr std::string_view catalogDocument = R"({"format":"quenvar-location-catalog",
 "countries":[{"code":"DE","ru":"Германия","en":"Germany"}],
 "entries":[{"countryCode":"DE","city":"Франкфурт","englishCity":"Frankfurt","aliases":[],"latitude":50.11,
             "longitude":8.68,"precision":"city"}],
 "labels":[]})";

// The shipped tables, installed for the test's scope with the language read from `defaults`.
class ShippedTables {
public:
    // Keeps sharing the caller's store instead of copying the language out of it, so a test can
    // change `appLanguage` after this line and the next text follows. Tests in this file rely on
    // that when they switch to English halfway.
    explicit ShippedTables(std::shared_ptr<KeyValueStore> defaults) {
        installLanguageTables(
            std::make_shared<const LanguageTables>(LanguageTables::load(BundleInfo::read(QUENVAR_APP_BUNDLE))),
            std::move(defaults));
    }
    // The lookup is global to the process. Clearing it keeps the shipped texts from leaking into
    // tests that expect bare keys, such as the device limit test at the end.
    ~ShippedTables() { setLocalizedLookup({}); }
};

class ClientModelQueriesTest : public ModelFixture {};

// No tables are installed here, so the update text is expected as its bare key
// `ui.clientUpdateRequired`, while the other texts are expected in Russian.
TEST_F(ClientModelQueriesTest, StatusLineTitlesAndButtonFollowTheStateAndTheFailureText) {
    // Taken from the routing error itself, so the rows for automatic selection follow its wording
    // and need no copy of it.
    const std::string automatic(NativeRoutingError::errorDescription(NativeRoutingError::Code::automaticUnavailable));
    struct Row {
        const char* name;
        ConnectionState state;
        bool uncertain;
        bool updateRequired;
        std::string status;
        std::string title;
        std::string button;
    };
    // Titles of failures are chosen by words found in the failure text, and the order of the rules
    // counts. "Туннель создан, но маршрут не отвечает" contains "маршрут" too, yet must give the
    // no-answer title, so the tunnel rule has to come before the route rule. Likewise "Рабочий
    // маршрут … не найден" must give the server title. "МАРШРУТ" in capitals matches nothing and
    // ends at the general title. With an update required, the title changes in both rows, but the
    // status line changes just in the row that fails with the automatic selection text.
    const Row rows[] = {
        {"disconnected", ConnectionState::disconnected(), false, false, "Не подключено", "", "Подключиться"},
        {"connecting", ConnectionState::connecting(), false, false, "Подключение…", "", "Отменить"},
        {"connected", ConnectionState::connected(), false, false, "Подключено", "", "Отключиться"},
        {"connected, status uncertain", ConnectionState::connected(), true, false, "Статус VPN недоступен",
         "Не удаётся проверить статус VPN", "Отключиться"},
        {"disconnecting", ConnectionState::disconnecting(), false, false, "Отключение…", "", "Отключение…"},
        {"failed, uncertain: no status-unavailable line", ConnectionState::failed("x"), true, false,
         "Ошибка подключения", "Не удаётся проверить статус VPN", "Подключиться"},
        {"automatic selection unavailable", ConnectionState::failed(automatic), false, false,
         "Авто-выбор недоступен — выберите страну вручную", "Авто-выбор недоступен — выберите страну вручную",
         "Подключиться"},
        {"no working route", ConnectionState::failed("Рабочий маршрут к выбранной стране не найден."), false, false,
         "Ошибка подключения", "Не найден доступный сервер", "Подключиться"},
        {"the tunnel rule before the route rule", ConnectionState::failed("Туннель создан, но маршрут не отвечает"),
         false, false, "Ошибка подключения", "Нет ответа через VPN", "Подключиться"},
        {"a route", ConnectionState::failed("Не удалось добавить маршрут"), false, false, "Ошибка подключения",
         "Не удалось настроить маршруты", "Подключиться"},
        {"an interface", ConnectionState::failed("Не найден интерфейс туннеля"), false, false, "Ошибка подключения",
         "Не удалось настроить маршруты", "Подключиться"},
        {"another VPN", ConnectionState::failed("Обнаружен другой активный VPN."), false, false, "Ошибка подключения",
         "Обнаружен другой VPN", "Подключиться"},
        {"case matters", ConnectionState::failed("МАРШРУТ"), false, false, "Ошибка подключения",
         "Не удалось подключиться", "Подключиться"},
        {"anything else", ConnectionState::failed("Ошибка"), false, false, "Ошибка подключения",
         "Не удалось подключиться", "Подключиться"},
        {"update required wins over everything", ConnectionState::failed(automatic), true, true,
         "ui.clientUpdateRequired", "ui.clientUpdateRequired", "Подключиться"},
        {"update required with another failure", ConnectionState::failed("Ошибка"), false, true, "Ошибка подключения",
         "ui.clientUpdateRequired", "Подключиться"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new model for each row, so an uncertain status or a required update cannot carry over
        // into the next one.
        const auto model = makeModel();
        model->setState(row.state);
        if (row.uncertain) {
            model->markHelperStatusUncertain();
        }
        // The test access returns a reference to the model's own flag, so this assignment changes
        // the model directly.
        Access::clientUpdateRequired(*model) = row.updateRequired;
        EXPECT_EQ(model->connectionStatusText(), row.status);
        EXPECT_EQ(model->failureTitle(), row.title);
        EXPECT_EQ(model->connectButtonTitle(), row.button);
        // An uncertain status makes `isConnected` false even in the connected phase, although the
        // button in that row still offers to disconnect.
        EXPECT_EQ(model->isConnected(), row.state.is(ConnectionState::Phase::connected) && !row.uncertain);
    }
}

// A selection is pending when the selected id differs from the id the connection was started with.
// The status line then names the location that is running, and the displayed profile is the one
// newly chosen.
TEST_F(ClientModelQueriesTest, APendingSelectionShowsTheConnectedLocationInTheLanguage) {
    const ShippedTables tables(defaults_);
    LocationCatalog catalog = LocationCatalog::parse(catalogDocument);
    ClientModelDependencies withCatalog = dependencies();
    // The dependency is a function, not a catalog. The closure owns the shared catalog, so it
    // lives as long as the model can ask for it, and repeated calls return the same object.
    withCatalog.catalog = [shared = std::make_shared<const LocationCatalog>(catalog)] {
        return shared;
    };
    ClientModel model(std::move(withCatalog));

    const ServerProfile frankfurt = location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D", "Франкфурт");
    // Same country name as Frankfurt but a description of white space, to show that such a
    // description counts as none and the country name is used.
    const ServerProfile plain = location("Германия", "00000000-0000-4000-8000-000000000003", "  \n");
    const ServerProfile poland = location("Польша", "00000000-0000-4000-8000-000000000002", {}, "🇵🇱");
    Access::setProfiles(model, {frankfurt, plain, poland});
    // Nothing has been recorded as connected yet, so there is no name to give, even though the
    // profiles are loaded.
    EXPECT_EQ(model.connectedLocationName(), std::nullopt);

    model.setState(ConnectionState::connected());
    model.setConnectedProfile(frankfurt);
    // The connection began with Frankfurt and the selection moves on to Poland: the two ids now
    // differ, which is what makes the selection pending.
    Access::connectedSelectionID(model) = frankfurt.id;
    Access::setSelectedID(model, poland.id);
    EXPECT_EQ(model.connectionStatusText(), "Подключено: Франкфурт");
    EXPECT_EQ(model.displayedProfile(), poland) << "the new choice shows while the old one runs";
    // The same model answers in English without being rebuilt, so both the sentence and the city
    // are looked up at the time of the call.
    defaults_->set("appLanguage", "en");
    EXPECT_EQ(model.connectionStatusText(), "Connected: Frankfurt");
    // A description of white space only: the name, in the language.
    model.setConnectedProfile(plain);
    EXPECT_EQ(model.connectedLocationName(), "Germany");
    // With no language stored the texts return to Russian.
    defaults_->remove("appLanguage");
    EXPECT_EQ(model.connectedLocationName(), "Германия");

    // Without a pending selection the connected location shows; while disconnected the selection.
    Access::setSelectedID(model, frankfurt.id);
    // The ids agree again, so the status line drops the location. The connected profile is still
    // `plain` while the selection is Frankfurt, which lets the next checks tell apart which of the
    // two is being displayed.
    Access::connectedSelectionID(model) = frankfurt.id;
    EXPECT_EQ(model.connectionStatusText(), "Подключено");
    EXPECT_EQ(model.displayedProfile(), plain);
    model.setState(ConnectionState::disconnected());
    EXPECT_EQ(model.displayedProfile(), frankfurt);
}

TEST_F(ClientModelQueriesTest, ElapsedTimeAndTrafficTexts) {
    const ShippedTables tables(defaults_);
    const auto model = makeModel();
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. 360000 seconds are 100 hours: the hours
    // neither wrap at 24 nor get cut to two digits.
    for (const auto& [seconds, text] : {std::pair(0, "00:00:00"), std::pair(3725, "01:02:05"),
                                        std::pair(360000, "100:00:00"), std::pair(59, "00:00:59")}) {
        Access::setElapsed(*model, seconds);
        EXPECT_EQ(model->elapsedText(), text) << seconds;
    }

    struct Row {
        std::optional<std::int64_t> used;
        std::optional<std::int64_t> total;
        std::string text;
    };
    // Units are powers of 1024, megabytes without a decimal and gigabytes with one. A total that
    // is zero, negative or absent makes the text unavailable, and so does an absent used figure,
    // because no meaningful pair can be shown. The 64-bit casts matter: 3 shifted by 30 is
    // 3221225472, which does not fit in a 32-bit int.
    const Row rows[] = {
        {std::int64_t(5) * 1024 * 1024, std::int64_t(3) << 30, "5 МБ из 3,0 ГБ"},
        {0, 0, "Трафик недоступен"},
        {std::nullopt, std::int64_t(1) << 30, "Трафик недоступен"},
        {std::int64_t(1) << 20, std::nullopt, "Трафик недоступен"},
        {std::int64_t(1) << 20, -1, "Трафик недоступен"},
    };
    for (const Row& row : rows) {
        SubscriptionSummary summary;
        summary.usedBytes = row.used;
        summary.totalBytes = row.total;
        EXPECT_EQ(summary.usageText("ru"), row.text);
    }
    SubscriptionSummary summary;
    summary.usedBytes = std::int64_t(5) * 1024 * 1024;
    summary.totalBytes = std::int64_t(3) << 30;
    // The stored language is switched together with the argument. In English the decimal separator
    // becomes a point as well.
    defaults_->set("appLanguage", "en");
    EXPECT_EQ(summary.usageText("en"), "5 MB of 3.0 GB");
}

// Readiness needs a recorded revision equal to the current one, a disconnected state, a known
// helper status and no helper installation in progress. The steps below break these one after
// another.
TEST_F(ClientModelQueriesTest, ReadyToExitOnlyAfterAPreparedExitForThisRevision) {
    const auto model = makeModel();
    EXPECT_FALSE(model->isReadyToExit()) << "no exit preparation recorded a revision";
    // Stands in for a finished exit preparation by recording the current revision. A later
    // connection attempt raises the revision and so invalidates the preparation without having to
    // clear it.
    Access::preparedExitRevision(*model) = model->connectionRevision();
    EXPECT_TRUE(model->isReadyToExit());
    Access::raiseConnectionRevision(*model);
    EXPECT_FALSE(model->isReadyToExit()) << "a newer connect raised the revision";
    // Recorded afresh so the revisions match again; otherwise the old mismatch alone would explain
    // the refusal and the uncertain status would go untested.
    Access::preparedExitRevision(*model) = model->connectionRevision();
    model->markHelperStatusUncertain();
    EXPECT_FALSE(model->isReadyToExit());

    const auto other = makeModel();
    Access::preparedExitRevision(*other) = other->connectionRevision();
    other->setState(ConnectionState::failed("x"));
    EXPECT_FALSE(other->isReadyToExit()) << "only from disconnected";
    // Back to disconnected, so the failed state no longer stands in the way when the helper
    // installation is tried.
    other->setState(ConnectionState::disconnected());
    Access::isInstallingHelper(*other) = true;
    EXPECT_FALSE(other->isReadyToExit());
}

// The switch and its hint are decided separately: an uncertain status or an open Wi-Fi
// confirmation disables the switch, while the hint follows the connection state first and the
// bypass setting after that.
TEST_F(ClientModelQueriesTest, TheBypassSwitchAndItsHint) {
    const ShippedTables tables(defaults_);
    const auto model = makeModel();
    EXPECT_TRUE(model->bypassToggleDisabled()) << "no locations";
    Access::setProfiles(*model, {location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D")});
    EXPECT_FALSE(model->bypassToggleDisabled());
    EXPECT_EQ(model->bypassStatusText(), localized("ui.bypassAlternativePath"));
    // The setting stays on for the rest of this model's checks, so the hints for connected and
    // connecting are seen to take precedence over the one for an enabled bypass.
    Access::setBypassEnabled(*model, true);
    EXPECT_EQ(model->bypassStatusText(), localized("ui.bypassDestinationUnchanged"));
    Access::showingWiFiConfirmation(*model) = true;
    EXPECT_TRUE(model->bypassToggleDisabled());
    // Closed again so that the uncertain status below is what disables the switch, not the
    // confirmation.
    Access::showingWiFiConfirmation(*model) = false;
    model->setState(ConnectionState::connected());
    EXPECT_EQ(model->bypassStatusText(), localized("ui.bypassAppliesOnReconnect"));
    model->markHelperStatusUncertain();
    EXPECT_TRUE(model->bypassToggleDisabled());
    model->setState(ConnectionState::connecting());
    EXPECT_EQ(model->bypassStatusText(), localized("ui.bypassCheckingRoute"));
    // Without a table entry a lookup returns the key, and then both sides of the comparison above
    // would be equal for the wrong reason. This confirms that the shipped table has a text for the
    // key.
    EXPECT_NE(localized("ui.bypassCheckingRoute"), "ui.bypassCheckingRoute");

    // The last argument makes the model a preview. Although it is connected, its hint is the one
    // for a bypass that is off.
    const auto preview = makeModel({"QuenvarVPN"}, {}, true);
    preview->setState(ConnectionState::connected());
    EXPECT_EQ(preview->bypassStatusText(), localized("ui.bypassAlternativePath")) << "a preview has no reconnect hint";
}

TEST_F(ClientModelQueriesTest, TheMapScopeIsEuropeOnlyInsideItsBox) {
    struct Row {
        std::optional<MapPlacement> placement;
        MapScope scope;
    };
    // The placement gives longitude before latitude. The box runs from -17 to 53 in longitude and
    // from 33 to 74 in latitude, edges included: (-17, 33) and (53, 74) are Europe, while -17.01
    // or 74.01 already gives the world. Rows with the code X show that the coordinates decide, not
    // the country.
    const Row rows[] = {
        {std::nullopt, MapScope::world},
        {MapPlacement{"DEU", 8.68, 50.11, "city"}, MapScope::europe},
        {MapPlacement{"X", -17, 33, "city"}, MapScope::europe},
        {MapPlacement{"X", 53, 74, "city"}, MapScope::europe},
        {MapPlacement{"X", -17.01, 50, "city"}, MapScope::world},
        {MapPlacement{"X", 20, 74.01, "city"}, MapScope::world},
        {MapPlacement{"USA", -77, 38.9, "city"}, MapScope::world},
    };
    for (const Row& row : rows) {
        ClientModelDependencies placed = dependencies();
        // Ignores the location it is given and returns the row's placement, so the result depends
        // on the coordinates alone.
        placed.placeLocation = [placement = row.placement](const ServerProfile&) {
            return placement;
        };
        ClientModel model(std::move(placed));
        EXPECT_EQ(model.mapScopeOfLocation(location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D")), row.scope);
        // With no location the scope is the world, even in the rows whose placement lies in
        // Europe.
        EXPECT_EQ(model.mapScopeOfLocation(std::nullopt), MapScope::world);
    }
    // Without country outlines nothing is placed.
    EXPECT_EQ(makeModel()->mapScopeOfLocation(location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D")),
              MapScope::world);
}

// The location helpers.

TEST(LocationIdentityTest, TheAllowlistBypassLocationByItsName) {
    // The short form has to be the whole name once outer spaces and letter case are set aside, so
    // "Обход БС Германия" is an ordinary location. The long Russian form and the English ones are
    // also recognised with other words around them.
    const std::pair<std::string, bool> rows[] = {
        {"  Обход БС  ", true},       {"ОБХОД Бc", true}, // the last letter Latin
        {"Обход БС Германия", false}, {"🇩🇪 Германия · Обход белых списков", true},
        {"Whitelist Bypass", true},   {"allowlist bypass DE", true},
        {"Германия", false},
    };
    for (const auto& [name, bypass] : rows) {
        // The id is the same in all rows, so the differing results come from the name.
        EXPECT_EQ(location(name, "00000000-0000-4000-8000-000000000001").isAllowlistBypass(), bypass) << name;
    }
}

TEST(LocationIdentityTest, LatencyLabels) {
    struct Row {
        const char* name;
        ServerProfile profile;
        std::optional<int> latency;
        LatencyCheckState state;
        std::string russian;
        std::string english;
    };
    const ServerProfile country = location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D");
    // A pending check hides an older figure: 120 is set, yet an ellipsis shows. A completed check
    // without a figure says so, whereas a location never checked shows nothing. The automatic and
    // the bypass location stay blank even when they carry a figure.
    const Row rows[] = {
        {"pending", country, 120, LatencyCheckState::pending, "…", "…"},
        {"checked without a figure", country, std::nullopt, LatencyCheckState::complete, "н/д", "n/a"},
        {"never checked", country, std::nullopt, LatencyCheckState::idle, "", ""},
        {"a figure", country, 120, LatencyCheckState::complete, "120 мс", "120 ms"},
        {"automatic", ServerProfile::automatic(), 120, LatencyCheckState::complete, "", ""},
        {"bypass", location("Обход БС", "00000000-0000-4000-8000-000000000001"), 120, LatencyCheckState::pending, "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerProfile profile = row.profile;
        profile.latency = row.latency;
        profile.latencyCheckState = row.state;
        EXPECT_EQ(profile.latencyText("ru"), row.russian);
        EXPECT_EQ(profile.latencyText("en"), row.english);
        // Language codes are compared with their letter case: "EN" is not "en" and gets the
        // Russian text.
        EXPECT_EQ(profile.latencyText("EN"), row.russian);
    }
}

TEST(LocationIdentityTest, NamesAndDescriptionsInTheLanguage) {
    // Held outside the tables as well, because the test changes the language through this same
    // store further down.
    auto defaults = std::make_shared<InMemoryKeyValueStore>();
    const ShippedTables tables(defaults);
    const LocationCatalog catalog = LocationCatalog::parse(catalogDocument);
    const ServerProfile frankfurt = location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D", "Франкфурт");
    // The country is in the catalog but the city is not, which separates translating the name from
    // translating the description.
    const ServerProfile unknownCity = location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D", "Берлин");
    // Carries a city that the catalog does know, so finding no entry below must come from the
    // location being the bypass, not from a failed search.
    const ServerProfile bypass = location("Обход БС", "00000000-0000-4000-8000-000000000001", "Франкфурт");

    // Without a catalog the stored texts show.
    EXPECT_EQ(frankfurt.catalogEntry(nullptr), std::nullopt);
    // Asking for English does not help without a catalog: the stored Russian name is returned
    // unchanged.
    EXPECT_EQ(frankfurt.localizedName(nullptr, "en"), "Германия");
    EXPECT_EQ(frankfurt.localizedDescription(nullptr, "en"), "Франкфурт");

    EXPECT_EQ(frankfurt.catalogEntry(&catalog)->englishCity, "Frankfurt");
    EXPECT_EQ(frankfurt.localizedName(&catalog, "en"), "Germany");
    EXPECT_EQ(frankfurt.localizedName(&catalog, "ru"), "Германия");
    EXPECT_EQ(frankfurt.localizedDescription(&catalog, "en"), "Frankfurt");
    EXPECT_EQ(frankfurt.localizedDescription(&catalog, "ru"), "Франкфурт");
    // An unknown city keeps its stored text, here Russian in an English interface, instead of
    // becoming empty.
    EXPECT_EQ(unknownCity.localizedDescription(&catalog, "en"), "Берлин");
    EXPECT_EQ(bypass.catalogEntry(&catalog), std::nullopt) << "the bypass location has no city";

    // The automatic location's texts are interface keys.
    const ServerProfile automatic = ServerProfile::automatic();
    EXPECT_EQ(automatic.catalogEntry(&catalog), std::nullopt);
    EXPECT_EQ(automatic.localizedName(&catalog, "ru"), "Авто-выбор");
    EXPECT_EQ(automatic.localizedDescription(&catalog, "ru"), "По доступным ресурсам");
    // The automatic location's texts go through the lookup, so the stored language is changed
    // along with the argument.
    defaults->set("appLanguage", "en");
    EXPECT_EQ(automatic.localizedName(&catalog, "en"), "Auto-select");
}

TEST(LocationIdentityTest, TheDeviceLimitShowsItsKeyWithoutATable) {
    // Cleared here as well, so the result does not depend on which tests ran before.
    setLocalizedLookup({});
    // `what()` returns a C string, so the characters have to be compared, not the pointers.
    EXPECT_STREQ(ClientError::deviceLimit().what(), "ui.deviceLimitReachedEachClientCountsAsASeparate");
}

} // namespace
} // namespace quenvar
