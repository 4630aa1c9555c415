/*
 * Exercises the system proxy's cycle of saving, applying and restoring settings against
 * preferences held in memory and a real snapshot file in a temporary directory. The factory given
 * to SystemProxy hands out FakeSettings objects over one FakeNetwork, so a test sets up services,
 * makes a call and reads the result from the same place. The snapshot file is what links an apply
 * to a later restore, and tests plant one to play an earlier run. The remaining tests cover the
 * start-up restore's error lines, the merge of SOCKS keys and the search for another VPN on the
 * public routes.
 */
#include "helper/SystemProxy.h"

#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"
#include "QuenvarCore/platform/RouteInspector.h"
#include "helper/OtherVPNDetection.h"
#include "helper/StartupRestore.h"
#include "tests/support/PropertyListWriter.h"
#include "tests/support/TempDirectory.h"

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Dictionary = PropertyList::Dictionary;

PropertyList integer(std::int64_t value) {
    return PropertyList::integer(value);
}
PropertyList text(const char* value) {
    return PropertyList::string(value);
}

// The platform's preferences in memory, shared by every session the proxy opens.
struct FakeNetwork {
    // Tests fill this by position: enabled, hasProxyProtocol, configuration, reachable. {false,
    // false, oursOverSocks, false} is thus a disabled service without a proxy protocol that cannot
    // be reached but still holds the session's proxy.
    struct Service {
        bool enabled = true;
        bool hasProxyProtocol = true;
        Dictionary configuration;
        bool reachable = true;
    };
    std::vector<std::pair<std::string, Service>> services;
    // Counts accepted writes, so an unchanged number proves that a call left the settings alone,
    // even where a write would have stored equal values.
    int writes = 0;
    bool refuseWrites = false;
    bool refuseCommit = false;
    // Read after a call to see that the lock was given back, also when the call ended in an
    // exception.
    bool locked = false;

    // The reference points into the vector and dies when a test assigns services anew. An unknown
    // identifier throws instead of adding an entry, so a misspelt name in a test cannot pass
    // unnoticed.
    Service& service(const std::string& identifier) {
        for (auto& [name, entry] : services) {
            if (name == identifier) {
                return entry;
            }
        }
        throw std::out_of_range(identifier);
    }
};

// Keeps no state of its own, just a reference, so the network must outlive it; what one instance
// writes, the next one sees.
class FakeSettings final : public NetworkProxySettings {
public:
    explicit FakeSettings(FakeNetwork& network)
        : network_(network) {}

    bool lock() override { return network_.locked = true; }
    void unlock() override { network_.locked = false; }
    // Builds a new list of copies without the configurations, which have to be asked for by
    // identifier.
    std::vector<NetworkProxyService> services() override {
        std::vector<NetworkProxyService> list;
        for (const auto& [identifier, service] : network_.services) {
            list.push_back({identifier, service.enabled, service.hasProxyProtocol, service.reachable});
        }
        return list;
    }
    // An identifier that is not listed gives nullopt, not an exception: this is how a snapshot
    // entry such as "gone" turns out to have no service any more.
    std::optional<NetworkProxyService> service(const std::string& identifier) override {
        for (const NetworkProxyService& listed : services()) {
            if (listed.identifier == identifier) {
                return listed;
            }
        }
        return std::nullopt;
    }
    std::optional<Dictionary> proxyConfiguration(const std::string& identifier) override {
        return network_.service(identifier).configuration;
    }
    // The write lands in the network at once and is not held back for the commit. After a refused
    // commit the new configuration is therefore still there to be seen.
    bool setProxyConfiguration(const std::string& identifier, const Dictionary& configuration) override {
        if (network_.refuseWrites) {
            return false;
        }
        ++network_.writes;
        network_.service(identifier).configuration = configuration;
        return true;
    }
    // Just answers; a refusal rolls nothing back.
    bool commitAndApply() override { return !network_.refuseCommit; }
    // 1001 is the code that tests with a refused commit expect in the error; otherwise 0.
    int lastStatus() const noexcept override { return network_.refuseWrites || network_.refuseCommit ? 1001 : 0; }

private:
    FakeNetwork& network_;
};

