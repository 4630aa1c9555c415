#include "QuenvarCore/platform/linux/GnomeProxySettings.h"

#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "helper/StartupRestore.h"
#include "helper/SystemProxy.h"
#include "tests/support/PropertyListWriter.h"
#include "tests/support/TempDirectory.h"

#include <csignal>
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
            EXPECT_EQ(parseGVariantString(quoteGVariantString(*row.value)), row.value);
        }
    }
    EXPECT_EQ(parseGVariantInteger("10889\n"), 10889);
    EXPECT_EQ(parseGVariantInteger("-1"), -1);
    EXPECT_EQ(parseGVariantInteger("uint32 5"), std::nullopt);
    EXPECT_EQ(parseGVariantString(quoteGVariantString("tab\tand\x01")), "tab\tand\x01");
}

// The user's settings in the keyfile backend under a directory of the test. As root, gsettings runs as nobody, the
// way the helper runs it as the console user; otherwise as the test's own user.
struct GnomeFixture : ::testing::Test {
    test::TempDirectory directory;
    uid_t uid = ::geteuid() == 0 ? test::TempDirectory::nobodyUid : ::geteuid();
    GnomeProxyEnvironment environment;
    std::optional<uid_t> consoleUser;

    void SetUp() override {
        directory.makeDirectory("config", 0700);
        directory.makeDirectory("run/" + std::to_string(uid), 0700);
        directory.writeFile("run/" + std::to_string(uid) + "/bus", "", 0600);
        if (::geteuid() == 0) {
            directory.chmod("", 0755);
            directory.chmod("run", 0755);
            for (const char* path : {"config", "run/65534", "run/65534/bus"}) {
                directory.chown(path, test::TempDirectory::nobodyUid, test::TempDirectory::nobodyGid);
            }
        }
        environment.userRuntimeRoot = directory.path("run");
        environment.extraEnvironment = {"GSETTINGS_BACKEND=keyfile",
                                        "XDG_CONFIG_HOME=" + directory.path("config").string()};
        consoleUser = uid;
    }

    GnomeProxySettings settings() {
        return GnomeProxySettings([this] { return consoleUser; }, environment);
    }
    std::string service() const { return GnomeProxySettings::serviceIdentifier(uid); }

    // gsettings as the user, outside the code under test.
    std::string gsettings(std::vector<std::string> arguments) {
        FixedCommand command;
        command.executable = "/usr/bin/gsettings";
        command.arguments = std::move(arguments);
        command.environment = environment.extraEnvironment;
        command.environment.push_back("HOME=/nonexistent");
        if (uid != ::geteuid()) {
            command.account = FixedCommand::Account{uid, test::TempDirectory::nobodyGid};
        }
        FixedCommandResult result = runFixedCommand(command);
        EXPECT_TRUE(result.succeeded()) << command.arguments.at(0);
        return result.output;
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        gsettings({"set", schema, key, value});
    }
    std::string get(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }

    SystemProxy proxy() {
        return SystemProxy([this] { return std::make_unique<GnomeProxySettings>(settings()); },
                           directory.path("proxy-snapshot.plist"));
    }
};

PropertyList::Entry flag(const char* key, bool on) {
    return {key, PropertyList::integer(on ? 1 : 0)};
}

