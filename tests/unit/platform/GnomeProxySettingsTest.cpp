/*
 * Exercises the GNOME proxy settings end to end: a private session bus and a throwaway dconf
 * database stand behind the code under test, and the gsettings tool reads and writes the same
 * database from outside to set up and check each state. SystemProxy applies the local SOCKS proxy,
 * saves the former values in a snapshot file, and puts them back on restore. That file is the sole
 * link between separate SystemProxy objects, which is how the tests play a restarted process. Two
 * further tests need no bus, as they check GVariant text parsing and the choice of the restored
 * mode as plain functions.
 */
#include "QuenvarCore/platform/linux/GnomeProxySettings.h"

#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/ConsoleUser.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "helper/StartupRestore.h"
#include "helper/SystemProxy.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PropertyListWriter.h"
#include "tests/support/TempDirectory.h"

#include <csignal>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Dictionary = PropertyList::Dictionary;

TEST(GVariantText, ReadsAndQuotesStrings) {
    struct Case {
        const char* name;
        const char* printed;
        // Holds nullopt where the text must be refused, which is a different answer from an empty
        // string.
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"plain", "'127.0.0.1'\n", "127.0.0.1"},
        {"empty", "''\n", ""},
        {"double quotes around a single quote", "\"it's\"\n", "it's"},
        {"escapes", "'a\\\\b\\'c\\n'", "a\\b'c\n"},
        {"unicode escape", "'\\u00e9'", "\xC3\xA9"},
        {"unknown escape", "'\\q'", std::nullopt},
        {"unterminated", "'abc", std::nullopt},
        {"text after the string", "'a' 'b'", std::nullopt},
        {"not a string", "10889", std::nullopt},
        {"surrogate escape", "'\\ud800'", std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseGVariantString(row.printed), row.value);
        if (row.value) {
            // Compares the value after a round trip, not the quoted text, because one string can
            // be written in several ways, such as with single or double quotes.
            EXPECT_EQ(parseGVariantString(quoteGVariantString(*row.value)), row.value);
        }
    }
    EXPECT_EQ(parseGVariantInteger("10889\n"), 10889);
    EXPECT_EQ(parseGVariantInteger("-1"), -1);
    // A number printed with a type prefix is refused as a whole, instead of yielding the 5.
    EXPECT_EQ(parseGVariantInteger("uint32 5"), std::nullopt);
    EXPECT_EQ(parseGVariantString(quoteGVariantString("tab\tand\x01")), "tab\tand\x01");
}

class FixedConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> uid;
    // Answers with whatever the test last stored in uid; nullopt means that nobody sits at the
    // console.
    std::optional<uid_t> consoleUserId() noexcept override { return uid; }
};

// The user's settings in dconf, behind a session bus of the test at <directory>/run/<uid>/bus whose dconf keeps its
// database under the test's directory. As root, the bus and gsettings run as nobody, the way the helper runs them
// as the desktop's user; otherwise as the test's own user.
struct GnomeFixture : ::testing::Test {
    test::TempDirectory directory;
    uid_t uid = ::geteuid() == 0 ? test::TempDirectory::nobodyUid : ::geteuid();
    gid_t gid = ::geteuid() == 0 ? test::TempDirectory::nobodyGid : ::getegid();
    GnomeProxyEnvironment environment;
    FixedConsoleUser console;
    // Declared last and therefore destroyed first, so the bus goes away while the directory that
    // holds its socket still exists.
    std::unique_ptr<test::PrivateBus> bus;

    std::string runtime() const { return directory.path("run/" + std::to_string(uid)).string(); }

    // The directories have to exist before startBus, since the socket is created inside run/<uid>.
    void SetUp() override {
        directory.makeDirectory("config", 0700);
        directory.makeDirectory("run/" + std::to_string(uid), 0700);
        if (::geteuid() == 0) {
            // The bus and gsettings run as nobody here and must be able to pass through the top
            // directory and run to reach their own folders.
            directory.chmod("", 0755);
            directory.chmod("run", 0755);
            // The literal 65534 must be the same number as nobodyUid, because the directory made
            // above is named after uid.
            for (const char* path : {"config", "run/65534"}) {
                directory.chown(path, uid, gid);
            }
        }
        environment.userRuntimeRoot = directory.path("run");
        // The bus, gsettings() and the code under test all get this same XDG_CONFIG_HOME. If one
        // of them differed, it would read another dconf database and the checks would compare
        // unrelated values.
        environment.extraEnvironment = {"XDG_CONFIG_HOME=" + directory.path("config").string()};
        console.uid = uid;
        startBus();
    }