const Dictionary noProxy = {{"HTTPEnable", integer(0)}, {"SOCKSEnable", integer(0)}};
// Holds an address but is switched off, so it does not count as another proxy. Applying over it
// must bring back the old host and port later, not merely switch SOCKS off.
const Dictionary disabledSocks = {
    {"SOCKSEnable", integer(0)}, {"SOCKSProxy", text("192.0.2.1")}, {"SOCKSPort", integer(1080)}};
const Dictionary ours = {{"HTTPEnable", integer(0)},
                         {"SOCKSEnable", integer(1)},
                         {"SOCKSProxy", text("127.0.0.1")},
                         {"SOCKSPort", integer(10889)}};
// The session's proxy over a service that had disabledSocks before.
const Dictionary oursOverSocks = {
    {"SOCKSEnable", integer(1)}, {"SOCKSProxy", text("127.0.0.1")}, {"SOCKSPort", integer(10889)}};

// The order of the members matters: proxy's initializer asks directory for a path, and its factory
// refers to network, so both are declared before it and destroyed after it.
struct ProxyFixture : ::testing::Test {
    test::TempDirectory directory;
    FakeNetwork network;
    SystemProxy proxy{[this] { return std::make_unique<FakeSettings>(network); },
                      directory.path("proxy-snapshot.plist")};

    bool snapshotExists() const { return directory.exists("proxy-snapshot.plist"); }
    PropertyList snapshot() const { return readPropertyList(directory.readFile("proxy-snapshot.plist")); }
    // Puts a file in place as if an earlier run had saved it, without going through
    // applySystemProxy.
    void plantSnapshot(const PropertyList& value) {
        directory.writeFile("proxy-snapshot.plist", writeBinaryPropertyList(value));
    }
};

// The code separates the causes: 1 for a foreign proxy, 1001 for a refused commit, 0 where the
// platform reported no status. Exceptions of other types pass through and fail the test.
void expectSystemError(const std::function<void()>& run, int code, std::string_view description) {
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "Quenvar");
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.description(), description);
    }
}

// Four services, two of them eligible: bluetooth is disabled and vpn has no proxy protocol, so
// neither is changed or saved.
TEST_F(ProxyFixture, AppliesAndRestoresEachServiceAsItWas) {
    network.services = {{"wifi", {true, true, noProxy}},
                        {"ethernet", {true, true, disabledSocks}},
                        {"bluetooth", {false, true, noProxy}},
                        {"vpn", {true, false, {}}}};
    proxy.applySystemProxy();

    // Readable and writable by the owner alone.
    EXPECT_EQ(directory.readMode("proxy-snapshot.plist"), 0600u);
    EXPECT_EQ(directory.readFile("proxy-snapshot.plist").substr(0, 8), "bplist00") << "a binary property list";
    // The saved dictionaries are the complete configurations from before the change, for the
    // changed services only.
    EXPECT_EQ(snapshot(), PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)},
                                                    {"ethernet", PropertyList::dictionary(disabledSocks)}}));
    EXPECT_EQ(network.service("wifi").configuration, ours);
    EXPECT_EQ(
        network.service("ethernet").configuration,
        (Dictionary{{"SOCKSEnable", integer(1)}, {"SOCKSProxy", text("127.0.0.1")}, {"SOCKSPort", integer(10889)}}));
    EXPECT_EQ(network.service("bluetooth").configuration, noProxy);
    EXPECT_FALSE(network.locked);

    // The platform may add a SOCKS user of its own; the restore takes it away with the rest.
    network.service("wifi").configuration.push_back({"SOCKSUser", text("someone")});
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("wifi").configuration, noProxy);
    EXPECT_EQ(network.service("ethernet").configuration, disabledSocks);
    EXPECT_EQ(network.service("bluetooth").configuration, noProxy);
    EXPECT_FALSE(snapshotExists());
    EXPECT_FALSE(network.locked);

    // With the snapshot gone a second restore has nothing to go by, and the write count shows that
    // it does not rewrite equal values either.
    const int writes = network.writes;
    proxy.restoreSystemProxy(); // no snapshot: nothing to do
    EXPECT_EQ(network.writes, writes);
}