TEST_F(GnomeFixture, MapsTheDesktopSettingsToProxyKeys) {
    struct Case {
        const char* name;
        std::vector<std::array<std::string, 3>> writes;
        Dictionary configuration;
    };
    const std::vector<Case> cases = {
        {"no proxy",
         {},
         {flag("HTTPEnable", false), flag("HTTPSEnable", false), flag("FTPEnable", false), flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false), flag("ProxyAutoDiscoveryEnable", false)}},
        {"a manual HTTP proxy",
         {{"org.gnome.system.proxy.http", "host", "'192.0.2.8'"}, {"org.gnome.system.proxy", "mode", "'manual'"}},
         {flag("HTTPEnable", true),
          {"HTTPProxy", PropertyList::string("192.0.2.8")},
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false),
          flag("ProxyAutoDiscoveryEnable", false)}},
        {"a SOCKS host while the mode is none",
         {{"org.gnome.system.proxy.socks", "host", "'192.0.2.1'"}, {"org.gnome.system.proxy.socks", "port", "1080"}},
         {flag("HTTPEnable", false),
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          {"SOCKSProxy", PropertyList::string("192.0.2.1")},
          {"SOCKSPort", PropertyList::integer(1080)},
          flag("ProxyAutoConfigEnable", false),
          flag("ProxyAutoDiscoveryEnable", false)}},
        {"automatic configuration",
         {{"org.gnome.system.proxy", "autoconfig-url", "'http://192.0.2.5/proxy.pac'"},
          {"org.gnome.system.proxy", "mode", "'auto'"}},
         {flag("HTTPEnable", false),
          flag("HTTPSEnable", false),
          flag("FTPEnable", false),
          flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", true),
          flag("ProxyAutoDiscoveryEnable", false),
          {"ProxyAutoConfigURLString", PropertyList::string("http://192.0.2.5/proxy.pac")}}},
        {"automatic discovery",
         {{"org.gnome.system.proxy", "mode", "'auto'"}},
         {flag("HTTPEnable", false), flag("HTTPSEnable", false), flag("FTPEnable", false), flag("SOCKSEnable", false),
          flag("ProxyAutoConfigEnable", false), flag("ProxyAutoDiscoveryEnable", true)}},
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
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(services[0].identifier, "gnome:" + std::to_string(uid));
        EXPECT_TRUE(services[0].enabled && services[0].hasProxyProtocol);
        EXPECT_EQ(desktop.proxyConfiguration(service()), row.configuration);
    }
}

TEST_F(GnomeFixture, AppliesAndRestoresThroughGsettings) {
    set("org.gnome.system.proxy.socks", "host", "'192.0.2.1'");
    set("org.gnome.system.proxy.socks", "port", "1080");
    SystemProxy systemProxy = proxy();
    systemProxy.applySystemProxy();
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10889\n");
    EXPECT_EQ(directory.readMode("proxy-snapshot.plist"), 0600u);
    PropertyList snapshot = readPropertyList(directory.readFile("proxy-snapshot.plist"));
    const PropertyList* saved = snapshot.find(service());
    ASSERT_NE(saved, nullptr) << "the snapshot names the user";
    EXPECT_EQ(*saved->find("SOCKSProxy"), PropertyList::string("192.0.2.1"));

    systemProxy.restoreSystemProxy();
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'192.0.2.1'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080\n");
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));

    // Another proxy of the user's stays untouched.
    set("org.gnome.system.proxy.https", "host", "'192.0.2.9'");
    set("org.gnome.system.proxy", "mode", "'manual'");
    try {
        systemProxy.applySystemProxy();
        ADD_FAILURE() << "applied over the user's proxy";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), proxyConflictErrorDescription);
    }
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'192.0.2.1'\n");
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
}

// Where nothing would read the setting, the apply fails instead of answering a success.
TEST_F(GnomeFixture, NoDesktopThatReadsTheSettingIsAnError) {
    struct Case {
        const char* name;
        bool console;
        bool bus;
        const char* backend;
    };
    const std::vector<Case> cases = {
        {"no console user", false, true, "keyfile"},
        {"no session bus of the user", true, false, "keyfile"},
        {"a backend that keeps nothing", true, true, "memory"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        consoleUser = row.console ? std::optional<uid_t>(uid) : std::nullopt;
        environment.userRuntimeRoot = directory.path(row.bus ? "run" : "nowhere");
        environment.extraEnvironment[0] = std::string("GSETTINGS_BACKEND=") + row.backend;
        SystemProxy systemProxy = proxy();
        try {
            systemProxy.applySystemProxy();
            ADD_FAILURE() << "applied";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.description(), systemProxyErrorDescription);
        }
        std::filesystem::remove(directory.path("proxy-snapshot.plist"));
    }
}

// A helper killed with SIGKILL while its proxy is set leaves the snapshot; the next start-up restores from it.
TEST_F(GnomeFixture, TheSnapshotSurvivesAKillAndStartUpRestoresIt) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        char answer = 'y';
        try {
            proxy().applySystemProxy();
        } catch (...) {
            answer = 'n';
        }
        (void)!::write(ready[1], &answer, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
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
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0\n");
    EXPECT_FALSE(directory.exists("proxy-snapshot.plist"));
}

} // namespace
} // namespace quenvar