    // The new bus is constructed before the assignment destroys an old one, and both would use the
    // same socket path. A test that restarts the bus therefore resets the pointer first.
    void startBus() {
        bus = std::make_unique<test::PrivateBus>(
            test::PrivateBus::Kind::session, runtime() + "/bus",
            std::vector<std::string>{"HOME=/nonexistent", "XDG_CONFIG_HOME=" + directory.path("config").string(),
                                     "XDG_RUNTIME_DIR=" + runtime(), "PATH=/usr/bin:/bin", "LC_ALL=C"},
            uid, gid);
    }

    // Builds a new object from the fields as they are at the call, so a test changes console or
    // environment beforehand.
    GnomeProxySettings settings() { return GnomeProxySettings(console, environment); }
    std::string service() const { return GnomeProxySettings::serviceIdentifier(uid); }

    // gsettings as the user, outside the code under test.
    std::string gsettings(std::vector<std::string> arguments) {
        FixedCommand command;
        command.executable = "/usr/bin/gsettings";
        command.arguments = std::move(arguments);
        command.environment = {"HOME=/nonexistent", "XDG_CONFIG_HOME=" + directory.path("config").string(),
                               "XDG_RUNTIME_DIR=" + runtime(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime() + "/bus"};
        // The account is set only when it differs from the test's own, since switching to another
        // user takes root.
        if (uid != ::geteuid()) {
            command.account = FixedCommand::Account{uid, gid};
        }
        FixedCommandResult result = runFixedCommand(command);
        // A failed command marks the test as failed but does not end it; the caller still gets the
        // output.
        EXPECT_TRUE(result.succeeded()) << command.arguments.at(0);
        return result.output;
    }
    // The value is GVariant text, so a string carries its own quotes inside the C++ literal:
    // "'manual'", but "1080" for a number. What get() returns is in the same form with a newline
    // at the end.
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        gsettings({"set", schema, key, value});
    }
    std::string get(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }

    // The factory calls settings() when it is invoked, not when proxy() runs, and it captures
    // this, so the result must not outlive the fixture. All the objects made here share one
    // snapshot path, which lets a later one restore what an earlier one saved.
    SystemProxy proxy() {
        return SystemProxy([this] { return std::make_unique<GnomeProxySettings>(settings()); },
                           directory.path("proxy-snapshot.plist"));
    }
};

// On and off are the integers 1 and 0, not property list booleans, and the comparisons below
// depend on that type.
PropertyList::Entry flag(const char* key, bool on) {
    return {key, PropertyList::integer(on ? 1 : 0)};
}

TEST_F(GnomeFixture, MapsTheDesktopSettingsToProxyKeys) {
    struct Case {
        const char* name;
        std::vector<std::array<std::string, 3>> writes;
        Dictionary configuration; // "GNOMEProxyMode" follows
        const char* mode;
    };
    const std::vector<Case> cases = {
        {"no proxy",
         {},
         {flag("HTTPEnable", false), flag("HTTPSEnable", false), flag("FTPEnable", false), flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false), flag("ProxyAutoDiscoveryEnable", false)},
         "none"},
        {"a manual HTTP proxy",
         {{"org.gnome.system.proxy.http", "host", "'192.0.2.8'"}, {"org.gnome.system.proxy", "mode", "'manual'"}},
         {flag("HTTPEnable", true),
          {"HTTPProxy", PropertyList::string("192.0.2.8")},
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false),
          flag("ProxyAutoDiscoveryEnable", false)},
         "manual"},
        {"a SOCKS host while the mode is none",
         {{"org.gnome.system.proxy.socks", "host", "'192.0.2.1'"}, {"org.gnome.system.proxy.socks", "port", "1080"}},
         {flag("HTTPEnable", false),
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          {"SOCKSProxy", PropertyList::string("192.0.2.1")},
          {"SOCKSPort", PropertyList::integer(1080)},
          flag("ProxyAutoConfigEnable", false),
          flag("ProxyAutoDiscoveryEnable", false)},
         "none"},
        {"automatic configuration",
         {{"org.gnome.system.proxy", "autoconfig-url", "'http://192.0.2.5/proxy.pac'"},
          {"org.gnome.system.proxy", "mode", "'auto'"}},
         {flag("HTTPEnable", false),
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", true),
          flag("ProxyAutoDiscoveryEnable", false),
          {"ProxyAutoConfigURLString", PropertyList::string("http://192.0.2.5/proxy.pac")}},
         "auto"},
        {"automatic discovery",
         {{"org.gnome.system.proxy", "mode", "'auto'"}},
         {flag("HTTPEnable", false), flag("HTTPSEnable", false), flag("FTPEnable", false), flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false), flag("ProxyAutoDiscoveryEnable", true)},
         "auto"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        for (const char* schema :
             {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.socks"}) {
            gsettings({"reset-recursively", schema});
        }
        for (const auto& [schema, key, value] : row.writes) {
            set(schema, key, value);
        }
        GnomeProxySettings desktop = settings();
        std::vector<NetworkProxyService> services = desktop.services();
        // An ASSERT, since the next lines read the first element.
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(services[0].identifier, "gnome:" + std::to_string(uid));
        EXPECT_TRUE(services[0].enabled && services[0].hasProxyProtocol);
        Dictionary expected = row.configuration;
        expected.push_back({"GNOMEProxyMode", PropertyList::string(row.mode)});
        EXPECT_EQ(desktop.proxyConfiguration(service()), expected);
    }
}