// Going from ours to noProxy takes two kinds of change: SOCKSEnable returns to its saved 0, while
// SOCKSProxy and SOCKSPort, absent from the saved dictionary, are removed.
TEST_F(ProxyFixture, ASnapshotOfEitherFormatIsRestored) {
    const PropertyList saved = PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)}});
    for (const auto& [name, bytes] :
         {std::pair{"binary", writeBinaryPropertyList(saved)}, std::pair{"xml", test::xmlPropertyList(saved)}}) {
        SCOPED_TRACE(name);
        // Set again for each format, because the round before has already restored it.
        network.services = {{"wifi", {true, true, ours}}};
        directory.writeFile("proxy-snapshot.plist", bytes);
        proxy.restoreSystemProxy();
        EXPECT_EQ(network.service("wifi").configuration, noProxy);
        EXPECT_FALSE(snapshotExists());
    }
    // One without entries goes as well, whichever restore finds it.
    for (const auto& restore : {std::function<void()>([&] { proxy.restoreSystemProxy(); }),
                                std::function<void()>([&] { proxy.retryWaitingEntries(); })}) {
        plantSnapshot(PropertyList::dictionary({}));
        restore();
        EXPECT_FALSE(snapshotExists());
    }
}

// A desktop user who is not logged in now: the entry stays until the user's settings can be reached again.
TEST_F(ProxyFixture, AnEntryWhoseServiceCannotBeReachedWaitsInTheFile) {
    // Three entries with three outcomes: wifi is restored, user:2 is kept for later, and "gone"
    // has no service left. An entry that has to wait must not hold up the others or cause an
    // error.
    network.services = {{"wifi", {true, true, ours}}, {"user:2", {false, false, oursOverSocks, false}}};
    plantSnapshot(PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)},
                                            {"user:2", PropertyList::dictionary(disabledSocks)},
                                            {"gone", PropertyList::dictionary(noProxy)}}));
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("wifi").configuration, noProxy);
    EXPECT_EQ(network.service("user:2").configuration, oursOverSocks);
    EXPECT_EQ(snapshot(), PropertyList::dictionary({{"user:2", PropertyList::dictionary(disabledSocks)}}))
        << "the waiting entry alone; one without a service is dropped";

    // Applying while an entry waits must add to the file and not replace it, or the settings saved
    // for user:2 would be lost. The new wifi entry is noProxy, which the restore above had just
    // put back.
    proxy.applySystemProxy();
    EXPECT_EQ(snapshot(), PropertyList::dictionary({{"user:2", PropertyList::dictionary(disabledSocks)},
                                                    {"wifi", PropertyList::dictionary(noProxy)}}));
    EXPECT_EQ(network.service("wifi").configuration, ours);

    // The user's service can be reached now, so one restore handles the waiting entry and the
    // session's own, and the empty file goes.
    network.service("user:2") = {true, true, oursOverSocks, true};
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("user:2").configuration, disabledSocks);
    EXPECT_EQ(network.service("wifi").configuration, noProxy);
    EXPECT_FALSE(snapshotExists());
}

