/*
 * Checks how the client model reacts when access to the subscription is refused or withdrawn, how
 * it vets a pasted import link, and which location stays selected after the list changes. Most
 * tests seed a model through ClientModelTestAccess, call one model method and compare the visible
 * state, the stored defaults and the files in the support directory. A revision counter on the
 * model goes up with an access change, so tests read it just before the call and expect one more.
 * The selection test needs no fixture, as the function it calls is static.
 */
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "tests/unit/app/ModelFixture.h"

#include <fstream>

namespace quenvar {
namespace {

using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;
namespace fs = std::filesystem;

constexpr std::string_view link = "https://links.quenvar.net/s/plain";

class ClientModelAccessTest : public test::ModelFixture {
protected:
    fs::path supportDirectory() const { return directory_.path("home/data/QuenvarVPN"); }

    // The selected identifier is that of the only location, so a test can watch the link, the list
    // and the selection being kept or cleared together.
    std::unique_ptr<ClientModel> modelWithLink(bool preview = false) {
        auto model = makeModel({"QuenvarVPN"}, {}, preview);
        Access::setSubscriptionURL(*model, std::string(link));
        Access::setProfiles(*model, {test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D")});
        Access::setSelectedID(*model, "5058F28D-1E1E-45CB-A03A-91851633999D");
        return model;
    }
};

TEST_F(ClientModelAccessTest, ClientFailuresByKindAndState) {
    const std::string updateText = localized("ui.clientUpdateRequiredRecovery");
    const std::string expired = ClientFailure::description(ClientFailureCode::expired);
    // Each row pairs a failure code with the three inputs that steer the result: the connection
    // state, a start in progress and an exit being prepared. The same expired code ends in
    // disconnected while starting, but leaves connected alone while quitting.
    const struct {
        const char* name;
        ClientFailureCode code;
        ConnectionState state;
        bool starting;
        bool preparingForExit;
        Phase phase; // afterwards
        std::string diagnostics;
        std::optional<std::string> blocked;
    } rows[] = {
        {"update required while connected disconnects", ClientFailureCode::updateRequired, ConnectionState::connected(),
         false, false, Phase::disconnecting, "Отключаю Xray TUN…", std::nullopt},
        {"update required during a connect fails it", ClientFailureCode::updateRequired, ConnectionState::connecting(),
         false, false, Phase::failed, updateText, std::nullopt},
        {"a block during start-up disconnects without a tunnel", ClientFailureCode::expired,
         ConnectionState::disconnected(), true, false, Phase::disconnected, expired, expired},
        {"a block while preparing to quit leaves the state", ClientFailureCode::expired, ConnectionState::connected(),
         false, true, Phase::connected, expired, expired},
        {"a block while disconnected fails the state", ClientFailureCode::trafficLimit, ConnectionState::disconnected(),
         false, false, Phase::failed, ClientFailure::description(ClientFailureCode::trafficLimit),
         ClientFailure::description(ClientFailureCode::trafficLimit)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new model for each row, since the blocked message left by one row would otherwise show
        // in the next.
        const auto model = modelWithLink();
        model->setState(row.state);
        Access::isStarting(*model) = row.starting;
        Access::setPreparingForExit(*model, row.preparingForExit);
        // Read after the set-up, so that the difference of one belongs to handleClientFailure
        // alone.
        const std::int64_t revision = Access::subscriptionAccessRevision(*model);
        model->handleClientFailure(row.code);
        EXPECT_EQ(Access::subscriptionAccessRevision(*model), revision + 1);
        EXPECT_EQ(model->state().phase, row.phase);
        // In the first row the progress text of the disconnect stands here, not the update text,
        // which appears when a connect fails instead.
        EXPECT_EQ(model->diagnostics(), row.diagnostics);
        EXPECT_EQ(model->accountBlockedMessage(), row.blocked);
        // A required update is a flag of its own: its rows expect no blocked message, while the
        // other rows expect a message and no flag.
        EXPECT_EQ(model->clientUpdateRequired(), row.code == ClientFailureCode::updateRequired);
        EXPECT_EQ(model->subscriptionURL(), link) << "only revoking codes forget the subscription";
        // Both flags were forced by hand with no start or exit behind them, so they are put back
        // before the model is destroyed.
        Access::isStarting(*model) = false;
        Access::setPreparingForExit(*model, false);
    }
}

TEST_F(ClientModelAccessTest, RevokingCodesResetAndBypassMaintenanceIsRemembered) {
    // Unlike the codes in the test above, these two wipe the link. The description stays in the
    // blocked message and the diagnostics, so the reason can still be shown.
    for (const auto code : {ClientFailureCode::deviceRevoked, ClientFailureCode::accessDenied}) {
        SCOPED_TRACE(std::string(rawValue(code)));
        const auto model = modelWithLink();
        model->handleClientFailure(code);
        EXPECT_EQ(model->subscriptionURL(), "");
        EXPECT_EQ(model->accountBlockedMessage(), ClientFailure::description(code));
        EXPECT_EQ(model->diagnostics(), ClientFailure::description(code));
    }
    for (const bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "ordinary");
        // The ordinary pass runs first and leaves true in the store; without a fresh one the
        // preview pass would find that value and fail.
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        const auto model = makeModel({"QuenvarVPN"}, {}, preview);
        model->handleClientFailure(ClientFailureCode::bypassMaintenance);
        EXPECT_TRUE(model->bypassMaintenance());
        EXPECT_EQ(defaults_->get<bool>("macHelperBypassMaintenance"), preview ? std::nullopt : std::optional(true));
        EXPECT_EQ(model->diagnostics(), localized("ui.bypassMaintenanceRecovery"));
    }
}

TEST_F(ClientModelAccessTest, RevocationForgetsTheSubscriptionAndKeepsTheIdentifier) {
    const struct {
        const char* name;
        bool preview;
        bool preparingForExit;
    } rows[] = {
        {"ordinary", false, false},
        {"preparing to quit starts no disconnect", false, true},
        {"a preview changes only the revision", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Files and defaults of the previous row are dropped, or the next model would start from
        // its revoked context.
        fs::remove_all(directory_.path("home"));
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        // Set so that its removal can be seen: the ordinary rows expect it gone, the preview row
        // expects it kept.
        defaults_->set("reconnectAfterUpdate", true);
        const auto model = modelWithLink(row.preview);
        // Identifier and context are taken before the call, because the link is gone afterwards
        // and the checks below need the values that belonged to it.
        const std::string identifier = Access::installationID(*model);
        const std::string context = model->subscriptionContext();
        fs::create_directories(supportDirectory());
        for (const char* name : {"subscription.cache", "runtime.json"}) {
            std::ofstream(supportDirectory() / name) << "x"; // "subscription-summary.json" missing: no error
        }
        model->setState(ConnectionState::connected());
        Access::setPreparingForExit(*model, row.preparingForExit);
        const std::int64_t revision = Access::subscriptionAccessRevision(*model);

        model->revokeSubscriptionAccess("Доступ отозван.");
        EXPECT_EQ(Access::subscriptionAccessRevision(*model), revision + 1);
        // A preview keeps its link, location and reconnect flag, so the row ends here; the checks
        // below expect the opposite.
        if (row.preview) {
            EXPECT_EQ(model->subscriptionURL(), link);
            EXPECT_EQ(model->profiles().size(), 1u);
            EXPECT_TRUE(defaults_->get<bool>("reconnectAfterUpdate"));
            continue;
        }
        // With an exit being prepared the phase stays connected, yet everything checked after this
        // line is cleared all the same.
        EXPECT_EQ(model->state().phase, row.preparingForExit ? Phase::connected : Phase::disconnecting);
        EXPECT_EQ(defaults_->get<std::string>("revokedSubscriptionContext"), context);
        EXPECT_FALSE(defaults_->value("reconnectAfterUpdate").has_value());
        EXPECT_EQ(model->subscriptionError(), "Доступ отозван.");
        EXPECT_EQ(model->accountBlockedMessage(), "Доступ отозван.");
        EXPECT_EQ(model->diagnostics(), "Доступ отозван.");
        EXPECT_TRUE(model->profiles().empty());
        EXPECT_EQ(model->selectedID(), std::nullopt);
        EXPECT_EQ(model->subscriptionURL(), "");
        EXPECT_FALSE(fs::exists(supportDirectory() / "subscription.cache"));
        EXPECT_FALSE(fs::exists(supportDirectory() / "runtime.json"));
        // The credentials are written back with an empty link and no snapshot, so the installation
        // keeps its identifier for a later link.
        EXPECT_EQ(KeychainStore(supportDirectory()).loadCredentials(),
                  (KeychainStore::Credentials{"", identifier, std::nullopt}));
        Access::setPreparingForExit(*model, false);
    }
}

TEST_F(ClientModelAccessTest, ImportLinkChecksInOrder) {
    const std::string notFull = "Вставьте полную ссылку подписки из бота, а не ссылку на Telegram.";
    const auto model = makeModel();
    const auto preview = makeModel({"QuenvarVPN"}, {}, true);
    // The rows share two models and run in order, and what a prepare step changes stays changed.
    // The identifier emptied by one row is filled again by the next, so that the running refresh
    // is the only obstacle left in the last row.
    const struct {
        const char* name;
        ClientModel* model;
        std::string text;
        std::function<void()> prepare;
        std::string result;
    } rows[] = {
        {"blanks are trimmed, nothing else", model.get(), " \n" + std::string(link) + "\t", [] {}, std::string(link)},
        {"empty", model.get(), "  ", [] {},
         "Нужна ссылка подписки из @quenvar_bot. Откройте бота и скопируйте ссылку подписки."},
        {"the bot itself", model.get(), "https://t.me/quenvar_bot", [] {}, notFull},
        {"an import link is not unwrapped here", model.get(), "quenvar://import?url=https://links.quenvar.net/s", [] {},
         notFull},
        {"a preview", preview.get(), std::string(link), [] {},
         "Это тест интерфейса: сохранение отключено. Откройте приложение из DMG."},
        {"no identifier", model.get(), std::string(link), [&] { Access::setInstallationID(*model, ""); },
         "Не удалось прочитать данные устройства. Откройте диагностику в настройках; существующий HWID не будет "
         "заменён."},
        {"a refresh runs", model.get(), std::string(link),
         [&] {
             Access::setInstallationID(*model, "0123456789abcdef0123456789abcdef");
             Access::isRefreshing(*model) = true;
         },
         "Дождитесь завершения текущей операции."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        // validateImportLink returns the trimmed text or throws; both end up in one string, so a
        // row can expect either.
        std::string result;
        try {
            result = row.model->validateImportLink(row.text);
        } catch (const ClientError& error) {
            result = error.what();
        }
        EXPECT_EQ(result, row.result);
    }
    // No refresh stands behind the flag, so it is cleared before the model is destroyed.
    Access::isRefreshing(*model) = false;
}

TEST(ClientModelSelection, KeepsTheChoiceOrItsOneSuccessor) {
    const ServerProfile frankfurt = test::location("Германия", "00000000-0000-4000-8000-000000000001", "Франкфурт");
    const ServerProfile berlin = test::location("Германия", "00000000-0000-4000-8000-000000000002", "Берлин");
    // The renamed profiles are copies that differ in the identifier alone, as when a new list
    // gives a known location a new one. Name, flag and description still match and can lead to the
    // successor.
    ServerProfile renamedFrankfurt = frankfurt;
    renamedFrankfurt.id = "00000000-0000-4000-8000-000000000003";
    ServerProfile renamedBerlin = berlin;
    renamedBerlin.id = "00000000-0000-4000-8000-000000000004";
    // Poland stands first in the rows where the old choice or its successor should win, so that a
    // plain fallback to the first entry would be noticed.
    const ServerProfile poland = test::location("Польша", "00000000-0000-4000-8000-000000000005", {}, "🇵🇱");
    const struct {
        const char* name;
        std::optional<ServerProfile> previous;
        std::optional<std::string> previousID;
        std::vector<ServerProfile> profiles;
        std::optional<std::string> result;
    } rows[] = {
        {"the identifier is still there", frankfurt, frankfurt.id, {poland, frankfurt}, frankfurt.id},
        {"one location of the same name and flag",
         frankfurt,
         frankfurt.id,
         {poland, renamedFrankfurt},
         renamedFrankfurt.id},
        {"two such: the same description wins",
         berlin,
         berlin.id,
         {renamedFrankfurt, renamedBerlin, poland},
         renamedBerlin.id},
        {"nothing alike: the first", frankfurt, frankfurt.id, {poland}, poland.id},
        {"no previous selection: the first", std::nullopt, std::nullopt, {poland, frankfurt}, poland.id},
        {"an empty list", frankfurt, frankfurt.id, {}, std::nullopt},
    };
    // In the row with two candidates both share Berlin's name and flag. The description then
    // decides for the identifier ending in 0004, although the one ending in 0003 comes first in
    // the list.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ClientModel::resolveSelection(row.previous, row.previousID, row.profiles), row.result);
    }
}

} // namespace
} // namespace quenvar