TEST_F(GnomeFixture, AppliesAndRestoresThroughDconf) {
    // A host that only survives the trip through dconf's key file if its quoting is right.
    set("org.gnome.system.proxy.socks", "host", "\"it's a \\\\ \\u0001 host\"");
    // Taken as gsettings prints it, which may be spelled differently from the literal above, so
    // that the check after the restore compares two outputs of the same tool.
    const std::string oddHost = get("org.gnome.system.proxy.socks", "host");
    set("org.gnome.system.proxy.socks", "port", "1080");
    SystemProxy systemProxy = proxy();
    systemProxy.applySystemProxy();
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10889\n");
    // The snapshot holds the user's settings, so only its owner may read or write it.
    EXPECT_EQ(directory.readMode("proxy-snapshot.plist"), 0600u);
    PropertyList snapshot = readPropertyList(directory.readFile("proxy-snapshot.plist"));
    // Entries are filed under the service identifier, "gnome:" and the uid, so a later restore can
    // tell whose settings they are.
    const PropertyList* saved = snapshot.find(service());
    ASSERT_NE(saved, nullptr) << "the snapshot names the user";
    // After the C++ and GVariant escapes are undone, the host holds one backslash and one byte of
    // value 1; the snapshot has to carry both unchanged.
    EXPECT_EQ(*saved->find("SOCKSProxy"), PropertyList::string("it's a \\ \x01 host"));

    systemProxy.restoreSystemProxy();
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), oddHost);
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080\n");
    // A completed restore deletes the snapshot, so the next start has nothing left to undo.
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));

    // Another proxy of the user's stays untouched.
    set("org.gnome.system.proxy.https", "host", "'192.0.2.9'");
    set("org.gnome.system.proxy", "mode", "'manual'");
    // With mode manual and an HTTPS host, another proxy is in force, so the apply must refuse
    // before it changes anything. The SOCKS host stays as it was and no snapshot appears, since
    // one left behind would cause a restore of settings that were never replaced.
    try {
        systemProxy.applySystemProxy();
        ADD_FAILURE() << "applied over the user's proxy";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), proxyConflictErrorDescription);
    }
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), oddHost);
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
}

// GNOME has one mode for every protocol: it comes back with the SOCKS keys, and a restore enables nothing the
// snapshot had disabled.
TEST_F(GnomeFixture, TheModeGoesWithTheSocksKeys) {
    using Writes = std::vector<std::array<std::string, 3>>;
    struct Case {
        const char* name;
        Writes before;
        Writes during; // while the session's proxy is set
        const char* restoredMode;
        // Left as {} it is three empty strings, and the check below is skipped.
        std::array<std::string, 3> kept; // a key that stays as it is
    };
    // In the third row the saved mode is manual with no host, and an HTTPS host turns up during
    // the session. Writing manual back would switch on that HTTPS proxy, which was not active when
    // the snapshot was taken, so the result is none. In the last row the current mode is no longer
    // the manual that the apply wrote, so the user's auto stands.
    const std::vector<Case> cases = {
        {"mode none with a kept HTTP host",
         {{"org.gnome.system.proxy.http", "host", "'192.0.2.8'"}},
         {},
         "'none'\n",
         {"org.gnome.system.proxy.http", "host", "'192.0.2.8'\n"}},
        {"mode manual without any host", {{"org.gnome.system.proxy", "mode", "'manual'"}}, {}, "'manual'\n", {}},
        {"a host the user set during the session",
         {{"org.gnome.system.proxy", "mode", "'manual'"}},
         {{"org.gnome.system.proxy.https", "host", "'192.0.2.9'"}},
         "'none'\n",
         {"org.gnome.system.proxy.https", "host", "'192.0.2.9'\n"}},
        {"the mode the user chose during the session",
         {},
         {{"org.gnome.system.proxy", "mode", "'auto'"}},
         "'auto'\n",
         {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                                   "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
            gsettings({"reset-recursively", schema});
        }
        for (const auto& [schema, key, value] : row.before) {
            set(schema, key, value);
        }
        SystemProxy systemProxy = proxy();
        // The second round begins from what the first restore left. With an HTTP host kept and
        // mode none, the apply must still succeed, because a host that is not in force is no
        // conflict.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("start " + std::to_string(round)); // a second start is not refused as a conflict
            systemProxy.applySystemProxy();
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
            EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");
            for (const auto& [schema, key, value] : row.during) {
                set(schema, key, value);
            }
            systemProxy.restoreSystemProxy();
            EXPECT_EQ(get("org.gnome.system.proxy", "mode"), row.restoredMode);
            // No row sets a SOCKS host beforehand, so the restore has to bring back the empty
            // default.
            EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''\n");
            if (!row.kept[0].empty()) {
                EXPECT_EQ(get(row.kept[0], row.kept[1]), row.kept[2]);
            }
            EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
            if (!row.during.empty()) {
                break; // the user's change stays and is another proxy now
            }
        }
    }
}

