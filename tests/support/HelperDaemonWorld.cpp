#include "tests/support/HelperDaemonWorld.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "tests/support/BuiltRuntime.h"
#include "tests/support/ClientCaller.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/Eventually.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

// Reads errno, so it has to follow the failed call directly; a caller that got its error as a
// return value stores it in errno first, as spawn() does.
[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error("helper daemon world: " + step + ": " + std::strerror(errno));
}

// Spawns `argv` with `environment` only, standard output and error appended to `output`, and no other descriptor of
// this process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // File actions run in the order they were added: standard error is duplicated after standard
    // output is open, and closing from 3 upwards comes last and keeps the three standard
    // descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal mask and ignored signals survive an exec. Without this reset, a SIGTERM blocked in
    // the test would stay blocked in the daemon, and terminateHelper() would only time out.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Both arrays borrow the characters of the caller's strings, which outlive the call, and each
    // needs a closing null pointer.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (const std::string& variable : environment) {
        variables.push_back(const_cast<char*>(variable.c_str()));
    }
    variables.push_back(nullptr);
    pid_t pid = -1;
    const int result =
        ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error instead of setting errno, which is where fail() looks.
    if (result != 0) {
        errno = result;
        fail("spawn " + argv.front());
    }
    return pid;
}

// Waits for `pid` to end; its status, or -1 when it still runs after `timeout`.
int waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = -1;
    const bool ended = eventually(
        [&] {
            // The status stays in its raw form: exit code 1 arrives as 256, death by SIGKILL as 9.
            // ECHILD ends the polling at once, since a pid that is no child of this process will
            // never be reported.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            return done == pid || (done < 0 && errno == ECHILD);
        },
        timeout);
    return ended ? status : -1;
}

void writeFile(const std::filesystem::path& file, const std::string& text, mode_t mode) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test so that a failed flush shows in the stream's state. The mode is set
    // by chmod because the umask would cut down the one given at creation.
    out.close();
    if (!out || ::chmod(file.c_str(), mode) != 0) {
        fail("write " + file.string());
    }
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string processExecutable(const std::string& pid) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + pid + "/exe";
    // readlink adds no terminating zero, so the string is built from the returned length. Kernel
    // threads and processes that have just ended give an empty string, which leftovers() skips.
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

ino_t networkNamespaceOf(const std::string& pid) {
    // The inode number identifies a namespace: two processes share one when the numbers match. 0
    // stands for a process that is gone or cannot be read.
    struct stat status {};
    return ::stat(("/proc/" + pid + "/ns/net").c_str(), &status) == 0 ? status.st_ino : 0;
}

// Processes of the calling thread's network namespace other than this process, as pid strings.
std::vector<std::string> namespaceProcesses() {
    // A network namespace belongs to a thread, and "/proc/self" would show that of the main
    // thread, so the calling thread is asked for by name.
    const ino_t own = networkNamespaceOf("thread-self");
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Leaves out the entries of /proc that are no pids, and this process:
        // killClientProcesses() sends SIGKILL to everything returned here.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == self) {
            continue;
        }
        if (networkNamespaceOf(name) == own) {
            found.push_back(name);
        }
    }
    return found;
}

// Runs a program of the system with a fixed environment; its standard output, or nullopt when it failed.
std::optional<std::string> runTool(const std::filesystem::path& executable, std::vector<std::string> arguments,
                                   std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                                           "LC_ALL=C"},
                                   std::string input = {}) {
    FixedCommand command;
    command.executable = executable;
    command.arguments = std::move(arguments);
    command.environment = std::move(environment);
    command.standardInput = std::move(input);
    const FixedCommandResult result = runFixedCommand(command);
    // A tool that fails and one that prints nothing stay distinguishable: the first gives nullopt,
    // the second an empty string.
    if (!result.succeeded()) {
        return std::nullopt;
    }
    return result.output;
}

