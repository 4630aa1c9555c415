/*
 * Runs the DNS lease and its resolved-backed store against a fake resolved service on a private
 * message bus. The fixture starts a dbus-daemon child and a service thread; the store under test
 * calls in over the socket, and handlers on that thread update link state and a call log, which
 * the test reads or alters under one mutex. The tests then compare the log and the link state
 * after taking, checking and releasing a lease. A last test, without any bus, covers which kind of
 * store is chosen.
 */
#include "QuenvarCore/platform/linux/ResolvedDNSStore.h"

#include "QuenvarCore/platform/linux/LinuxSystemDNSStore.h"
#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "helper/SystemDNSLease.h"
#include "tests/support/TempDirectory.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// A stand-in of resolved's Manager and Link objects on a private dbus-daemon: it keeps per-link DNS servers and
// domains and records every call made to it.
class ResolvedStandIn {
public:
    // The server text is written by setLinkDNSEx, parsed again by getServers and spelled out in
    // the tests, so its format has to change in all three places at once.
    struct Link {
        std::vector<std::string> servers; // "family address:port name"
        std::vector<std::string> domains; // "~name" for routing-only ones
        bool defaultRoute = false;
    };

    explicit ResolvedStandIn(const std::filesystem::path& directory)
        : socket_(directory / "bus") {
        // Forked before the service thread is started. The child only replaces itself with the
        // daemon or leaves through _exit, so it never runs the test program's cleanup.
        daemon_ = ::fork();
        if (daemon_ == 0) {
            const std::string address = "--address=unix:path=" + socket_.string();
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDERR_FILENO);
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat info {};
        // The daemon creates its socket some time after the fork. This waits up to 200 times 10
        // ms, about two seconds; if the socket is still missing, connecting fails and ready_
        // becomes -1.
        for (int attempt = 0; attempt < 200 && ::stat(socket_.c_str(), &info) != 0; ++attempt) {
            ::usleep(10'000);
        }
        thread_ = std::thread([this] { serve(); });
        std::unique_lock guard(mutex_);
        // Waits for any nonzero value, so a failed start ends the wait too. Tests learn of it
        // through serving().
        readyChanged_.wait(guard, [this] { return ready_ != 0; });
    }
    // The thread is joined first, so that it closes its connection while the daemon still runs.
    // Then the daemon is ended and reaped, leaving no zombie.
    ~ResolvedStandIn() {
        stop_ = true;
        thread_.join();
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }

    std::string address() const { return "unix:path=" + socket_.string(); }
    // Read without the mutex: ready_ is written once, and the constructor does not return before
    // that.
    bool serving() const { return ready_ > 0; }

    std::vector<std::string> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    Link link(int index) {
        std::lock_guard guard(mutex_);
        // Indexing creates a missing entry, so a link that was reverted or never set reads as an
        // empty one.
        return links_[index];
    }
    void setLink(int index, Link link) {
        std::lock_guard guard(mutex_);
        links_[index] = std::move(link);
    }
    // Set by the test thread while the service thread reads it, hence atomic.
    std::atomic<bool> refuseDomains{false};

private:
    static ResolvedStandIn& self(void* userdata) { return *static_cast<ResolvedStandIn*>(userdata); }

    // Takes the number after the last slash, so ".../link/7" gives 7. It relies on getLink writing
    // the index as plain decimal digits.
    static int indexOf(const char* path) {
        const char* last = std::strrchr(path, '/');
        return last == nullptr ? 0 : std::atoi(last + 1);
    }

    // Neither this call nor the property reads enter the log, so the lists that tests compare hold
    // only calls meant to change a link.
    static int getLink(sd_bus_message* call, void*, sd_bus_error*) {
        std::int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        if (result < 0) {
            return result;
        }
        const std::string path = "/org/freedesktop/resolve1/link/" + std::to_string(index);
        return sd_bus_reply_method_return(call, "o", path.c_str());
    }

    static int setLinkDNSEx(sd_bus_message* call, void* userdata, sd_bus_error*) {
        std::int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        std::vector<std::string> servers;
        if (result >= 0) {
            result = sd_bus_message_enter_container(call, 'a', "(iayqs)");
        }
        // Entering yields a positive result for each struct, 0 at the end of the array and a
        // negative value on error. The loop ends on either of the last two, and the check after it
        // separates them.
        while (result >= 0 && (result = sd_bus_message_enter_container(call, 'r', "iayqs")) > 0) {
            std::int32_t family = 0;
            const void* bytes = nullptr;
            std::size_t size = 0;
            std::uint16_t port = 0;
            const char* name = nullptr;
            sd_bus_message_read(call, "i", &family);
            sd_bus_message_read_array(call, 'y', &bytes, &size);
            sd_bus_message_read(call, "qs", &port, &name);
            sd_bus_message_exit_container(call);
            char text[64] = "";
            if (size == 4) {
                const auto* b = static_cast<const unsigned char*>(bytes);
                std::snprintf(text, sizeof text, "%d %u.%u.%u.%u:%u '%s'", family, b[0], b[1], b[2], b[3], port, name);
            }
            servers.emplace_back(text);
        }
        if (result < 0) {
            return result;
        }
        ResolvedStandIn& standIn = self(userdata);
        {
            std::lock_guard guard(standIn.mutex_);
            // The log shows only the first server, while the link keeps the full list.
            standIn.calls_.push_back("SetLinkDNSEx " + std::to_string(index) + " " +
                                     (servers.empty() ? "" : servers[0]));
            standIn.links_[index].servers = servers;
        }
        return sd_bus_reply_method_return(call, "");
    }

    static int setLinkDomains(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        ResolvedStandIn& standIn = self(userdata);
        std::int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        std::vector<std::string> domains;
        if (result >= 0) {
            result = sd_bus_message_enter_container(call, 'a', "(sb)");
        }
        const char* name = nullptr;
        // An int, because sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small
        // for the write.
        int routing = 0;
        while (result >= 0 && (result = sd_bus_message_read(call, "(sb)", &name, &routing)) > 0) {
            // A routing-only root domain arrives as "." with the flag set and is kept as "~.".
            domains.push_back(std::string(routing ? "~" : "") + name);
        }
        if (result < 0) {
            return result;
        }
        std::lock_guard guard(standIn.mutex_);
        // Logged before the refusal below, so a refused call is still visible to the test,
        // although the link's domains stay as they were.
        standIn.calls_.push_back("SetLinkDomains " + std::to_string(index) + " " + (domains.empty() ? "" : domains[0]));
        if (standIn.refuseDomains) {
            // Returns the negative errno for this error name. The caller sees the same mapping,
            // which is where the -EACCES expected by the refusal test comes from.
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "refused by the test");
        }
        standIn.links_[index].domains = domains;
        return sd_bus_reply_method_return(call, "");
    }