// Both entries share one file, and at the retry both services are reachable and point at the
// session's proxy. Neither the file's contents nor the current settings alone tell them apart, yet
// wifi must stay as it is because its session still runs.
TEST_F(ProxyFixture, ARetryRestoresWaitingEntriesAndLeavesTheRunningSessionsOwn) {
    network.services = {{"wifi", {true, true, noProxy}}, {"user:2", {false, false, oursOverSocks, false}}};
    plantSnapshot(PropertyList::dictionary({{"user:2", PropertyList::dictionary(disabledSocks)}}));
    proxy.applySystemProxy();

    network.service("user:2") = {true, true, oursOverSocks, true};
    proxy.retryWaitingEntries();
    EXPECT_EQ(network.service("user:2").configuration, disabledSocks);
    EXPECT_EQ(network.service("wifi").configuration, ours) << "the running session's proxy stays";
    EXPECT_EQ(snapshot(), PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)}}));

    proxy.retryWaitingEntries(); // nothing waits: nothing changes
    EXPECT_EQ(network.service("wifi").configuration, ours);
    // The retry left wifi's entry in the file, so the ordinary restore at the session's end can
    // still undo it.
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("wifi").configuration, noProxy);
    EXPECT_FALSE(snapshotExists());
}

// The watch of users' sessions, as the daemon runs it: only while an entry waits, started again when it ended.
TEST_F(ProxyFixture, UsersSessionsAreWatchedWhileAnEntryWaits) {
    // Outlives the watches and the proxy that owns them: it is declared before the proxy, so a
    // watch destroyed at the end of the test can still count itself here.
    struct Watches {
        int started = 0;
        int ended = 0;
        bool watching = true;
        std::function<void()> retry;
    } watches;
    // Counting in the destructor shows when the proxy lets go of a watch; there is no separate
    // call for stopping one.
    struct Watch final : UserSessionWatch {
        Watches& watches;
        explicit Watch(Watches& all)
            : watches(all) {}
        ~Watch() override { ++watches.ended; }
        bool watching() const noexcept override { return watches.watching; }
    };
    SystemProxy watched([this] { return std::make_unique<FakeSettings>(network); },
                        directory.path("proxy-snapshot.plist"),
                        [&](std::function<void()> appeared) {
                            // A new watch starts out alive even if the one before it had ended.
                            // The callback is kept so that the test can play the appearance of a
                            // user's session.
                            ++watches.started;
                            watches.watching = true;
                            watches.retry = std::move(appeared);
                            return std::make_unique<Watch>(watches);
                        });
    network.services = {{"user:2", {false, false, oursOverSocks, false}}};
    watched.restoreSystemProxy(); // no snapshot, nothing to watch
    EXPECT_EQ(watches.started, 0);

    plantSnapshot(PropertyList::dictionary({{"user:2", PropertyList::dictionary(disabledSocks)}}));
    // The first restore finds the waiting entry and starts a watch; the second finds that watch
    // still alive and starts no other, hence the count of 1.
    watched.restoreSystemProxy();
    watched.restoreSystemProxy();
    EXPECT_EQ(watches.started, 1);
    watches.watching = false; // its bus went away
    // A watch that no longer watches is replaced on the next restore: a second one is started and
    // the dead one destroyed.
    watched.restoreSystemProxy();
    EXPECT_EQ(watches.started, 2);
    EXPECT_EQ(watches.ended, 1);

    network.service("user:2") = {true, true, oursOverSocks, true};
    // This call restores the last waiting entry, and the proxy drops its watch while the callback
    // is still running. The callback is stored in watches and not in the watch, so it survives
    // that.
    watches.retry(); // what the operations queue runs when the user's session appears
    EXPECT_EQ(network.service("user:2").configuration, disabledSocks);
    EXPECT_FALSE(snapshotExists());
    EXPECT_EQ(watches.ended, 2) << "nothing waits any more";
}