// systemctl as the install script uses it: every call noted; restart stops the helper it started before (and waits
// for it to go) and starts the installed one as a service would, detached, with an empty environment.
constexpr const char* systemctlStandIn = R"script(#!/bin/bash
echo "$*" >> /run/quenvar-test-systemctl.log
case "$1" in
daemon-reload | enable) exit 0 ;;
restart)
    if [[ -f /run/quenvar-test-helper.pid ]]; then
        pid="$(cat /run/quenvar-test-helper.pid)"
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    /usr/bin/env -i /usr/bin/setsid /usr/local/libexec/org.quenvar.vpn/QuenvarVPNHelper </dev/null \
        >>/run/quenvar-test-helper.log 2>&1 &
    echo "$!" >/run/quenvar-test-helper.pid
    exit 0 ;;
esac
exit 1
)script";
// These two paths are also spelled out in the script above and have to change together with it.
constexpr const char* installedHelperPidFile = "/run/quenvar-test-helper.pid";
constexpr const char* installedHelperLog = "/run/quenvar-test-helper.log";

} // namespace

namespace {

std::vector<std::string> withRuntimeHost(std::vector<std::string> names) {
    names.insert(names.begin(), ServiceEndpoints::standard().runtimeHost);
    return names;
}

std::vector<std::filesystem::path> withDaemonTrees(std::vector<std::filesystem::path> trees) {
    trees.insert(trees.begin(), {"/run", "/var/lib", "/usr/local", "/root"});
    return trees;
}

} // namespace

