// The installation as root, in private namespaces: the application's installer with the direct runner, the real
// bootstrap and install-helper.sh of the build's signed bundle under /opt/QuenvarVPN, and a systemctl stand-in that
// records its calls and starts and stops the installed helper.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/SHA256.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/HelperInstaller.h"
#include "tests/support/ApplicationRun.h"
#include "tests/support/DirectInstallation.h"
#include "tests/support/Eventually.h"
#include "tests/support/HelperDaemonWorld.h"
#include "tests/support/RequireRoot.h"

#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::HelperDaemonWorld;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* installedBundle = HelperDaemonWorld::installedBundle;
constexpr const char* tools = "/usr/local/libexec/org.quenvar.vpn";
constexpr const char* unitFile = "/etc/systemd/system/org.quenvar.vpn.helper.service";
constexpr const char* systemctlLog = HelperDaemonWorld::systemctlLog;
// The seat's owner, a user of no account on the machine, and another one.
constexpr uid_t consoleUser = 1000;
constexpr uid_t otherUser = 1001;

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner block closes the stream, and so writes out its buffer, before the mode is set. chmod
// sets exactly the given mode; a mode given at creation would be cut by the umask.
void writeFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
}

// find returns npos, the largest value, when no newline is left, and min turns that into the
// text's size. "a\nb" gives "a" and "b"; a final newline adds no empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The bootstrap's working directories carry this prefix. The tests expect none to remain, after a
// success as well as after a refusal.
std::vector<std::string> stages() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (entry.path().filename().string().starts_with("quenvar-helper-bootstrap.")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The direct runner behind a double that changes the installed bundle after the application's own check and before
// the bootstrap copies it: what a user who owns neither could not do, but a bug or a race might.
class AlteringRunner final : public AdminRunner {
public:
    explicit AlteringRunner(std::function<void()> alter)
        : alter_(std::move(alter)) {}
    // The change comes first and in the caller's mount namespace, because the gate runs inside
    // inClient: the bootstrap then copies a bundle that differs from the one the application
    // checked.
    AdminRunResult run(std::string_view bootstrap, const std::filesystem::path& bundle) override {
        alter_();
        return DirectAdminRunner().run(bootstrap, bundle);
    }

private:
    std::function<void()> alter_;
};

class HelperInstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("installs the helper into private mount namespaces");
        std::vector<std::filesystem::path> trees = HelperDaemonWorld::installationTrees();
        // Places the Debian package test writes to: the desktop entry, the icon, and apt's cache
        // and logs. Without them the list would cover just the helper's own installation.
        trees.insert(trees.end(), {"/usr/share/applications", "/usr/share/icons", "/var/cache/apt", "/var/log"});
        world_ = std::make_unique<HelperDaemonWorld>(false, consoleUser, std::move(trees));
        world_->prepareInstallation(QUENVAR_APP_BUNDLE);
    }

    // The installer as the installed application runs it, with the direct runner unless another is given.
    HelperInstallerSetup setup(std::shared_ptr<AdminRunner> runner = std::make_shared<DirectAdminRunner>()) {
        return test::directInstallerSetup(installedBundle, std::move(runner));
    }

    // Runs the installation inside the namespaces; its error text, or none.
    std::optional<std::string> install(const HelperInstallerSetup& installer) {
        std::optional<std::string> failure;
        world_->inClient([&] {
            try {
                installHelperTool(installer);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        return failure;
    }

    pid_t helperPid() const { return world_->installedHelperPid(); }

    // Declared before world_ and so destroyed after it: the copied dpkg database that one test
    // bind-mounts inside the world has its source here.
    test::TempDirectory files_;
    std::unique_ptr<HelperDaemonWorld> world_;
};

TEST_F(HelperInstallationTest, InstallsTheBundlesHelperWhichAnswersAndASecondInstallReplacesIt) {
    ASSERT_EQ(install(setup()), std::nullopt) << world_->readClientFile("/run/quenvar-test-helper.log");
    EXPECT_EQ(world_->command("status").version, helperVersion);

    world_->inClient([&] {
        struct stat status {};
        // lstat does not follow links, so a link in place of either program would fail S_ISREG.
        // The mask 07777 takes in the setuid, setgid and sticky bits, so 0755 also means that none
        // of them is set.
        for (const char* name : {"QuenvarVPNHelper", "QuenvarProtectedRuntime"}) {
            ASSERT_EQ(::lstat((std::string(tools) + "/" + name).c_str(), &status), 0) << name;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
            EXPECT_EQ(status.st_uid, 0u) << name;
            EXPECT_EQ(status.st_mode & 07777, 0755u) << name;
        }
        for (const std::string& file : {std::string(tools) + "/QuenvarProtectedRuntime.sig",
                                        std::string(tools) + "/client.cdhash", std::string(unitFile)}) {
            ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_uid, 0u) << file;
            EXPECT_EQ(status.st_mode & 07777, 0644u) << file;
        }
        ASSERT_EQ(::lstat(tools, &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        // The file holds the first 40 hexadecimal digits of the program's SHA-256, that is 20 of
        // its 32 bytes, and a newline: 41 characters.
        EXPECT_EQ(readFile(std::string(tools) + "/client.cdhash"),
                  sha256Hex(readFile(std::string(installedBundle) + "/QuenvarVPN")).substr(0, 40) + "\n");
        EXPECT_EQ(readFile(unitFile),
                  readFile(std::string(QUENVAR_APP_BUNDLE) + "/resources/org.quenvar.vpn.helper.service"));
        EXPECT_THAT(readFile(unitFile), HasSubstr("KillMode=mixed"));
        EXPECT_EQ(readFile(std::string(tools) + "/QuenvarVPNHelper"),
                  readFile(std::string(installedBundle) + "/helper/QuenvarVPNHelper"));
    });
    // The order counts: systemd has to reload before it knows the new unit, and restart, unlike
    // start, also replaces a helper that is already running, which the second install below relies
    // on. ElementsAre allows no further call.
    EXPECT_THAT(lines(world_->readClientFile(systemctlLog)),
                ElementsAre("daemon-reload", "enable org.quenvar.vpn.helper.service",
                            "restart org.quenvar.vpn.helper.service"));
    EXPECT_THAT(stages(), ::testing::IsEmpty());

    const pid_t first = helperPid();
    ASSERT_EQ(install(setup()), std::nullopt) << world_->readClientFile("/run/quenvar-test-helper.log");
    EXPECT_NE(helperPid(), first);
    EXPECT_EQ(world_->command("status").version, helperVersion);
    // Signal 0 delivers nothing and just tests whether the process exists; a non-zero result means
    // it is gone.
    world_->inClient([&] { EXPECT_NE(::kill(first, 0), 0) << "the first helper was stopped"; });
}

TEST_F(HelperInstallationTest, ABundleChangedAfterTheApplicationsCheckGetsTheBootstrapsTextAndInstallsNothing) {
    const std::string bundle = installedBundle;
    struct Row {
        const char* name;
        std::function<void()> alter;
    };
    const Row rows[] = {
        {"one byte changed",
         [&] {
             // Opening with in and out does not truncate. One byte is overwritten in place, so the
             // name and the size stay as they were and just the content differs. The stream closes
             // at the end of the lambda, before the bootstrap reads the file.
             std::fstream file(bundle + "/resources/languages/ru.json",
                               std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             file.put(' ');
         }},
        {"an extra file",
         [&] {
             // The files of the bundle itself stay intact here, so checking just those would not
             // notice: the check has to refuse what does not belong as well.
             writeFile(bundle + "/helper/xray", "#!/bin/sh\n", 0755);
         }},
        {"a missing file",
         [&] {
             std::filesystem::remove(bundle + "/resources/languages/en.json");
         }},
        {"a link",
         [&] {
             std::filesystem::remove(bundle + "/Info.plist");
             std::filesystem::create_symlink("/etc/hostname", bundle + "/Info.plist");
         }},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading waits for a writer, so the bootstrap has to tell it by
             // its type; a plain read would hang the test.
             ASSERT_EQ(::mkfifo((bundle + "/resources/pipe").c_str(), 0600), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world_->inClient([&] {
            // The earlier row's damage is undone first, so that a row fails for its own change
            // alone.
            std::filesystem::remove_all(installedBundle);
            std::filesystem::copy(QUENVAR_APP_BUNDLE, installedBundle, std::filesystem::copy_options::recursive);
        });
        // A new store per row: the gate keeps a refusal in it, and the refusal of one row would
        // stop the next from running at all.
        const auto defaults = std::make_shared<InMemoryKeyValueStore>();
        const HelperInstallerSetup installer = setup(std::make_shared<AlteringRunner>(row.alter));
        HelperInstallationGate gate(defaults, "1.0.0-app14:1", [&] { installHelperTool(installer); });
        std::optional<std::string> failure;
        world_->inClient([&] {
            try {
                gate.install(false);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        ASSERT_TRUE(failure.has_value());
        EXPECT_THAT(*failure, HasSubstr(std::string(bootstrapCheckFailedText)));
        // The gate has stored the failure text under its key, which is what makes it refuse below.
        EXPECT_THAT(defaults->get<std::string>(HelperInstallationGate::key),
                    ::testing::Optional(HasSubstr(std::string(bootstrapCheckFailedText))));
        // The next automatic update is refused without running anything; the user's install would still run.
        std::optional<std::string> refusal;
        world_->inClient([&] {
            try {
                gate.install(false);
            } catch (const std::exception& error) {
                refusal = error.what();
            }
        });
        EXPECT_THAT(refusal, ::testing::Optional(HasSubstr(std::string(installationRefusedText))));
        EXPECT_FALSE(world_->clientFileExists(std::string(tools) + "/QuenvarVPNHelper"));
        EXPECT_FALSE(world_->clientFileExists(unitFile));
        // The log is not emptied between rows, so this also holds for the rows before.
        EXPECT_EQ(world_->readClientFile(systemctlLog), "");
        EXPECT_THAT(stages(), ::testing::IsEmpty());
    }
}

TEST_F(HelperInstallationTest, WithoutSystemdTheScriptsOwnSentenceIsShown) {
    // The presence of this directory is the usual sign that systemd is running. filesystem::remove
    // deletes a directory just when it is empty.
    world_->inClient([] { std::filesystem::remove("/run/systemd/system"); });
    const std::optional<std::string> failure = install(setup());
    // Compared in full, so the script's sentence must reach the user without a prefix or trailing
    // output.
    EXPECT_EQ(failure,
              "Системный компонент Quenvar VPN работает как служба systemd, а systemd в этой системе не запущен.");
    EXPECT_FALSE(world_->clientFileExists(std::string(tools) + "/QuenvarVPNHelper"));
    EXPECT_THAT(stages(), ::testing::IsEmpty());
}

TEST_F(HelperInstallationTest, OnlyTheInstalledRootOwnedApplicationOfTheConsoleUserIsAdmitted) {
    ASSERT_EQ(install(setup()), std::nullopt) << world_->readClientFile("/run/quenvar-test-helper.log");
    const std::string program = std::string(installedBundle) + "/QuenvarVPN";
    // The two copies fail on different points: the first has the right bytes but the wrong owner
    // and place, the second belongs to root but differs in content.
    world_->inClient([&] {
        // The same bytes in the user's own directory, and a root-owned copy with one byte appended.
        std::filesystem::create_directories("/run/quenvar-user/own");
        std::filesystem::copy_file(program, "/run/quenvar-user/own/QuenvarVPN");
        ASSERT_EQ(::chown("/run/quenvar-user/own", consoleUser, consoleUser), 0);
        ASSERT_EQ(::chown("/run/quenvar-user/own/QuenvarVPN", consoleUser, consoleUser), 0);
        std::filesystem::create_directories("/opt/appended");
        std::filesystem::copy_file(program, "/opt/appended/QuenvarVPN");
        // Bytes after the end of an ELF program do not keep it from starting, so the copy still
        // runs and asks the helper; its digest is what changed. The temporary stream closes at the
        // end of the statement.
        std::ofstream("/opt/appended/QuenvarVPN", std::ios::binary | std::ios::app) << '\0';
        ASSERT_EQ(::chmod("/opt/appended/QuenvarVPN", 0755), 0);
    });
    const std::string admittedLine = "startup.helper-status; available=true; running=false; version-matches=true";
    const std::string refusedLine = "startup.helper-status; available=false; running=false; version-matches=false";
    // The admitted run comes first as the reference: it shows that the helper answers, so the
    // refusals below are not due to one that is down.
    EXPECT_THAT(test::runDesktopApplication(*world_, program, consoleUser, "/run/quenvar-user/installed", {}, 0s),
                ::testing::Contains(admittedLine));
    struct Row {
        const char* name;
        std::string program;
        uid_t uid;
    };
    const Row rows[] = {
        {"a copy in the user's directory", "/run/quenvar-user/own/QuenvarVPN", consoleUser},
        {"a root-owned copy with one byte appended", "/opt/appended/QuenvarVPN", consoleUser},
        {"the installed one run by another user", program, otherUser},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> history = test::runDesktopApplication(
            *world_, row.program, row.uid, "/run/quenvar-user/refused" + std::to_string(index++), {}, 0s);
        // The same line appears when no helper is installed, as the package test shows, so the
        // error line after it is what proves a refusal.
        EXPECT_THAT(history, ::testing::Contains(refusedLine));
        EXPECT_THAT(history, ::testing::Contains("error; stage=request; Доступ запрещён."));
    }
}

TEST_F(HelperInstallationTest, TheDebianPackageInstallsWithAptAndItsApplicationCompletesTheInstallation) {
    // The package of this build, made here as a developer makes it.
    const std::filesystem::path packages = files_.makeDirectory("packages", 0755);
    // -B puts the package into the test's own directory. The shell's exit status is checked, and
    // the log is printed if it is not 0.
    const std::string cpack = std::string(QUENVAR_CPACK_PROGRAM) + " -G DEB --config " + QUENVAR_CPACK_CONFIG + " -B " +
                              packages.string() + " >" + files_.path("cpack.log").string() + " 2>&1";
    ASSERT_EQ(std::system(cpack.c_str()), 0) << readFile(files_.path("cpack.log"));
    std::filesystem::path package;
    for (const auto& entry : std::filesystem::directory_iterator(packages)) {
        if (entry.path().extension() == ".deb") {
            package = entry.path();
        }
    }
    ASSERT_FALSE(package.empty());
    // dpkg's database of this machine, on a copy, so that apt sees the installed dependencies and records the
    // package only here.
    ASSERT_EQ(std::system(("/bin/cp -a /var/lib/dpkg " + files_.path("dpkg").string()).c_str()), 0);
    world_->inClient([&] {
        // Removes the bundle that SetUp put there, so whatever is found under /opt/QuenvarVPN
        // afterwards came from the package.
        std::filesystem::remove_all(installedBundle);
        std::filesystem::create_directories("/var/lib/dpkg");
        std::filesystem::create_directories("/var/lib/apt/lists/partial");
        std::filesystem::create_directories("/var/log/apt");
        // Bound inside the world's mount namespace: apt writes to the copy, and the machine's own
        // database does not learn of the package.
        ASSERT_EQ(::mount(files_.path("dpkg").c_str(), "/var/lib/dpkg", nullptr, MS_BIND, nullptr), 0);
        // Triggers would rebuild caches of the machine's own themes: they are not the package's to run here.
        const std::string apt = "DEBIAN_FRONTEND=noninteractive /usr/bin/apt-get install -y --no-install-recommends "
                                "-o Dpkg::Options::=--no-triggers -o Dpkg::Use-Pty=0 " +
                                package.string() + " >" + files_.path("apt.log").string() + " 2>&1";
        // The package is named by a path with slashes, which apt-get takes as a local file and not
        // as a name in its lists. -y and the noninteractive front end keep it from waiting for
        // answers.
        ASSERT_EQ(std::system(apt.c_str()), 0) << readFile(files_.path("apt.log"));
        struct stat status {};
        ASSERT_EQ(::lstat((std::string(installedBundle) + "/QuenvarVPN").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        EXPECT_EQ(readFile(std::string(installedBundle) + "/QuenvarVPN"),
                  readFile(std::string(QUENVAR_APP_BUNDLE) + "/QuenvarVPN"));
        EXPECT_THAT(readFile("/usr/share/applications/org.quenvar.vpn.desktop"),
                    HasSubstr("Exec=/opt/QuenvarVPN/QuenvarVPN"));
        EXPECT_TRUE(std::filesystem::exists("/usr/share/icons/hicolor/scalable/apps/org.quenvar.vpn.svg"));
    });

    // Started from the package before any helper exists, then once the installation it asks for has run.
    const std::string program = std::string(installedBundle) + "/QuenvarVPN";
    EXPECT_THAT(test::runDesktopApplication(*world_, program, consoleUser, "/run/quenvar-user/before", {}, 0s),
                ::testing::Contains("startup.helper-status; available=false; running=false; version-matches=false"));
    // setup() uses the bundle at the installed path, which here is the one apt unpacked.
    ASSERT_EQ(install(setup()), std::nullopt) << world_->readClientFile("/run/quenvar-test-helper.log");
    EXPECT_THAT(test::runDesktopApplication(*world_, program, consoleUser, "/run/quenvar-user/after", {}, 0s),
                ::testing::Contains("startup.helper-status; available=true; running=false; version-matches=true"));
}

} // namespace
} // namespace quenvar