    static int setLinkDefaultRoute(sd_bus_message* call, void* userdata, sd_bus_error*) {
        ResolvedStandIn& standIn = self(userdata);
        std::int32_t index = 0;
        int enable = 0;
        int result = sd_bus_message_read(call, "ib", &index, &enable);
        if (result < 0) {
            return result;
        }
        std::lock_guard guard(standIn.mutex_);
        standIn.calls_.push_back("SetLinkDefaultRoute " + std::to_string(index) + (enable ? " yes" : " no"));
        standIn.links_[index].defaultRoute = enable != 0;
        return sd_bus_reply_method_return(call, "");
    }

    static int revertLink(sd_bus_message* call, void* userdata, sd_bus_error*) {
        ResolvedStandIn& standIn = self(userdata);
        std::int32_t index = 0;
        int result = sd_bus_message_read(call, "i", &index);
        if (result < 0) {
            return result;
        }
        std::lock_guard guard(standIn.mutex_);
        standIn.calls_.push_back("RevertLink " + std::to_string(index));
        // Forgets servers, domains and the default route together, as the link's whole state is
        // one map entry.
        standIn.links_.erase(index);
        return sd_bus_reply_method_return(call, "");
    }

    static int getServers(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        ResolvedStandIn& standIn = self(userdata);
        std::lock_guard guard(standIn.mutex_);
        const Link& link = standIn.links_[indexOf(path)];
        int result = sd_bus_message_open_container(reply, 'a', "(iayqs)");
        for (const std::string& server : link.servers) {
            // The stand-in only ever holds "2 a.b.c.d:port 'name'" entries.
            unsigned a, b, c, d, port;
            // An empty name leaves the last sscanf field unmatched, because a %[ conversion needs
            // at least one character. The initial empty string is then what gets sent. The width
            // of 31 leaves room for the terminator.
            char name[32] = "";
            int family = 0;
            std::sscanf(server.c_str(), "%d %u.%u.%u.%u:%u '%31[^']'", &family, &a, &b, &c, &d, &port, name);
            const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                           static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
            sd_bus_message_open_container(reply, 'r', "iayqs");
            sd_bus_message_append(reply, "i", family);
            sd_bus_message_append_array(reply, 'y', bytes, 4);
            sd_bus_message_append(reply, "qs", static_cast<std::uint16_t>(port), name);
            sd_bus_message_close_container(reply);
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    }

    static int getDomains(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        ResolvedStandIn& standIn = self(userdata);
        std::lock_guard guard(standIn.mutex_);
        const Link& link = standIn.links_[indexOf(path)];
        int result = sd_bus_message_open_container(reply, 'a', "(sb)");
        for (const std::string& domain : link.domains) {
            // Splits the marker off again: "~." is sent as "." with the flag 1, "example.test"
            // unchanged with 0.
            const bool routing = !domain.empty() && domain[0] == '~';
            sd_bus_message_append(reply, "(sb)", routing ? domain.c_str() + 1 : domain.c_str(), routing ? 1 : 0);
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    }

    static int findLink(sd_bus*, const char*, const char*, void* userdata, void** found, sd_bus_error*) {
        *found = userdata;
        return 1;
    }

    void serve() {
        // Static because sd-bus keeps pointers into these tables for as long as they are
        // registered.
        static const sd_bus_vtable manager[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_METHOD("GetLink", "i", "o", getLink, 0),
                                                SD_BUS_METHOD("SetLinkDNSEx", "ia(iayqs)", "", setLinkDNSEx, 0),
                                                SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, 0),
                                                SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, 0),
                                                SD_BUS_METHOD("RevertLink", "i", "", revertLink, 0),
                                                SD_BUS_VTABLE_END};
        static const sd_bus_vtable link[] = {SD_BUS_VTABLE_START(0),
                                             SD_BUS_PROPERTY("DNSEx", "a(iayqs)", getServers, 0, 0),
                                             SD_BUS_PROPERTY("Domains", "a(sb)", getDomains, 0, 0), SD_BUS_VTABLE_END};
        sd_bus* bus = nullptr;
        // The chain stops at the first failure. The well-known name is requested last, so that
        // both object tables are in place before a client can reach the service by that name.
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address().c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                                           "org.freedesktop.resolve1.Manager", manager, this) >= 0 &&
                  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/resolve1/link",
                                             "org.freedesktop.resolve1.Link", link, findLink, this) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) >= 0;
        {
            std::lock_guard guard(mutex_);
            // Both outcomes are published, since the constructor waits for either.
            ready_ = ok ? 1 : -1;
        }
        readyChanged_.notify_all();
        // A positive result means that something was handled and more may be queued, so processing
        // goes on at once. With nothing to do the wait lasts at most 50 ms, which bounds how long
        // the destructor waits for stop_ to be noticed.
        while (ok && !stop_) {
            int result = sd_bus_process(bus, nullptr);
            if (result < 0) {
                break;
            }
            if (result == 0) {
                sd_bus_wait(bus, 50'000);
            }
        }
        sd_bus_flush_close_unref(bus);
    }

    std::filesystem::path socket_;
    pid_t daemon_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards calls_, links_ and ready_, which the service thread and the test thread share.
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    int ready_ = 0;
    std::vector<std::string> calls_;
    std::map<int, Link> links_;
};

