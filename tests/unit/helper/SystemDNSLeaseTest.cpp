/*
 * Pins how a DNS lease claims one interface's value in a store, tells whether that value is still
 * its own and gives it back, and how XrayService keeps such a lease for its running session. The
 * first tests build the lease directly over a recording store and compare the ordered log of
 * calls; the fixture's tests go through leaseSystemDNS and read the lease back from the service's
 * state. The store is shared with the test, so values and log can still be read once the lease is
 * gone.
 */
#include "helper/SystemDNSLease.h"

#include "helper/HelperFailure.h"
#include "helper/XrayService.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {

namespace {

// A distinct process handle that is never dereferenced: the lease only compares handles.
std::shared_ptr<CoreProcess> processHandle() {
    // The returned pointer uses int's address but shares ownership of the int, so the address
    // stays taken while the handle lives. Two live handles therefore never compare equal.
    auto anchor = std::make_shared<int>(0);
    return std::shared_ptr<CoreProcess>(anchor, reinterpret_cast<CoreProcess*>(anchor.get()));
}

// A store that keeps values per interface, as a per-link resolver does, and records the calls the lease makes.
class RecordingDNSStore final : public SystemDNSStore {
public:
    std::map<std::string, std::string> values; // interface → the identifier of the value there ("other" for others')
    // In call order. holdsSessionValue and lastStatus add nothing here, so ownership checks do not
    // show up in the expected lists.
    std::vector<std::string> calls;
    bool refuseAdd = false;
    // Becomes -13 when an add is refused and is otherwise 0; the lease's error is expected to
    // carry this number as its code.
    int status = 0;

    bool hasValue(const SessionDNSKey& key) override {
        calls.push_back("has");
        return values.count(key.interfaceName) != 0;
    }
    bool addTemporaryValue(const SessionDNSKey& key) override {
        calls.push_back("add");
        if (refuseAdd) {
            status = -13;
            return false;
        }
        values[key.interfaceName] = key.identifier;
        return true;
    }
    // Compares the identifier and not just presence: "other" on tun0 is a value, but not the
    // session's.
    bool holdsSessionValue(const SessionDNSKey& key) override {
        auto found = values.find(key.interfaceName);
        return found != values.end() && found->second == key.identifier;
    }
    // Erases by interface without looking at the identifier, so a lease that called this after a
    // foreign change would delete somebody else's value.
    void removeValue(const SessionDNSKey& key) override {
        calls.push_back("remove");
        values.erase(key.interfaceName);
    }
    void endSession(const SessionDNSKey&) override { calls.push_back("end"); }
    int lastStatus() const noexcept override { return status; }
};

// Both the domain and the text are the same for each refusal; the code alone tells them apart. An
// exception of another type is not caught here and fails the test that called.
void expectLeaseError(const std::function<void()>& take, int code) {
    try {
        take();
        ADD_FAILURE() << "the lease was taken";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarDNS");
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), "Не удалось подключить системный DNS к VPN. Соединение остановлено, прежние "
                                   "настройки сети не изменены.");
    }
}

// Two releases and then the destructor at the end of the scope still give a single "remove" and a
// single "end": releasing is idempotent.
TEST(SystemDNSLease, TakesOwnsAndReleasesOnce) {
    auto store = std::make_shared<RecordingDNSStore>();
    {
        SystemDNSLease lease(store, "A1B2", "tun0");
        EXPECT_EQ(store->values.at("tun0"), "A1B2");
        EXPECT_TRUE(lease.isOwned());
        lease.release();
        EXPECT_FALSE(lease.isOwned());
        EXPECT_TRUE(store->values.empty());
        lease.release();
    }
    EXPECT_EQ(store->calls, (std::vector<std::string>{"has", "add", "remove", "end"}));
}

// A link that has a value is refused after "has", before anything is written, so the code stays 0.
// A refused add gets one step further and yields -13. Both end the store's session although no
// lease came into being, and neither calls "remove", which would delete the foreign value in the
// first case.
TEST(SystemDNSLease, RefusalLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool taken;
        bool refuseAdd;
        int code;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"the link already has DNS servers", true, false, 0, {"has", "end"}},
        {"the system refuses the value", false, true, -13, {"has", "add", "end"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto store = std::make_shared<RecordingDNSStore>();
        store->refuseAdd = row.refuseAdd;
        if (row.taken) {
            store->values["tun0"] = "other";
        }
        expectLeaseError([&] { SystemDNSLease lease(store, "A1B2", "tun0"); }, row.code);
        EXPECT_EQ(store->calls, row.calls);
        EXPECT_EQ(store->values.count("tun0"), row.taken ? 1u : 0u);
        if (row.taken) {
            EXPECT_EQ(store->values.at("tun0"), "other");
        }
    }
    // Without a store the constructor still reports the ordinary lease error, with code 0.
    expectLeaseError([] { SystemDNSLease lease(nullptr, "A1B2", "tun0"); }, 0);
}