// Calls the deciding function directly with hand-made dictionaries, which reaches combinations
// that are awkward to produce through dconf, such as a snapshot without a mode.
TEST(RestoredGnomeProxyMode, NeverEnablesWhatTheSnapshotHadDisabled) {
    const auto mode = [](const char* value) {
        return PropertyList::Entry{"GNOMEProxyMode", PropertyList::string(value)};
    };
    const auto text = [](const char* key, const char* value) {
        return PropertyList::Entry{key, PropertyList::string(value)};
    };
    struct Case {
        const char* name;
        Dictionary configuration; // the SOCKS keys as saved, the rest as now
        Dictionary saved;
        const char* written;
    };
    // The current mode is replaced only while it is manual; auto stays auto, and a missing one
    // gives none. A saved manual or auto returns only if it switches on nothing that was off: a
    // SOCKSProxy host with SOCKSEnable saved as 0 turns manual into none, while HTTPEnable saved
    // as 1 lets manual through. A saved auto also needs a flag that was on, so without one it
    // becomes none.
    const std::vector<Case> cases = {
        {"the saved none", {mode("manual")}, {mode("none")}, "none"},
        {"the saved manual without hosts", {mode("manual")}, {mode("manual")}, "manual"},
        {"a host kept from before",
         {mode("manual"), text("HTTPProxy", "192.0.2.8")},
         {mode("none"), flag("HTTPEnable", false), text("HTTPProxy", "192.0.2.8")},
         "none"},
        {"a saved manual HTTP proxy comes back",
         {mode("manual"), text("HTTPProxy", "192.0.2.8")},
         {mode("manual"), flag("HTTPEnable", true)},
         "manual"},
        {"a saved SOCKS host with SOCKS off",
         {mode("manual"), text("SOCKSProxy", "192.0.2.1")},
         {mode("manual"), flag("SOCKSEnable", false)},
         "none"},
        {"a saved automatic mode that was off", {mode("manual")}, {mode("auto")}, "none"},
        {"a saved automatic configuration",
         {mode("manual"), text("ProxyAutoConfigURLString", "http://192.0.2.5/p")},
         {mode("auto"), flag("ProxyAutoConfigEnable", true)},
         "auto"},
        {"no saved mode: what the saved flags mean", {mode("manual")}, {flag("HTTPEnable", false)}, "none"},
        {"the user's own mode now", {mode("auto")}, {mode("none")}, "auto"},
        {"no readable mode now", {}, {mode("manual")}, "none"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restoredGnomeProxyMode(row.configuration, row.saved), row.written);
    }
}