struct ResolvedFixture : ::testing::Test {
    test::TempDirectory directory;
    ResolvedStandIn resolved{directory.root()};

    std::shared_ptr<SystemDNSStore> store() {
        // The lookup replaces the real interface table: "tun0" has index 7, and any other name
        // gives 0, meaning no such interface.
        return std::make_shared<ResolvedDNSStore>(resolved.address(),
                                                  [](const std::string& name) { return name == "tun0" ? 7 : 0; });
    }
};

// The code tells the causes apart, while domain and description are the same for every failed
// lease.
void expectLeaseError(const std::function<void()>& take, int code) {
    try {
        take();
        ADD_FAILURE() << "the lease was taken";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarDNS");
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.description(), dnsLeaseErrorDescription);
    }
}

TEST_F(ResolvedFixture, SetsTheTunnelsLinkAndRevertsIt) {
    ASSERT_TRUE(resolved.serving());
    auto lease = std::make_unique<SystemDNSLease>(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0");
    // The order is part of the expectation: servers, then domains, then the default route. The
    // domain "~." routes lookups for all names to this link.
    EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNSEx 7 2 127.0.0.1:10891 ''", "SetLinkDomains 7 ~.",
                                                          "SetLinkDefaultRoute 7 yes"}));
    EXPECT_TRUE(lease->isOwned());
    lease->release();
    EXPECT_EQ(resolved.calls().back(), "RevertLink 7");
    EXPECT_FALSE(lease->isOwned());
    EXPECT_TRUE(resolved.link(7).servers.empty());
}