// The log has no "remove": on release the lease finds "other" where it wrote "A1B2" and ends its
// session without touching the value.
TEST(SystemDNSLease, AValueSomebodyChangedIsLeftAlone) {
    auto store = std::make_shared<RecordingDNSStore>();
    auto lease = std::make_unique<SystemDNSLease>(store, "A1B2", "tun0");
    store->values["tun0"] = "other";
    EXPECT_FALSE(lease->isOwned());
    lease.reset(); // dropping the lease releases it
    EXPECT_EQ(store->values.at("tun0"), "other");
    EXPECT_EQ(store->calls, (std::vector<std::string>{"has", "add", "end"}));
}

struct LeaseFixture : ::testing::Test {
    XrayService service;
    std::shared_ptr<CoreProcess> xray = processHandle();
    std::shared_ptr<RecordingDNSStore> store = std::make_shared<RecordingDNSStore>();
    bool running = true;

    // A service whose cancellation generation was never raised accepts the 0 passed here; after
    // one raise the same 0 is refused as cancelled.
    void lease() {
        service.leaseSystemDNS(
            xray, [this] { return running; }, 0, "tun0", [this] { return store; });
    }
    std::shared_ptr<SystemDNSLease> held() {
        return service.withState([](XrayServiceState& state) { return state.dnsLease; });
    }
};

TEST_F(LeaseFixture, KeepsTheLeaseOfTheRunningSession) {
    service.withState([&](XrayServiceState& state) { state.process = xray; });
    lease();
    // Holding the old lease here keeps the object alive after the service replaces it, so it can
    // still be asked whether it owns the value.
    std::shared_ptr<SystemDNSLease> first = held();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isOwned());
    EXPECT_EQ(first->key().interfaceName, "tun0");
    EXPECT_EQ(first->key().identifier.size(), 36u);

    // A second lease replaces the first, under a fresh identifier.
    lease();
    std::shared_ptr<SystemDNSLease> second = held();
    ASSERT_TRUE(second);
    EXPECT_NE(second->key().identifier, first->key().identifier);
    EXPECT_FALSE(first->isOwned());
    EXPECT_TRUE(second->isOwned());
}

// Each row breaks one condition for leasing and leaves the others intact. The store's log must
// stay empty, so the refusal has to come before any DNS call and not as a clean-up afterwards.
TEST_F(LeaseFixture, RefusesWhenTheSessionIsNoLongerCurrent) {
    struct Case {
        const char* name;
        bool held;
        bool running;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"another process is held", false, true, false},
        {"Xray has exited", true, false, false},
        {"a stop arrived", true, true, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new service for each row, since a raised generation would carry over and refuse later
        // rows for the wrong reason.
        XrayService fresh;
        auto other = processHandle();
        fresh.withState([&](XrayServiceState& state) { state.process = row.held ? xray : other; });
        if (row.stopped) {
            fresh.raiseCancellationGeneration();
        }
        auto localStore = std::make_shared<RecordingDNSStore>();
        try {
            fresh.leaseSystemDNS(
                xray, [&] { return row.running; }, 0, "tun0", [&] { return localStore; });
            ADD_FAILURE() << "leased";
        } catch (const HelperFailure& failure) {
            EXPECT_STREQ(failure.what(), "Подключение отменено.");
        }
        EXPECT_TRUE(localStore->calls.empty());
        EXPECT_FALSE(fresh.withState([](XrayServiceState& state) { return state.dnsLease; }));
    }
}

// A stop that arrives while the lease is being taken (it runs system programs outside the lock) wins: the new
// lease is released again and not kept.
TEST_F(LeaseFixture, AStopDuringTheLeaseReleasesIt) {
    // The process matches and reports that it runs, so the stop is the sole reason for refusal.
    // Raising the generation inside the store factory puts that stop after leaseSystemDNS was
    // entered and before it has a store to lease from.
    service.withState([&](XrayServiceState& state) { state.process = xray; });
    try {
        service.leaseSystemDNS(
            xray, [] { return true; }, 0, "tun0",
            [this] {
                service.raiseCancellationGeneration();
                return store;
            });
        ADD_FAILURE() << "leased";
    } catch (const HelperFailure& failure) {
        EXPECT_STREQ(failure.what(), "Подключение отменено.");
    }
    EXPECT_TRUE(store->values.empty());
    EXPECT_FALSE(held());
}

} // namespace
} // namespace quenvar