// The clean wifi comes before the service with the foreign proxy, so a version that checked and
// wrote service by service would already have changed wifi. Zero writes means that all services
// are checked first. A switch may be the integer 1 or a boolean true. The last row counts as
// foreign as well: without a snapshot nothing tells what the settings were before.
TEST_F(ProxyFixture, RefusesAnotherProxyWithoutTouchingAnything) {
    struct Case {
        const char* name;
        Dictionary configuration;
    };
    const std::vector<Case> cases = {
        {"an HTTP proxy", {{"HTTPEnable", integer(1)}, {"HTTPProxy", text("192.0.2.8")}}},
        {"an HTTPS proxy", {{"HTTPSEnable", integer(1)}}},
        {"a SOCKS proxy", {{"SOCKSEnable", integer(1)}, {"SOCKSProxy", text("192.0.2.1")}}},
        {"automatic configuration", {{"ProxyAutoConfigEnable", integer(1)}}},
        {"automatic discovery", {{"ProxyAutoDiscoveryEnable", PropertyList::boolean(true)}}},
        {"ours from a crash, without its snapshot", ours},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        network.services = {{"wifi", {true, true, noProxy}}, {"ethernet", {true, true, row.configuration}}};
        network.writes = 0;
        expectSystemError([&] { proxy.applySystemProxy(); }, 1,
                          "Уже настроен другой системный прокси. Quenvar не будет менять его настройки.");
        EXPECT_FALSE(snapshotExists());
        EXPECT_EQ(network.writes, 0);
        EXPECT_FALSE(network.locked);
    }
}

// The planted entry has no HTTPEnable, but the current settings do, so the restore keeps that key
// and the new snapshot differs from the planted one. Saving without restoring first would record
// the session's own proxy as the earlier state, and a later restore would then leave it in place.
TEST_F(ProxyFixture, ACrashedSessionIsRestoredBeforeApplyingAgain) {
    network.services = {{"wifi", {true, true, ours}}};
    plantSnapshot(PropertyList::dictionary({{"wifi", PropertyList::dictionary(disabledSocks)}}));
    proxy.applySystemProxy();
    // Restored first (the other keys as they were), then saved again and pointed at the session once more.
    const Dictionary restored = {{"HTTPEnable", integer(0)},
                                 {"SOCKSEnable", integer(0)},
                                 {"SOCKSProxy", text("192.0.2.1")},
                                 {"SOCKSPort", integer(1080)}};
    EXPECT_EQ(snapshot(), PropertyList::dictionary({{"wifi", PropertyList::dictionary(restored)}}));
    EXPECT_EQ(network.service("wifi").configuration, ours);
}

// The port is still 10889 and just the host differs, which is enough to make the settings the
// user's. The entry counts as dealt with and the file is removed, so no later restore tries again.
TEST_F(ProxyFixture, RestoreLeavesWhatTheUserChanged) {
    network.services = {{"wifi", {true, true, noProxy}}};
    proxy.applySystemProxy();
    const Dictionary users = {{"HTTPEnable", integer(0)},
                              {"SOCKSEnable", integer(1)},
                              {"SOCKSProxy", text("192.0.2.77")},
                              {"SOCKSPort", integer(10889)}};
    network.service("wifi").configuration = users;
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("wifi").configuration, users);
    EXPECT_FALSE(snapshotExists());
}