TEST_F(ResolvedFixture, OwnedOnlyWhileTheLinkHoldsExactlyOurs) {
    struct Case {
        const char* name;
        ResolvedStandIn::Link link;
    };
    // Each row differs from the state a lease sets in one respect: an extra server, an extra
    // domain, or port 53 in place of 10891.
    const std::vector<Case> cases = {
        {"another server added", {{"2 127.0.0.1:10891 ''", "2 192.0.2.53:53 ''"}, {"~."}, true}},
        {"a search domain added", {{"2 127.0.0.1:10891 ''"}, {"~.", "example.test"}, true}},
        {"another port", {{"2 127.0.0.1:53 ''"}, {"~."}, true}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0");
        resolved.setLink(7, row.link);
        EXPECT_FALSE(lease.isOwned());
        // Counted after the change, so that any call made by release shows up as a difference.
        const std::size_t calls = resolved.calls().size();
        lease.release();
        EXPECT_EQ(resolved.calls().size(), calls) << "a changed link was reverted";
        EXPECT_EQ(resolved.link(7).servers, row.link.servers);
        // Cleared for the next row, since a lease is refused on a link that already has servers.
        resolved.setLink(7, {});
    }
}

TEST_F(ResolvedFixture, RefusesAndLeavesNothingBehind) {
    resolved.setLink(7, {{"2 192.0.2.53:53 ''"}, {}, false});
    // The link already has a server, so the lease is refused with code 0 before any changing call
    // is made.
    expectLeaseError([&] { SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0"); }, 0);
    EXPECT_TRUE(resolved.calls().empty());
    EXPECT_EQ(resolved.link(7).servers, std::vector<std::string>{"2 192.0.2.53:53 ''"});

    resolved.setLink(7, {});
    resolved.refuseDomains = true;
    // Here the servers were already set when the domains were refused. That half-made state has to
    // be undone, which the RevertLink and the empty server list confirm.
    expectLeaseError([&] { SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "tun0"); }, -EACCES);
    EXPECT_EQ(resolved.calls().back(), "RevertLink 7");
    EXPECT_TRUE(resolved.link(7).servers.empty());

    // The name has no index, so the lease fails with a positive ENODEV; the bus error above was
    // negative. Domains are still being refused at this point, so the different code shows that
    // the lookup fails first.
    expectLeaseError([&] { SystemDNSLease lease(store(), "0C7E3F4A-1111-4222-8333-944455556666", "wg9"); }, ENODEV);
}

TEST(SystemDNSStoreChoice, ResolvedOnlyBehindItsStub) {
    test::TempDirectory directory;
    directory.writeFile("run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n", 0644);
    directory.writeFile("etc/resolv.conf.plain", "nameserver 192.0.2.53\n", 0644);
    directory.plantSymlink(directory.path("run/systemd/resolve/stub-resolv.conf"), "etc/resolv.conf.stub");
    LinuxDNSPaths paths = LinuxDNSPaths::standard(SystemPaths::underRoot(directory.root()));
    // Replaces the standard list with the one stub inside the temporary root, so the machine's own
    // resolver setup has no influence.
    paths.resolvedStubs = {directory.path("run/systemd/resolve/stub-resolv.conf")};

    paths.resolvConf = directory.path("etc/resolv.conf.stub");
    EXPECT_TRUE(isResolvedStub(paths));
    // Only the type of the store is checked, through a cast that gives null for any other type. No
    // bus is running in this test.
    EXPECT_NE(dynamic_cast<ResolvedDNSStore*>(makeSystemDNSStore(paths).get()), nullptr);
    paths.resolvConf = directory.path("etc/resolv.conf.plain");
    EXPECT_FALSE(isResolvedStub(paths));
    EXPECT_NE(dynamic_cast<ResolvConfDNSStore*>(makeSystemDNSStore(paths).get()), nullptr);
}

} // namespace
} // namespace quenvar
