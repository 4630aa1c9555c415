#include "helper/SurvivingCores.h"

#include "QuenvarCore/platform/linux/ChildSpawn.h"
#include "helper/StartupRetirement.h"
#include "tests/support/TempDirectory.h"

#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::TempDirectory;

TEST(SurvivingCores, TheToolsDirectorysCoresAreKnownByTheirExecutableLink) {
    const std::filesystem::path tools = "/usr/local/libexec/org.quenvar.vpn";
    struct Row {
        const char* link;
        std::optional<SurvivorKind> kind;
    };
    const Row rows[] = {
        {"/usr/local/libexec/org.quenvar.vpn/xray", SurvivorKind::xray},
        {"/usr/local/libexec/org.quenvar.vpn/sing-box", SurvivorKind::singBox},
        {"/usr/local/libexec/org.quenvar.vpn/xray (deleted)", SurvivorKind::xray},
        {"/usr/local/libexec/org.quenvar.vpn/sing-box (deleted)", SurvivorKind::singBox},
        {"/usr/local/libexec/org.quenvar.vpn/xray (deleted) (deleted)", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn/xray.old", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn/xray2 (deleted)", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn/QuenvarVPNHelper", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn/sub/xray", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn", std::nullopt},
        {"/home/user/org.quenvar.vpn/xray", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpnx/xray", std::nullopt},
        {"usr/local/libexec/org.quenvar.vpn/xray", std::nullopt},
        {"/usr/local/libexec/org.quenvar.vpn/xray ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(coreExecutableKind(row.link, tools), row.kind);
    }
    EXPECT_EQ(survivorRetirementTimes(SurvivorKind::singBox), (CoreRetirementTimes{2000, 1000}));
    EXPECT_EQ(survivorRetirementTimes(SurvivorKind::xray), (CoreRetirementTimes{3000, 1000}));
    EXPECT_EQ(survivorRetirementTimes(SurvivorKind::tunnelOwner), (CoreRetirementTimes{3000, 1000}));
}

// Tunnel devices as a test decides them, by process id.
class ScriptedOwnership final : public TunnelOwnership {
public:
    std::optional<std::set<std::string>> tunnelNames(pid_t pid) override {
        const auto found = devices.find(pid);
        return found == devices.end() ? std::set<std::string>{} : found->second;
    }
    std::map<pid_t, std::set<std::string>> devices;
};

// Copies of /bin/sleep run as the cores of an earlier run would (children of the test here, not of init, which
// changes nothing the search looks at), beside bystanders that must be left alone.
class SurvivorsTest : public ::testing::Test {
public:
    SurvivorsTest()
        : tools_(std::filesystem::canonical(directory_.makeDirectory("tools", 0755))) {}
    ~SurvivorsTest() override {
        for (auto& [pid, child] : children_) {
            ::kill(pid, SIGKILL);
            reap(child);
        }
    }

    std::filesystem::path install(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file("/bin/sleep", file, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

    pid_t run(const std::filesystem::path& executable, std::optional<ChildSpawnRequest::Account> account = {}) {
        ChildSpawnRequest request;
        request.executable = executable;
        request.arguments = {"30"};
        request.account = account;
        SpawnedChild child = spawnChild(request);
        const pid_t pid = child.pid;
        children_.emplace(pid, std::move(child));
        return pid;
    }

    // How a child ended; reaps it.
    static std::string reap(SpawnedChild& child) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0) {
            return "not reaped";
        }
        child.pidfd.reset();
        return info.si_code == CLD_KILLED ? "killed by " + std::to_string(info.si_status)
                                          : "exited " + std::to_string(info.si_status);
    }
    // Whether a child still runs (it has not become a zombie).
    bool running(pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    std::string ended(pid_t pid) {
        const std::string how = reap(children_.at(pid));
        children_.erase(pid);
        return how;
    }

    // The survivors found, as "pid kind", in the order they are retired.
    static std::vector<std::string> listed(const std::vector<Survivor>& survivors) {
        std::vector<std::string> names;
        for (const Survivor& survivor : survivors) {
            const char* kind = survivor.kind == SurvivorKind::xray      ? "xray"
                               : survivor.kind == SurvivorKind::singBox ? "sing-box"
                                                                        : "tunnel owner";
            names.push_back(std::to_string(survivor.pid) + " " + kind);
        }
        return names;
    }

    TempDirectory directory_;
    const std::filesystem::path tools_;
    ScriptedOwnership ownership_;
    std::optional<std::string> tunnelDevice_;
    SurvivingCores survivors_{directory_.path("tools"), [this] { return tunnelDevice_; }, ownership_};
    std::map<pid_t, SpawnedChild> children_;
};

TEST_F(SurvivorsTest, TheCoresOfTheToolsDirectoryAndTheTunnelsOwnerAreRetiredAndNothingElse) {
    const pid_t xray = run(install(tools_ / "xray"));
    // Replaced since it started, as an update does: its link ends in " (deleted)".
    const pid_t singBox = run(install(tools_ / "sing-box"));
    std::filesystem::remove(tools_ / "sing-box");
    install(tools_ / "sing-box");
    // A core renamed while it runs, holding the tunnel: found as the tunnel's owner only.
    const pid_t renamed = run(install(tools_ / "xray-renamed"));
    ownership_.devices[renamed] = {"utun7"};
    tunnelDevice_ = "utun7";
    // Bystanders: a core of the same name elsewhere, another program of the directory, the owner of another tunnel.
    const pid_t elsewhere = run(install(directory_.path("elsewhere/xray")));
    const pid_t helperTool = run(install(tools_ / "QuenvarVPNHelper"));
    const pid_t otherTunnel = run(install(directory_.path("other/vpn")));
    ownership_.devices[otherTunnel] = {"wg0"};
    // Another user running the directory's own xray, or holding the tunnel: not the helper's core.
    std::vector<pid_t> bystanders = {elsewhere, helperTool, otherTunnel};
    if (::geteuid() == 0) {
        std::filesystem::permissions(directory_.root(), std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_exec);
        std::filesystem::permissions(tools_ / "xray", std::filesystem::perms::all);
        const pid_t otherUser = run(tools_ / "xray", ChildSpawnRequest::Account{65534, 65534});
        ownership_.devices[otherUser] = {"utun7"};
        bystanders.push_back(otherUser);
    }

    EXPECT_EQ(listed(survivors_.find()),
              (std::vector<std::string>{std::to_string(singBox) + " sing-box", std::to_string(xray) + " xray",
                                        std::to_string(renamed) + " tunnel owner"}));

    EXPECT_TRUE(survivors_.retire());
    for (const pid_t retired : {singBox, xray, renamed}) {
        EXPECT_EQ(ended(retired), "killed by " + std::to_string(SIGTERM)) << "within its grace, by SIGTERM";
    }
    for (const pid_t bystander : bystanders) {
        EXPECT_TRUE(running(bystander)) << bystander;
    }
    EXPECT_THAT(survivors_.find(), ::testing::IsEmpty());

    // Without a tunnel device now, a process holding the old one's name is no owner.
    tunnelDevice_.reset();
    const pid_t formerOwner = run(install(directory_.path("former/vpn")));
    ownership_.devices[formerOwner] = {"utun7"};
    EXPECT_THAT(survivors_.find(), ::testing::IsEmpty());
}

TEST_F(SurvivorsTest, ASurvivorThatIgnoresSigtermIsKilledAfterItsGrace) {
    // sleep with SIGTERM ignored: a shell sets the disposition and execs the tools directory's sing-box.
    install(tools_ / "sing-box");
    ChildSpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", "trap '' TERM; exec \"$1\" 30", "sh", (tools_ / "sing-box").string()};
    SpawnedChild child = spawnChild(request);
    const pid_t pid = child.pid;
    children_.emplace(pid, std::move(child));
    ASSERT_TRUE([&] {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (!survivors_.find().empty()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }()) << "the shell did not exec the core";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(survivors_.retire());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 2000ms) << "sing-box's grace";
    EXPECT_LT(elapsed, 3000ms + 500ms) << "then the kill and its wait";
    EXPECT_EQ(ended(pid), "killed by " + std::to_string(SIGKILL));
}

// The start-up's restores wait behind the survivors: they run once, the first time none remains.
TEST(StartupRetirement, TheRestoresRunOnceNoSurvivorRemains) {
    struct Row {
        const char* name;
        std::vector<bool> gone;     // the answers of the survivors' retirements: start-up, then the stops
        std::vector<bool> restored; // after each
        bool markedAtStartUp;
    };
    const std::vector<Row> rows = {
        {"none at start-up", {true, true}, {true, true}, false},
        {"one remains until the second stop", {false, false, true, true}, {false, false, true, true}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t asked = 0;
        int restores = 0;
        StartupRetirement retirement([&] { return row.gone.at(asked++); }, [&] { ++restores; });
        XrayService service;
        std::ostringstream standardError;
        retirement.atStartUp(service, standardError);
        service.withState(
            [&](const XrayServiceState& state) { EXPECT_EQ(state.retirementUnconfirmed, row.markedAtStartUp); });
        EXPECT_EQ(standardError.str(), row.markedAtStartUp ? std::string(survivorsRemainLine) : "");
        EXPECT_EQ(restores, row.restored[0] ? 1 : 0);
        for (std::size_t stop = 1; stop < row.gone.size(); ++stop) {
            EXPECT_EQ(retirement.retire(), row.gone[stop]);
            EXPECT_EQ(restores, row.restored[stop] ? 1 : 0) << "after stop " << stop;
        }
    }
}

} // namespace
} // namespace quenvar