// None of the rows has a service that could be changed, so applying fails instead of passing for
// success with no proxy set. The code is 0 because the platform itself refused nothing.
TEST_F(ProxyFixture, NoEnabledServiceWithAProxyProtocolIsAnError) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FakeNetwork::Service>> services;
    };
    const std::vector<Case> cases = {
        {"no service at all", {}},
        {"only disabled services", {{"wifi", {false, true, noProxy}}}},
        {"no proxy protocol", {{"wifi", {true, false, {}}}}},
        {"no identifier", {{"", {true, true, noProxy}}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        network.services = row.services;
        expectSystemError([&] { proxy.applySystemProxy(); }, 0,
                          "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.");
        EXPECT_FALSE(snapshotExists());
    }
}

// The snapshot has to be on disk before the commit and stay there when it fails: wifi already
// holds the session's proxy at that point, and the file is the one record of what was there
// before.
TEST_F(ProxyFixture, AFailedWriteKeepsTheSnapshotForTheNextRestore) {
    network.services = {{"wifi", {true, true, noProxy}}};
    network.refuseCommit = true;
    expectSystemError([&] { proxy.applySystemProxy(); }, 1001,
                      "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.");
    EXPECT_TRUE(snapshotExists());
    EXPECT_EQ(network.service("wifi").configuration, ours);

    // A restore that cannot commit keeps the file too.
    expectSystemError([&] { proxy.restoreSystemProxy(); }, 1001,
                      "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.");
    EXPECT_TRUE(snapshotExists());

    network.refuseCommit = false;
    proxy.restoreSystemProxy();
    EXPECT_EQ(network.service("wifi").configuration, noProxy);
    EXPECT_FALSE(snapshotExists());
}

// The outer dictionary is well formed but wifi's entry is text. The restore stops with the general
// error before it writes, and keeps the file instead of dropping what it cannot use.
TEST_F(ProxyFixture, ASnapshotOfAnotherShapeIsRefused) {
    network.services = {{"wifi", {true, true, ours}}};
    plantSnapshot(PropertyList::dictionary({{"wifi", text("not a dictionary")}}));
    expectSystemError([&] { proxy.restoreSystemProxy(); }, 0,
                      "Не удалось применить или восстановить системный прокси. Проверьте сетевые настройки macOS.");
    EXPECT_EQ(network.service("wifi").configuration, ours);
    EXPECT_TRUE(snapshotExists());

    // Cut off in the middle, this is no property list at all, so the parser's own error comes out
    // and not a SystemError.
    directory.writeFile("proxy-snapshot.plist", "<plist><dict><key>wifi</key>");
    EXPECT_THROW(proxy.restoreSystemProxy(), PropertyListError);
}

// restoreSavedSystemSettings turns failures into lines and does not throw, so a proxy that cannot
// be restored does not keep the DNS restore from running. The lambda stands for the DNS restore,
// and its false produces the second line.
TEST_F(ProxyFixture, StartUpRestoresAndReportsEachFailureOnItsOwnLine) {
    network.services = {{"wifi", {true, true, ours}}};
    plantSnapshot(PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)}}));
    std::ostringstream standardError;
    restoreSavedSystemSettings(
        proxy, [] { return true; }, standardError);
    EXPECT_EQ(standardError.str(), "");
    EXPECT_EQ(network.service("wifi").configuration, noProxy);

    // The first round used up the snapshot, so both the settings and the file are put back. The
    // stream is still empty, so the last comparison sees just this round's lines.
    network.service("wifi").configuration = ours;
    plantSnapshot(PropertyList::dictionary({{"wifi", PropertyList::dictionary(noProxy)}}));
    network.refuseCommit = true;
    restoreSavedSystemSettings(
        proxy, [] { return false; }, standardError);
    EXPECT_EQ(standardError.str(), "Quenvar: could not restore its saved system proxy settings.\n"
                                   "Quenvar: could not restore its saved DNS settings.\n");
}

TEST(RestoredProxySettings, PutsBackOnlyTheSessionsSocksKeys) {
    struct Case {
        const char* name;
        Dictionary current;
        Dictionary saved;
        std::optional<Dictionary> restored;
    };
    // With nothing saved, all four SOCKS keys go, SOCKSUser among them although the session never
    // set it, and HTTPProxy alone remains.
    const Dictionary withUser = {{"SOCKSEnable", integer(1)},
                                 {"SOCKSProxy", text("127.0.0.1")},
                                 {"SOCKSPort", integer(10889)},
                                 {"SOCKSUser", text("x")},
                                 {"HTTPProxy", text("192.0.2.8")}};
    const std::vector<Case> cases = {
        {"no SOCKS keys before", withUser, {}, Dictionary{{"HTTPProxy", text("192.0.2.8")}}},
        {"a disabled SOCKS proxy before", ours, disabledSocks,
         Dictionary{{"HTTPEnable", integer(0)},
                    {"SOCKSEnable", integer(0)},
                    {"SOCKSProxy", text("192.0.2.1")},
                    {"SOCKSPort", integer(1080)}}},
        {"another host now", {{"SOCKSProxy", text("192.0.2.1")}, {"SOCKSPort", integer(10889)}}, {}, std::nullopt},
        {"another port now", {{"SOCKSProxy", text("127.0.0.1")}, {"SOCKSPort", integer(1080)}}, {}, std::nullopt},
        {"the port as text", {{"SOCKSProxy", text("127.0.0.1")}, {"SOCKSPort", text("10889")}}, {}, std::nullopt},
        {"no SOCKS host now", {{"SOCKSPort", integer(10889)}}, {}, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restoredProxySettings(row.current, row.saved), row.restored);
    }
}