HelperDaemonWorld::HelperDaemonWorld(bool peerRelay, uid_t seatOwner, std::vector<std::filesystem::path> moreTmpfs,
                                     std::vector<std::string> moreServiceNames)
    : world_(withDaemonTrees(std::move(moreTmpfs)), withRuntimeHost(std::move(moreServiceNames)))
    , peerRelay_(peerRelay) {
    const SystemPaths standard = SystemPaths::standard();
    if (standard.helperToolsDirectory != toolsDirectory || standard.helperStateDirectory != stateDirectory ||
        standard.helperSocket != socketPath) {
        throw std::runtime_error("helper daemon world: its paths are not the installed daemon's");
    }
    files_.writeFile("resolv.conf", resolvConfText, 0644);
    inClient([&] {
        std::filesystem::create_directories(toolsDirectory);
        installStandIn(StandInCore::xray, toolsDirectory);
        installStandIn(StandInCore::singBox, toolsDirectory);
        // The permissions of the built files come along with the copy, so the mode is set
        // explicitly afterwards.
        for (const auto& [source, target] : {std::pair(standInClientProgram(), clientProgram),
                                             std::pair(standInClientPreloadLibrary(), clientPreload)}) {
            std::filesystem::create_directories(std::filesystem::path(target).parent_path());
            std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
            if (::chmod(target, 0755) != 0) {
                fail(std::string("install ") + target);
            }
        }
        // Computed from the installed copy, so it has to come after the loop that puts the client
        // program in place.
        writeFile(std::filesystem::path(toolsDirectory) / "client.cdhash", fileCDHash(clientProgram) + "\n", 0644);
        std::filesystem::create_directories("/run/systemd/seats");
        // The seat file is plain KEY=value text; a seatOwner of 1000 gives the line
        // ACTIVE_UID=1000. setSeatUser() rewrites the same file later.
        writeFile("/run/systemd/seats/seat0",
                  "ACTIVE=c1\nACTIVE_UID=" + std::to_string(seatOwner) + "\nCAN_GRAPHICAL=1\n", 0644);
        // The bind mount shows the world's file at this path and leaves the one beneath unchanged.
        // Writes through the path land in the copy under files_, and a rename onto it fails while
        // it is a mount point.
        if (::mount(files_.path("resolv.conf").c_str(), resolvConf, nullptr, MS_BIND, nullptr) != 0) {
            fail("bind-mount over /etc/resolv.conf");
        }
    });
    // The address is added before the server starts, because a socket can normally bind only to an
    // address its namespace already has.
    namespaces().addInternetAddress(std::string(tunnelOnlyAddress) + "/32");
    namespaces().runInInternet([&] {
        tunnelOnly_ = std::make_unique<ScriptedHTTPSServer>(world_.pki().server(), tunnelOnlyAddress, 443);
        // Drops only what arrives for this address over the internet link. A connection made
        // inside the internet namespace travels over loopback and passes, so the server answers
        // traffic that was relayed into that namespace but not packets the client sends there
        // directly.
        const std::string ruleset = "table ip world {\n chain input {\n  type filter hook input priority 0;\n"
                                    "  iifname \"" +
                                    std::string(NamespaceWorld::internetLink) + "\" ip daddr " + tunnelOnlyAddress +
                                    " drop\n }\n}\n";
        // `-f -` makes nft read the rules from standard input, where runTool() puts its last
        // argument.
        if (!runTool("/usr/sbin/nft", {"-f", "-"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, ruleset)) {
            throw std::runtime_error("helper daemon world: the tunnel-only address cannot be fenced off");
        }
    });
    tunnelOnly_->script(world_.endpoints()[0].target, {.status = 204});
    setScenario(StandInCore::xray, nlohmann::json::object());
    setScenario(StandInCore::singBox, nlohmann::json::object());
    startSessionBus();
}

HelperDaemonWorld::~HelperDaemonWorld() {
    // An exception that left a destructor would end the whole test program, so a failed cleanup is
    // swallowed.
    try {
        killClientProcesses();
    } catch (...) {
        // The namespaces go with the world; nothing more to clean.
    }
}

void HelperDaemonWorld::startSessionBus() {
    inClient([&] {
        std::filesystem::create_directories("/run/user/0");
        ::chmod("/run/user/0", 0700);
        // --nofork keeps the bus in the spawned process, so the pid stored here is the one that
        // stopSessionBus() has to signal and reap.
        sessionBus_ = spawn(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=/run/user/0/bus"},
            {"HOME=/root", "XDG_RUNTIME_DIR=/run/user/0", "PATH=/usr/bin:/bin", "LC_ALL=C"},
            files_.path("session-bus.log"));
        // The socket file is the sign that the bus is up. gsettings is later pointed at the same
        // path, so a change here also concerns proxySetting() and setProxySetting().
        if (!eventually([] { return std::filesystem::exists("/run/user/0/bus"); }, 10s)) {
            throw std::runtime_error("helper daemon world: the session bus did not start: " +
                                     readFile(files_.path("session-bus.log")));
        }
    });
}

void HelperDaemonWorld::stopSessionBus() {
    // A pid of 0 or -1 would make kill() signal a whole group or every process it may reach, so
    // only a real child passes. This also makes a second call harmless.
    if (sessionBus_ > 0) {
        ::kill(sessionBus_, SIGTERM);
        waitForExit(sessionBus_, 10s);
        sessionBus_ = -1;
    }
    inClient([&] {
        // dconf ends with the bus it was activated on.
        eventually([] { return !std::filesystem::exists("/run/user/0/bus"); }, 10s);
    });
}

LogindStandIn& HelperDaemonWorld::startSystemBus() {
    inClient([&] {
        std::filesystem::create_directories("/run/dbus");
        systemBus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::open, "/run/dbus/system_bus_socket",
                                                  std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"});
        logind_ = std::make_unique<LogindStandIn>(systemBus_->address());
    });
    return *logind_;
}

// Without a uid both ACTIVE lines are left out, which describes a seat that has no active session,
// and not one that belongs to uid 0.
void HelperDaemonWorld::setSeatUser(std::optional<uid_t> uid) {
    inClient([&] {
        writeFile("/run/systemd/seats/seat0",
                  uid ? "ACTIVE=c1\nACTIVE_UID=" + std::to_string(*uid) + "\nCAN_GRAPHICAL=1\n" : "CAN_GRAPHICAL=1\n",
                  0644);
    });
}

void HelperDaemonWorld::prepareInstallation(const std::filesystem::path& bundle) {
    // Written with its executable mode before the mount, because the mounted path shows this very
    // file and its permissions.
    writeFile(files_.path("systemctl"), systemctlStandIn, 0755);
    inClient([&] {
        if (::mount(files_.path("systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            fail("bind-mount the systemctl stand-in");
        }
        // The presence of this directory is the customary test for a system booted with systemd.
        std::filesystem::create_directories("/run/systemd/system");
        std::filesystem::copy(bundle, installedBundle, std::filesystem::copy_options::recursive);
    });
}

pid_t HelperDaemonWorld::installedHelperPid() const {
    // The pid file ends in a newline, at which stoi stops: "4711\n" gives 4711. A file that is
    // missing or still empty gives -1.
    const std::string text = readClientFile(installedHelperPidFile);
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
}

void HelperDaemonWorld::startHelper() {
    inClient([&] {
        // The environment is empty, so the daemon cannot pick up settings from the shell that runs
        // the tests.
        helper_ = spawn({QUENVAR_HELPER_EXECUTABLE}, {}, files_.path("helper.log"));
        // Connects instead of looking for the socket file, which appears at bind, before the
        // daemon listens. Each successful probe is closed at once, so the daemon sees one
        // connection without a request before the first real one.
        const bool listening = eventually(
            [&] {
                const int fd = connectToHelperSocket();
                if (fd >= 0) {
                    ::close(fd);
                    return true;
                }
                return false;
            },
            10s);
        if (!listening) {
            throw std::runtime_error("helper daemon world: the daemon did not listen: " + helperOutput());
        }
    });
}

int HelperDaemonWorld::terminateHelper(std::chrono::milliseconds timeout) {
    if (helper_ < 0) {
        return -1;
    }
    ::kill(helper_, SIGTERM);
    const int status = waitForExit(helper_, timeout);
    // After a timeout helper_ keeps the pid, so the caller can wait again or go on to
    // killHelper(); forgetting it would leave a running daemon that nothing reaps.
    if (status != -1) {
        helper_ = -1;
    }
    return status;
}

// SIGKILL gives the daemon no chance to undo its work, so cores, routes and DNS changes can remain
// for leftovers() to find. The pid is reaped before it is forgotten.
void HelperDaemonWorld::killHelper() {
    if (helper_ < 0) {
        return;
    }
    ::kill(helper_, SIGKILL);
    if (waitForExit(helper_, 10s) == -1) {
        throw std::runtime_error("helper daemon world: the daemon outlived SIGKILL");
    }
    helper_ = -1;
}

bool HelperDaemonWorld::helperRunning() const {
    if (helper_ <= 0) {
        return false;
    }
    // waitid, not waitpid: only it takes WNOWAIT, which leaves an ended daemon for terminateHelper to reap.
    siginfo_t info{};
    // With WNOHANG the call also returns 0 when the child has not ended, and then si_pid keeps the
    // zero it was initialised with; an ended child puts its pid there.
    return ::waitid(P_PID, static_cast<id_t>(helper_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string HelperDaemonWorld::helperOutput() const {
    // Joins the log of the daemon started by startHelper() with that of the installed one; a log
    // that does not exist adds nothing. Both are opened for appending, so output of earlier starts
    // is included.
    return readFile(files_.path("helper.log")) + readClientFile(installedHelperLog);
}

std::string HelperDaemonWorld::exchange(const std::string& bytes, bool shutWrite, std::chrono::milliseconds timeout) {
    DaemonConnection connection(*this);
    try {
        connection.send(bytes);
    } catch (const std::runtime_error&) {
        // The daemon may answer and close before it read everything.
    }
    // Closing only the sending side tells the daemon that no more input follows, while its answer
    // can still be read. Without it the daemon has to recognise the end of the request by itself.
    if (shutWrite) {
        connection.shutWrite();
    }
    return connection.readToEnd(timeout);
}

HelperResponse HelperDaemonWorld::request(const HelperRequest& request) {
    // A start waits for its cores and checks; the daemon answers each request within a minute.
    const std::string reply = exchange(request.encodedLine(), false, 60s);
    // The newline is handed to decode() as part of the line: in a reply of "abc\n" it is found at
    // 3 and four characters are passed on. Bytes after the first newline are ignored.
    const std::size_t end = reply.find('\n');
    if (end == std::string::npos) {
        throw std::runtime_error("helper daemon world: no reply line to " + request.command + ": \"" + reply +
                                 "\"; daemon output: " + helperOutput());
    }
    return HelperResponse::decode(std::string_view(reply).substr(0, end + 1));
}

void HelperDaemonWorld::installProtectedRuntime(mode_t mode) {
    inClient([&] {
        const std::filesystem::path tools(toolsDirectory);
        // `mode` applies to the executable alone and the signature is always 0644, so a test can
        // vary the one without disturbing the other.
        for (const auto& [source, target, targetMode] :
             {std::tuple(builtProtectedRuntime(), tools / NativeDesktopRuntimeLauncher::executableName, mode),
              std::tuple(builtProtectedRuntimeSignature(), tools / NativeDesktopRuntimeLauncher::signatureName,
                         mode_t{0644})}) {
            std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
            if (::chmod(target.c_str(), targetMode) != 0) {
                fail("install " + target.string());
            }
        }
    });
}

HelperResponse HelperDaemonWorld::start(const std::string& configuration) {
    // Base64 keeps line breaks of the configuration out of a request that has to fit on one line.
    return request({"start", encodeBase64(configuration)});
}

std::filesystem::path HelperDaemonWorld::coreExecutable(StandInCore core) const {
    return std::filesystem::path(toolsDirectory) / (core == StandInCore::xray ? "xray" : "sing-box");
}

void HelperDaemonWorld::setScenario(StandInCore core, nlohmann::json scenario, bool relayFromTheSecondStart) {
    // With the relay on, `{}` becomes {"peerNamespace": P}. With relayFromTheSecondStart it
    // becomes {"next": {"peerNamespace": P}}, so the entry is missing from the first level. A
    // scenario that names its own peerNamespace is written unchanged.
    if (peerRelay_ && !scenario.contains("peerNamespace")) {
        nlohmann::json relayed = scenario;
        relayed["peerNamespace"] = namespaces().internetNamespacePath().string();
        if (relayFromTheSecondStart) {
            scenario["next"] = std::move(relayed);
        } else {
            scenario = std::move(relayed);
        }
    }
    inClient([&] { writeStandInScenario(coreExecutable(core), scenario); });
}

std::optional<StandInStart> HelperDaemonWorld::coreStart(StandInCore core, std::chrono::milliseconds timeout) {
    // The work inside inClient() hands its result out through a captured local, the pattern the
    // other readers below share.
    std::optional<StandInStart> start;
    inClient([&] { start = readStandInStart(coreExecutable(core), timeout); });
    return start;
}

std::string HelperDaemonWorld::readClientFile(const std::filesystem::path& file) const {
    std::string text;
    inClient([&] { text = readFile(file); });
    return text;
}

bool HelperDaemonWorld::clientFileExists(const std::filesystem::path& file) const {
    bool exists = false;
    inClient([&] {
        std::error_code error;
        // The link itself is examined and not its target, so a dangling symbolic link counts as
        // existing. An error such as a missing parent directory counts as absent, without an
        // exception.
        exists = std::filesystem::exists(std::filesystem::symlink_status(file, error));
    });
    return exists;
}

std::string HelperDaemonWorld::proxySetting(const std::string& schema, const std::string& key) const {
    std::string value;
    inClient([&] {
        // gsettings finds the user's settings through HOME and the session bus, so both are given.
        // It prints values in GVariant form: a string keeps its quotes, as in 'none', and
        // comparisons have to include them.
        value = runTool("/usr/bin/gsettings", {"get", schema, key},
                        {"HOME=/root", "XDG_RUNTIME_DIR=/run/user/0",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "PATH=/usr/bin:/bin", "LC_ALL=C"})
                    .value_or("(gsettings failed)");
        // trimmedAsciiEnd() is used for its length only; cutting the string to that length drops
        // the newline gsettings prints.
        value.resize(trimmedAsciiEnd(value, "\n ").size());
    });
    return value;
}

void HelperDaemonWorld::setProxySetting(const std::string& schema, const std::string& key, const std::string& value) {
    inClient([&] {
        // Unlike the reader, which returns a marker text on failure, this throws, since a test
        // would otherwise go on with a setting it never made.
        if (!runTool("/usr/bin/gsettings", {"set", schema, key, value},
                     {"HOME=/root", "XDG_RUNTIME_DIR=/run/user/0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
                      "PATH=/usr/bin:/bin", "LC_ALL=C"})) {
            throw std::runtime_error("helper daemon world: gsettings set " + schema + " " + key + " failed");
        }
    });
}

HelperDaemonWorld::Leftovers HelperDaemonWorld::leftovers() const {
    Leftovers found;
    inClient([&] {
        // Through netlink: /sys shows the links of the namespace that mounted it, not this one's.
        if (struct if_nameindex* links = ::if_nameindex()) {
            for (struct if_nameindex* entry = links; entry->if_index != 0; ++entry) {
                if (entry->if_name != std::string_view("lo") && entry->if_name != NamespaceWorld::clientLink) {
                    found.links.push_back(entry->if_name);
                }
            }
            ::if_freenameindex(links);
        }
        // `table all` also lists routes outside the main table, where policy routing keeps its
        // own. Each family needs a call of its own.
        for (const char* family : {"-4", "-6"}) {
            std::istringstream lines(runTool("/usr/bin/ip", {family, "route", "show", "table", "all"}).value_or(""));
            for (std::string line; std::getline(lines, line);) {
                // The world's own: the veth's routes and the kernel's local and multicast entries.
                const bool world =
                    line.find("dev eth0") != std::string::npos || line.find("dev lo") != std::string::npos;
                if (!world && !line.empty()) {
                    found.routes.push_back(line);
                }
            }
        }
        found.resolvConf = readFile(resolvConf);
        // Listing a table that does not exist makes nft fail, so any successful listing means the
        // redirect is still in place.
        found.dnsRedirect =
            runTool("/usr/sbin/nft", {"list", "table", "ip", std::string(ResolvConfDNSStore::tableName)}).has_value();
        found.leaseRecord = std::filesystem::exists(std::filesystem::path(stateDirectory) / "session-dns.lease");
        found.proxySnapshot = std::filesystem::exists(std::filesystem::path(stateDirectory) / "proxy-snapshot.plist");
        // A daemon or bus that is not running gives "-1" or an empty string here, which equals no
        // pid, so the comparisons below need no special case.
        const std::string daemon = std::to_string(helper_);
        const std::string installedText = readFile(installedHelperPidFile);
        const std::string installed(trimmedAsciiEnd(installedText, "\n"));
        const std::string bus = std::to_string(sessionBus_);
        const std::string systemBus = systemBus_ ? std::to_string(systemBus_->pid()) : std::string();
        for (const std::string& pid : namespaceProcesses()) {
            const std::string executable = processExecutable(pid);
            // The buses and what the session bus activated (dconf) are the user's and the system's, not the daemon's.
            if (pid != daemon && pid != installed && pid != bus && pid != systemBus &&
                executable.find("dconf") == std::string::npos && !executable.empty()) {
                found.processes.push_back(pid + " " + executable);
            }
        }
    });
    // proxySetting() enters the client by itself, so these two reads stay outside the block above.
    found.proxyMode = proxySetting("org.gnome.system.proxy", "mode");
    found.proxySocksHost = proxySetting("org.gnome.system.proxy.socks", "host");
    return found;
}

void HelperDaemonWorld::killClientProcesses() {
    inClient([&] {
        for (const std::string& pid : namespaceProcesses()) {
            ::kill(std::stoi(pid), SIGKILL);
        }
    });
    // Only children of this process can be waited for. The cores and an installed helper are
    // killed above as well, but they were started by others and are not reaped here.
    for (pid_t child : {helper_, sessionBus_}) {
        if (child > 0) {
            waitForExit(child, 5s);
        }
    }
    // Reset even if a wait ran out, so that later calls do not signal a pid the system may have
    // given to another process.
    helper_ = -1;
    sessionBus_ = -1;
}

} // namespace quenvar::test
