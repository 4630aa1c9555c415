// The settings' saves: the refusals and what they leave stored, and when a change replaces a running connection.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/SiteRoutingError.h"
#include "QuenvarCore/config/SiteRoutingPolicy.h"
#include "tests/unit/app/ModelFixture.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::ModelFixture;
using Access = ClientModelTestAccess;
using Rules = std::vector<SiteRoutingRule>;
using Paths = std::vector<std::string>;

// A rule for a domain name, which not every location's configuration can take; one of the refused
// saves below depends on that.
const Rules someRules = {{SiteRoutingRule::Kind::domain, "example.org", true}};
// Differs from `someRules` in kind and value, so saving it over them counts as a change.
const Rules otherRules = {{SiteRoutingRule::Kind::ip, "192.0.2.7", true}};

// The document is stored as JSON text in the profile. That text is what a save has to work with
// when it checks the site rules against a location.
ServerProfile locationWith(std::string id, const nlohmann::json& document) {
    ServerProfile profile = test::location("Berlin", std::move(id));
    profile.configData = document.dump();
    return profile;
}

// What a refused save must leave as it was.
struct StoredRouting {
    // Kept as raw optional values, so a key that is absent differs from one holding an empty list,
    // and values that cannot be decoded can still be compared.
    std::optional<SettingValue> mode, paths, rules;
    bool operator==(const StoredRouting&) const = default;
};

class ClientModelSettingsTest : public ModelFixture {
protected:
    // Reads whichever store `defaults_` points to at the time of the call. A test that replaces
    // the store must do so before taking the first snapshot.
    StoredRouting stored() const {
        return {defaults_->value(appRoutingModeKey), defaults_->value(directApplicationPathsKey),
                defaults_->value(SiteRoutingPolicy::savedRulesKey)};
    }
    // Writes to the store directly and not through the model, so choosing the method for a case
    // causes no reconnect request of its own.
    void setBackend(ConnectionBackend backend) { defaults_->set(connectionBackendKey, std::string(rawValue(backend))); }
};