// The system's wiring over doubles of the two look-ups, so the real tunnel rule decides.
class ScriptedRoutes : public RouteInspector {
public:
    std::map<std::string, std::string> routes; // destination → interface; a missing one has no route
    // Interface to link kind; a name without an entry has the empty kind, which leaves the
    // decision to the name and the PPP list.
    std::map<std::string, std::string> kinds;
    std::vector<std::string> looked;

    // Logs the destination before looking it up, so an address without a route is recorded too.
    std::optional<std::string> routeInterface(std::string_view destination) override {
        looked.emplace_back(destination);
        auto found = routes.find(std::string(destination));
        return found == routes.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    // This and the other fixed answers say "unknown", so the outcome depends on the routes, kinds
    // and physical PPP names that the test supplies.
    std::optional<std::string> interfaceName(std::string_view) override { return std::nullopt; }
    unsigned interfaceIndex(std::string_view) override { return 0; }
    std::string linkKind(std::string_view name) override {
        auto found = kinds.find(std::string(name));
        return found == kinds.end() ? std::string() : found->second;
    }
    std::optional<unsigned> linkType(std::string_view) override { return std::nullopt; }
};

// Makes ppp0 the one physical PPP link. That is the whole difference between the PPPoE row, which
// finds nothing, and the row where ppp1 is reported as a VPN.
class ScriptedPPP : public PhysicalPPPInterfaces {
public:
    std::set<std::string> physicalPPPInterfaceNames() override { return {"ppp0"}; }
};

TEST(OtherVPNActive, NamesAForeignTunnelOnThePublicRoute) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> routes;
        std::map<std::string, std::string> kinds;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"default route through another client's tunnel", {{"1.1.1.1", "utun4"}, {"8.8.8.8", "utun4"}}, {}, "utun4"},
        {"default route through the physical interface", {{"1.1.1.1", "eth0"}, {"8.8.8.8", "eth0"}}, {}, std::nullopt},
        {"an ordinary PPPoE service", {{"1.1.1.1", "ppp0"}, {"8.8.8.8", "ppp0"}}, {}, std::nullopt},
        {"a PPP link of another VPN", {{"1.1.1.1", "ppp1"}}, {}, "ppp1"},
        {"the first address unreachable, the second in a tunnel", {{"8.8.8.8", "wg0"}}, {}, "wg0"},
        {"the first address decides", {{"1.1.1.1", "tun1"}, {"8.8.8.8", "wg0"}}, {}, "tun1"},
        {"a WireGuard link known by its kind", {{"1.1.1.1", "corp"}}, {{"corp", "wireguard"}}, "corp"},
        {"a tun device under another name", {{"1.1.1.1", "tailscale0"}}, {{"tailscale0", "tun"}}, "tailscale0"},
        {"a tap device", {{"8.8.8.8", "tap0"}}, {{"tap0", "tun"}}, "tap0"},
        {"no routes at all", {}, {}, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ScriptedRoutes inspector;
        inspector.routes = row.routes;
        inspector.kinds = row.kinds;
        ScriptedPPP ppp;
        EXPECT_EQ(otherVPNActive(systemRouteInspection(inspector, ppp)), row.found);
        // Fatal, unlike the other checks, because the next line reads the first element.
        ASSERT_FALSE(inspector.looked.empty());
        EXPECT_EQ(inspector.looked[0], "1.1.1.1");
        // The second look-up is optional, since a tunnel found on the first address may end the
        // search; if it happens, its order is fixed.
        if (inspector.looked.size() > 1) {
            EXPECT_EQ(inspector.looked[1], "8.8.8.8");
        }
    }
}

} // namespace
} // namespace quenvar