// A user's snapshot entry is restored over that user's own bus, whoever sits at the console.
TEST_F(GnomeFixture, EachEntryIsRestoredForTheUserItNames) {
    struct Case {
        const char* name;
        std::optional<uid_t> console;
    };
    const std::vector<Case> cases = {
        {"another user at the console", 4242},
        {"nobody at the console", std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The apply runs with the fixture's user at the console, so the entry names that uid. Only
        // then does the console change. Under run there is a directory for that uid alone, so a
        // restore that followed the console to 4242 would find no bus.
        console.uid = uid;
        proxy().applySystemProxy();
        console.uid = row.console;
        std::ostringstream standardError;
        // A second object that shares nothing with the first but the snapshot file, as after a
        // restart of the process.
        SystemProxy startUp = proxy();
        restoreSavedSystemSettings(
            startUp, [] { return true; }, standardError);
        EXPECT_EQ(standardError.str(), "");
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
        EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''\n");
        EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
    }
}

TEST_F(GnomeFixture, AnEntryWaitsWhileItsUserHasNoBus) {
    set("org.gnome.system.proxy.socks", "host", "'192.0.2.1'");
    // The temporary SystemProxy is gone at the end of this statement, yet the proxy stays set;
    // going out of scope restores nothing.
    proxy().applySystemProxy();
    bus.reset();

    std::ostringstream standardError;
    SystemProxy startUp = proxy();
    restoreSavedSystemSettings(
        startUp, [] { return true; }, standardError);
    EXPECT_EQ(standardError.str(), "") << "a user who is away is no failure";
    ASSERT_TRUE(directory.exists("proxy-snapshot.plist"));
    // The entry must survive the failed attempt, because it is the one record of the host
    // 192.0.2.1.
    EXPECT_NE(readPropertyList(directory.readFile("proxy-snapshot.plist")).find(service()), nullptr);
    // Works without a bus, since dconf reads its database file directly and needs the bus only for
    // writing.
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");

    // With the bus back, the same object tries again and succeeds, so the earlier attempt left no
    // state in it that blocks a retry.
    startBus();
    startUp.restoreSystemProxy();
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'192.0.2.1'\n");
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
}

// Where nothing would read the setting, the apply fails instead of answering a success.
TEST_F(GnomeFixture, NoDesktopThatReadsTheSettingIsAnError) {
    struct Case {
        const char* name;
        bool console;
        bool bus;
        const char* backend; // of the desktop's GSettings; dconf when null
    };
    const std::vector<Case> cases = {
        {"no console user", false, true, nullptr},
        {"no session bus of the user", true, false, nullptr},
        {"a desktop that does not read dconf", true, true, "memory"},
    };
    // Kept so that the GSETTINGS_BACKEND added for one row does not leak into the next.
    const std::vector<std::string> fixed = environment.extraEnvironment;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        console.uid = row.console ? std::optional<uid_t>(uid) : std::nullopt;
        // The directory nowhere is never created. The real bus keeps running, but the code under
        // test looks for its socket where there is none.
        environment.userRuntimeRoot = directory.path(row.bus ? "run" : "nowhere");
        environment.extraEnvironment = fixed;
        // The memory backend keeps values inside the process that wrote them. A write would report
        // success and be lost when that process ends, so a successful command alone does not prove
        // that the desktop sees the value.
        if (row.backend != nullptr) {
            environment.extraEnvironment.push_back(std::string("GSETTINGS_BACKEND=") + row.backend);
        }
        SystemProxy systemProxy = proxy();
        try {
            systemProxy.applySystemProxy();
            ADD_FAILURE() << "applied";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.description(), systemProxyErrorDescription);
        }
        // Clears whatever the failed apply may have left, so the next row starts without a
        // snapshot; remove does not throw when the file is absent.
        std::filesystem::remove(directory.path("proxy-snapshot.plist"));
    }
}

// A helper killed with SIGKILL while its proxy is set leaves the snapshot; the next start-up restores from it.
TEST_F(GnomeFixture, TheSnapshotSurvivesAKillAndStartUpRestoresIt) {
    // The pipe tells the parent when the apply has finished, so that the kill lands while the
    // proxy is set and not in the middle of the change.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child must never return into the test framework: it would run the remaining tests a
    // second time and destroy the directory and bus it shares with the parent. It therefore
    // catches everything and waits until it is killed.
    if (holder == 0) {
        ::close(ready[0]);
        char answer = 'y';
        try {
            proxy().applySystemProxy();
        } catch (...) {
            answer = 'n';
        }
        (void)!::write(ready[1], &answer, 1);
        // In a loop, because pause returns once a signal handler has run.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent has closed its own write end by now, so if the child dies before answering, read
    // returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Checked after the child has been killed and reaped, so that leaving the test here does not
    // leave it behind.
    ASSERT_EQ(answer, 'y');
    ASSERT_TRUE(directory.exists("proxy-snapshot.plist"));
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");

    SystemProxy systemProxy = proxy();
    std::ostringstream standardError;
    restoreSavedSystemSettings(
        systemProxy, [] { return true; }, standardError);
    EXPECT_EQ(standardError.str(), "");
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''\n");
    // The user never set a port, so the 10889 of the session has to give way to the default 0.
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0\n");
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
}

} // namespace
} // namespace quenvar