// Refused saves: the refusal's text (or the check's own error) reaches the caller, nothing is stored and nothing
// reconnects.
TEST_F(ClientModelSettingsTest, RefusedRoutingSavesStoreNothing) {
    // The expected texts come from the same lookup the errors are compared against, so the test
    // holds with or without installed tables.
    const std::string wait = localized("ui.waitForTheCurrentOperationToFinishThenSave");
    const std::string invalidList = localized("ui.invalidApplicationList");
    const std::string needsSingBox = localized("ui.toSaveAppRulesSelectSingBoxOrDiscard");
    using Setup = std::function<void(ClientModel&)>;
    // Captures the fixture, not a store: the loop replaces `defaults_` for each case, and the
    // setting has to land in the new one.
    const Setup singBox = [this](ClientModel&) {
        setBackend(ConnectionBackend::singBoxTUN);
    };
    struct Case {
        const char* name;
        Setup setup;
        AppRoutingMode mode;
        Paths paths;
        Rules rules;
        std::string message; // empty: a SiteRoutingError
        bool preview = false;
    };
    // The list cases use sing-box so that the refusal for a method without application rules
    // cannot hide the one for the list. The limits are exceeded by one: 129 paths against 128, and
    // a slash plus 1023 letters, 1024 characters, against 1023. One bad path refuses the whole
    // list, as with the relative path after a valid one. The cases about a busy model pass no
    // paths and keep the mode `all`, leaving the operation in progress as the reason.
    const std::vector<Case> cases = {
        {"129 paths", singBox, AppRoutingMode::bypass, Paths(129, "/usr/bin/firefox"), {}, invalidList},
        {"a relative path", singBox, AppRoutingMode::bypass, {"/usr/bin/firefox", "usr/bin/chromium"}, {}, invalidList},
        {"an empty path", singBox, AppRoutingMode::bypass, {""}, {}, invalidList},
        {"1024 characters", singBox, AppRoutingMode::bypass, {"/" + std::string(1023, 'a')}, {}, invalidList},
        {"a line feed", singBox, AppRoutingMode::bypass, {"/usr/bin/fire\nfox"}, {}, invalidList},
        {"only selected while the method is the system proxy",
         [this](ClientModel&) { setBackend(ConnectionBackend::systemProxy); },
         AppRoutingMode::onlySelected,
         {"/usr/bin/firefox"},
         someRules,
         needsSingBox},
        {"new paths with the stored mode while the method is Xray TUN",
         {},
         AppRoutingMode::all,
         {"/usr/bin/firefox"},
         {},
         needsSingBox},
        {"connecting",
         [](ClientModel& m) { m.setState(ConnectionState::connecting()); },
         AppRoutingMode::all,
         {},
         someRules,
         wait},
        {"disconnecting",
         [](ClientModel& m) { m.setState(ConnectionState::disconnecting()); },
         AppRoutingMode::all,
         {},
         someRules,
         wait},
        {"installing the helper",
         [](ClientModel& m) { Access::isInstallingHelper(m) = true; },
         AppRoutingMode::all,
         {},
         someRules,
         wait},
        {"a preview", {}, AppRoutingMode::all, {}, someRules, wait, true},
        {"a duplicate site rule", {}, AppRoutingMode::all, {}, Rules{someRules[0], someRules[0]}, ""},
        {"a location that cannot take the name rules",
         [](ClientModel& m) {
             // The first location can take the domain rule; a later test saves it with the same
             // configuration. The second cannot, and one such location is enough to refuse the
             // save for all of them.
             Access::setProfiles(m, {locationWith("A", fixtures::realityXHTTPLocation()),
                                     locationWith("B", fixtures::ownTunnelLocation())});
         },
         AppRoutingMode::all,
         {},
         someRules,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before the model is made, so the model and the checks share this store and
        // nothing remains from the case before.
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        // An empty rule list is stored beforehand, so a refused save that overwrote or removed it
        // would show up in the comparison.
        defaults_->set(SiteRoutingPolicy::savedRulesKey, std::string("[]"));
        auto model = makeModel({"QuenvarVPN"}, {}, c.preview);
        if (c.setup) {
            c.setup(*model);
        }
        const StoredRouting before = stored();
        // An empty message stands for the site rules' own error, where the type is checked and not
        // the text.
        if (c.message.empty()) {
            EXPECT_THROW(model->saveRoutingSettings(c.mode, c.paths, c.rules), SiteRoutingError);
        } else {
            // Written out because both the type and the text matter. Reaching the line after the
            // save records a failure but lets the storage checks below still run.
            try {
                model->saveRoutingSettings(c.mode, c.paths, c.rules);
                ADD_FAILURE() << "accepted";
            } catch (const ClientError& error) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(model->reconnectRequests(), 0);
    }
}

// The list limits as the helper counts them: characters, not bytes; exactly 128 paths; and the automatic location's
// configuration is not built.
TEST_F(ClientModelSettingsTest, ListsAtTheLimitsAreStored) {
    // Application rules need this method; with another one the new paths would be refused before
    // the limits could be seen to hold.
    setBackend(ConnectionBackend::singBoxTUN);
    // Ends up as a slash and 1022 accented letters: 1023 characters but 1 + 3 × 1022 = 3067 bytes.
    // A limit counted in bytes would refuse it.
    std::string decomposed = "/";
    for (int i = 0; i < 1022; ++i) {
        decomposed += "e\xCC\x81"; // e and a combining acute: one character of three bytes
    }
    // The first list repeats one path 128 times, so duplicates are accepted and come back
    // unmerged. The second is the longest plain path, 1023 characters with its slash.
    const std::vector<Paths> lists = {Paths(128, "/usr/bin/firefox"), {"/" + std::string(1022, 'a')}, {decomposed}};
    for (const Paths& paths : lists) {
        auto model = makeModel();
        // This configuration makes a save fail with the same rules when it belongs to an ordinary
        // location. Under the automatic id the save must succeed, which shows that it was not
        // checked.
        Access::setProfiles(*model, {locationWith(std::string(automaticProfileID), fixtures::ownTunnelLocation())});
        ASSERT_NO_THROW(model->saveRoutingSettings(AppRoutingMode::onlySelected, paths, someRules));
        EXPECT_EQ(defaults_->get<SettingStringList>(directApplicationPathsKey), paths);
        EXPECT_EQ(defaults_->get<std::string>(appRoutingModeKey), "onlySelected");
        EXPECT_EQ(SiteRoutingPolicy::loadSaved(*defaults_), someRules);
    }
}

// A connected VPN is replaced only when what it runs with changed; a saved value that cannot be read counts as
// changed.
TEST_F(ClientModelSettingsTest, ARoutingSaveReconnectsOnlyForAChange) {
    struct Case {
        const char* name;
        std::function<void(KeyValueStore&)> before;
        ConnectionBackend backend;
        AppRoutingMode mode;
        Paths paths;
        Rules rules;
        bool connected;
        int reconnects;
    };
    // The starting point for most cases: each of them then changes one of the three settings, or
    // none, so that a reconnect can be traced to a single difference.
    const auto storedSettings = [](KeyValueStore& d) {
        SiteRoutingPolicy::save(someRules, d);
        d.set(appRoutingModeKey, std::string("bypass"));
        d.set(directApplicationPathsKey, SettingStringList{"/usr/bin/firefox"});
    };
    // A list stored without a mode is read as bypass, so saving bypass with the same list is no
    // change. Stored rules that are `true` or the broken text "[{" cannot be compared with the new
    // empty list, so the save counts as a change and reconnects. Unchanged application rules are
    // accepted with Xray TUN too, which is why its cases can keep the stored paths and mode while
    // the site rules vary.
    const std::vector<Case> cases = {
        {"the same settings again",
         storedSettings,
         ConnectionBackend::xrayTUN,
         AppRoutingMode::bypass,
         {"/usr/bin/firefox"},
         someRules,
         true,
         0},
        {"other site rules with Xray TUN",
         storedSettings,
         ConnectionBackend::xrayTUN,
         AppRoutingMode::bypass,
         {"/usr/bin/firefox"},
         otherRules,
         true,
         1},
        {"other paths with sing-box",
         storedSettings,
         ConnectionBackend::singBoxTUN,
         AppRoutingMode::bypass,
         {"/usr/bin/chromium"},
         someRules,
         true,
         1},
        {"another mode with sing-box",
         storedSettings,
         ConnectionBackend::singBoxTUN,
         AppRoutingMode::onlySelected,
         {"/usr/bin/firefox"},
         someRules,
         true,
         1},
        {"the legacy list read as bypass, saved unchanged",
         [](KeyValueStore& d) { d.set(directApplicationPathsKey, SettingStringList{"/usr/bin/firefox"}); },
         ConnectionBackend::xrayTUN,
         AppRoutingMode::bypass,
         {"/usr/bin/firefox"},
         {},
         true,
         0},
        {"stored rules of the wrong type",
         [](KeyValueStore& d) { d.set(SiteRoutingPolicy::savedRulesKey, true); },
         ConnectionBackend::xrayTUN,
         AppRoutingMode::all,
         {},
         {},
         true,
         1},
        {"stored rules that do not decode",
         [](KeyValueStore& d) { d.set(SiteRoutingPolicy::savedRulesKey, std::string("[{")); },
         ConnectionBackend::xrayTUN,
         AppRoutingMode::all,
         {},
         {},
         true,
         1},
        {"a change while disconnected",
         storedSettings,
         ConnectionBackend::xrayTUN,
         AppRoutingMode::bypass,
         {"/usr/bin/firefox"},
         otherRules,
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        c.before(*defaults_);
        setBackend(c.backend);
        auto model = makeModel();
        // A location that can take the domain rule, so the saves get past the check of
        // configurations and the reconnect count is what remains to be tested.
        Access::setProfiles(*model, {locationWith("A", fixtures::realityXHTTPLocation())});
        // Set after the model is built and before the save, since the save looks at the state to
        // decide whether there is a connection to replace.
        if (c.connected) {
            model->setState(ConnectionState::connected());
        }
        ASSERT_NO_THROW(model->saveRoutingSettings(c.mode, c.paths, c.rules));
        EXPECT_EQ(model->reconnectRequests(), c.reconnects);
        // Storing does not depend on reconnecting: these values are read back in the cases with
        // zero requests as well. The legacy case begins without a mode and must have "bypass"
        // written out afterwards.
        EXPECT_EQ(SiteRoutingPolicy::loadSaved(*defaults_), c.rules);
        EXPECT_EQ(defaults_->get<std::string>(appRoutingModeKey), std::string(rawValue(c.mode)));
        EXPECT_EQ(defaults_->get<SettingStringList>(directApplicationPathsKey), c.paths);
    }
}

TEST_F(ClientModelSettingsTest, ConnectionMethodSaves) {
    struct Case {
        const char* name;
        ConnectionBackend saved;
        ConnectionBackend chosen;
        bool connected;
        bool stored;
        int reconnects;
    };
    // Choosing the method already in use neither writes nor reconnects, even while connected. A
    // different method is always written here, but asks for a reconnect just when there is a
    // connection to replace.
    const std::vector<Case> cases = {
        {"the current method while connected", ConnectionBackend::singBoxTUN, ConnectionBackend::singBoxTUN, true,
         false, 0},
        {"the default method with nothing stored", ConnectionBackend::xrayTUN, ConnectionBackend::xrayTUN, true, false,
         0},
        {"another method while connected", ConnectionBackend::xrayTUN, ConnectionBackend::singBoxTUN, true, true, 1},
        {"another method while disconnected", ConnectionBackend::singBoxTUN, ConnectionBackend::systemProxy, false,
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        // Xray TUN is the default, so it is left unwritten. That gives the case where the method
        // in effect has no stored value.
        if (c.saved != ConnectionBackend::xrayTUN) {
            setBackend(c.saved);
        }
        // Taken raw so that "nothing stored" can be compared too: choosing the default again must
        // leave the key absent, not write it out.
        const std::optional<SettingValue> before = defaults_->value(connectionBackendKey);
        auto model = makeModel();
        if (c.connected) {
            model->setState(ConnectionState::connected());
        }
        model->saveConnectionBackend(c.chosen);
        EXPECT_EQ(model->reconnectRequests(), c.reconnects);
        if (c.stored) {
            EXPECT_EQ(defaults_->get<std::string>(connectionBackendKey), std::string(rawValue(c.chosen)));
        } else {
            EXPECT_EQ(defaults_->value(connectionBackendKey), before);
        }
    }

    // A store without a method, so the missing key at the end shows that the refused save wrote
    // nothing.
    defaults_ = std::make_shared<InMemoryKeyValueStore>();
    auto busy = makeModel();
    busy->setState(ConnectionState::connecting());
    try {
        busy->saveConnectionBackend(ConnectionBackend::singBoxTUN);
        ADD_FAILURE() << "accepted while connecting";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.what(), localized("ui.waitForTheCurrentOperationToFinishThenSave"));
    }
    EXPECT_FALSE(defaults_->value(connectionBackendKey).has_value());
}

TEST_F(ClientModelSettingsTest, AutomationSwitchesAreStoredExceptInAPreview) {
    auto model = makeModel();
    // Connected on purpose: these switches do not affect a running connection, so the save must
    // not ask for a reconnect.
    model->setState(ConnectionState::connected());
    model->saveAutomationPreferences(true, false);
    EXPECT_TRUE(model->autoConnect());
    EXPECT_FALSE(model->autoPing());
    EXPECT_EQ(defaults_->get<bool>("autoConnect"), true);
    EXPECT_EQ(defaults_->get<bool>("autoPing"), false);
    EXPECT_EQ(model->reconnectRequests(), 0);

    // The store is replaced because the first half has already written both keys, and their
    // absence is what the preview is checked for.
    defaults_ = std::make_shared<InMemoryKeyValueStore>();
    auto preview = makeModel({"QuenvarVPN"}, {}, true);
    preview->saveAutomationPreferences(true, false);
    // A preview still takes the new value in memory, so its switch moves; what it leaves out is
    // the write to the store.
    EXPECT_TRUE(preview->autoConnect());
    EXPECT_FALSE(defaults_->value("autoConnect").has_value());
    EXPECT_FALSE(defaults_->value("autoPing").has_value());
}

} // namespace
} // namespace quenvar
