#include "tests/e2e/protectedruntime/RuntimeWorld.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ChildSpawn.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "helper/ReleasedRuntime.h"
#include "tests/support/BuiltRuntime.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

using Command = NativeDesktopRuntimeCommand;
using Steady = std::chrono::steady_clock;

// Reads errno, so it has to follow the failed system call directly, with no other call in between
// that could change it.
[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error("runtime world: " + step + ": " + std::strerror(errno));
}

// A directory that already exists is accepted. The chmod is needed in both cases: mkdir's mode is
// cut by the umask (0755 under 077 gives 0700), and an existing directory keeps its old mode.
void makeDirectory(const char* path) {
    if (::mkdir(path, 0755) != 0 && errno != EEXIST) {
        fail(std::string("mkdir ") + path);
    }
    if (::chmod(path, 0755) != 0) {
        fail(std::string("chmod ") + path);
    }
}

// A failed copy throws from copy_file itself. The mode is then set outright, so the permissions of
// the build tree do not matter.
void copyInstalled(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    if (::chmod(target.c_str(), mode) != 0) {
        fail("chmod " + target.string());
    }
}

} // namespace

RuntimeWorld::RuntimeWorld()
    : world_({"/usr/local", "/var/lib"}, {ServiceEndpoints::standard().runtimeHost}) {
    const std::string host = ServiceEndpoints::standard().runtimeHost;
    serviceAddress_ = world_.addHost(host);
    // A socket stays in the network namespace it was opened in, so the server is constructed
    // inside the internet side and remains reachable there after this call returns.
    world_.namespaces().runInInternet(
        [&] { server_ = std::make_unique<ScriptedHTTPSServer>(world_.pki().server(), serviceAddress_, 443); });
    // The bootstrap core's outbound dials the service's own address, which the stand-in reaches straight out.
    service_ = std::make_unique<FakeRuntimeService>(*server_, serviceAddress_);
    world_.addHost(std::string(NativeDesktopDNSProbe::host));
    const NamespaceWorld& namespaces = world_.namespaces();
    const std::string internetNamespace = namespaces.internetNamespacePath().string();
    // The sysfs mount shows the links of the network namespace it is made from, so it has to
    // happen in here, not before entering the client.
    namespaces.runInClient([&] {
        // The client's own links in /sys/class/net: the tunnel name is chosen among them, the type read there.
        if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            fail("mount sysfs");
        }
        makeDirectory("/usr/local/libexec");
        makeDirectory(runtimeToolsDirectory);
        copyInstalled(builtProtectedRuntime(), runtime(), 0755);
        // The signature lies beside the executable, under the same name with .sig added. It is
        // data and needs no execute bit.
        copyInstalled(builtProtectedRuntimeSignature(), runtime().string() + ".sig", 0644);
        installStandIn(StandInCore::xray, runtimeToolsDirectory);

        // The peer is created directly in the internet namespace, so it needs no later move, but
        // it can be configured only after this block.
        runIp({"link", "add", "eth1", "type", "veth", "peer", "name", "internet1", "netns", internetNamespace});
        runIp({"addr", "add", "192.0.2.2/24", "dev", "eth1"});
        // Without nodad the address stays tentative while duplicate detection runs, and early
        // connections could not use it as their source.
        runIp({"-6", "addr", "add", "fd00:192::2/64", "dev", "eth1", "nodad"});
        runIp({"link", "set", "eth1", "up"});
        // The kernel accepts a gateway only if it is reachable over a link that is up, so the
        // address and "up" come first. "replace" also works where a default route already exists;
        // "add" would fail.
        runIp({"route", "replace", "default", "via", "192.0.2.1", "dev", "eth1"});
        runIp({"-6", "route", "replace", "default", "via", "fd00:192::1", "dev", "eth1"});
        // More specific than eth0's own: an unpinned socket to the service leaves through eth1.
        for (const char* half : {"198.51.100.0/25", "198.51.100.128/25"}) {
            runIp({"route", "add", half, "via", "192.0.2.1", "dev", "eth1"});
        }
        // The two /33 halves split 2001:db8::/32 on the top bit of the third group: 0 to 7fff and
        // 8000 to ffff. Together they cover the whole /32, and each wins over it by longest
        // prefix.
        for (const char* half : {"2001:db8::/33", "2001:db8:8000::/33"}) {
            runIp({"-6", "route", "add", half, "via", "fd00:192::1", "dev", "eth1"});
        }
    });
    namespaces.runInInternet([&] {
        runIp({"addr", "add", "192.0.2.1/24", "dev", "internet1"});
        runIp({"-6", "addr", "add", "fd00:192::1/64", "dev", "internet1", "nodad"});
        runIp({"link", "set", "internet1", "up"});
    });
}

// Retained children are retired first, so a core found afterwards has outlived its runtime. It is
// reported and then killed, so that it cannot disturb the next test.
RuntimeWorld::~RuntimeWorld() {
    inClient([&] {
        EXPECT_TRUE(NativeDesktopRuntimeChild::Registry::retireRetained()) << "a runtime child was left behind";
        for (const pid_t core : runningCores()) {
            ADD_FAILURE() << "a core still runs: " << core;
            ::kill(core, SIGKILL);
        }
    });
}

NativeDesktopRuntimeLauncher::Configuration RuntimeWorld::launcherConfiguration() {
    return releasedRuntimeConfiguration();
}

NativeDesktopPhysicalIdentity RuntimeWorld::captured() const {
    std::uint32_t index = 0;
    // Interface indexes are counted per network namespace; looked up outside the client, the name
    // could give another index or none.
    inClient([&] { index = interfaceIndex(NamespaceWorld::clientLink); });
    return NativeDesktopPhysicalIdentity(std::string(NamespaceWorld::clientLink), index);
}

void RuntimeWorld::setXrayScenario(const nlohmann::json& scenario) const {
    inClient([&] { writeStandInScenario(xray(), scenario); });
}

// A missing directory gives an empty list, the same as an empty one. The names are sorted because
// directory order is unspecified and tests compare whole lists.
std::vector<std::string> RuntimeWorld::runtimeFiles() const {
    std::vector<std::string> names;
    inClient([&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory, error)) {
            names.push_back(entry.path().filename().string());
        }
    });
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<pid_t> RuntimeWorld::runningCores() const {
    std::vector<pid_t> cores;
    inClient([&] {
        // Other tests run stand-ins at the same path in mount namespaces of their own.
        const std::filesystem::path ownMounts = std::filesystem::read_symlink("/proc/thread-self/ns/mnt");
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            // A process may end between the listing and these reads. The error codes turn that
            // into a skipped entry instead of an exception.
            std::error_code error;
            const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The state follows the name in parentheses, as in "1234 (xray) Z 1". A zombie has
            // already ended and is merely waiting to be reaped.
            const bool zombie = text.find(") Z ") != std::string::npos;
            std::error_code mountsError;
            const bool here = std::filesystem::read_symlink(entry.path() / "ns" / "mnt", mountsError) == ownMounts;
            if (!error && !mountsError && here && exe == xray() && !zombie) {
                cores.push_back(std::stoi(name));
            }
        }
    });
    return cores;
}

// The capture goes out before any request of the test. If it throws, the destructor below does not
// run and cleanup is left to the child's own destructor.
VerifiedRuntime::VerifiedRuntime(const NativeDesktopPhysicalIdentity& captured)
    : child_(NativeDesktopRuntimeLauncher::launchVerified(RuntimeWorld::launcherConfiguration())) {
    child_->exchange(Command::capture, captured.encoded(), NativeDesktopRuntimeLauncher::captureDeadlineMilliseconds);
}

VerifiedRuntime::~VerifiedRuntime() {
    EXPECT_TRUE(child_->retire(250, 750)) << "the runtime's end was not confirmed";
}

std::string VerifiedRuntime::send(Command command, std::string_view payload, int deadlineMilliseconds) {
    return child_->exchange(command, payload, deadlineMilliseconds);
}

std::string VerifiedRuntime::outcome(Command command, std::string_view payload, int deadlineMilliseconds) {
    return outcomeOf([&] { send(command, payload, deadlineMilliseconds); });
}

// Starts the runtime without the verified launcher, so a test can send bytes the launcher's child
// would not. O_CLOEXEC keeps the test's pipe ends out of the runtime; holding the write end of its
// own input, it would not see end of input.
RawRuntime::RawRuntime(const std::filesystem::path& executable) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    ChildSpawnRequest request;
    request.executable = executable;
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    request.standardDescriptors = {input[0], output[1], -1};
    SpawnedChild child = spawnChild(request);
    ::close(input[0]);
    ::close(output[1]);
    // Only the test's ends are kept. With the child's write end still open here, a read after the
    // runtime's exit would block instead of reporting end of file.
    input_ = input[1];
    output_ = output[0];
    pid_ = child.pid;
    pidfd_ = child.pidfd.release();
}

// SIGKILL comes before the wait, so the wait cannot hang on a live runtime. Both are skipped once
// exitedWithin has reaped the child.
RawRuntime::~RawRuntime() {
    if (!reaped_) {
        sendPidfdSignal(pidfd_, SIGKILL);
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    }
    for (const int fd : {input_, output_, pidfd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void RawRuntime::write(std::string_view bytes) {
    if (::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("write to the runtime");
    }
}

// One deadline covers the length prefix and the body together. A timeout, an end of file and a
// read error all give nullopt.
std::optional<std::string> RawRuntime::readFrame(std::chrono::milliseconds wait) {
    const auto deadline = Steady::now() + wait;
    std::string bytes;
    const auto readSome = [&](std::size_t count) {
        while (bytes.size() < count) {
            pollfd entry{output_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
            // The check on the remaining time also keeps a negative value from poll, which would
            // take it as no limit.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            // Reads no further than asked. Replies to two requests may be queued together, and
            // bytes taken from the second would be lost to the next call.
            const ssize_t got = ::read(output_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (got <= 0) {
                return false;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    if (!readSome(4)) {
        return std::nullopt;
    }
    const std::size_t length = NativeDesktopRuntimeIPC::frameLength(bytes, NativeDesktopRuntimeIPC::maxFrameLength);
    // Cleared so that the count starts again at the body: a 7-byte body takes a read of 4, then a
    // read of 7.
    bytes.clear();
    if (!readSome(length)) {
        return std::nullopt;
    }
    return bytes;
}

void RawRuntime::closeInput() {
    ::close(input_);
    // Marks the descriptor as closed, so the destructor does not close a number that may since
    // belong to another file.
    input_ = -1;
}

void RawRuntime::signal(int number) {
    sendPidfdSignal(pidfd_, number);
}

// The time runs from this call, so call it right after the act that should end the runtime. A
// pidfd becomes readable when its process exits; on a timeout nothing is reaped and the destructor
// still kills.
std::optional<std::chrono::milliseconds> RawRuntime::exitedWithin(std::chrono::milliseconds wait) {
    const auto started = Steady::now();
    pollfd entry{pidfd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) {
        return std::nullopt;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    reaped_ = true;
    return took;
}

// The session receives a function that launches the runtime, not a running one, so the launch
// happens when the session calls it.
ProtectedAttempt::ProtectedAttempt(Intent intent, const NativeDesktopPhysicalIdentity& captured)
    : session_(NativeDesktopProtectedSession::create("6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70", captured, intent, [] {
        return NativeDesktopRuntimeLauncher::launchVerified(releasedRuntimeConfiguration());
    })) {}

ProtectedAttempt::~ProtectedAttempt() {
    EXPECT_TRUE(session_->close()) << "the attempt's end was not confirmed";
}

std::string ProtectedAttempt::outcome(Command command, std::string_view payload) {
    return outcomeOf([&] { perform(command, payload); });
}

// The envelope travels as Base64 because dump throws on strings that are not valid UTF-8, and a
// test may have flipped any of its bytes.
std::string startPayload(std::string_view envelope) {
    return nlohmann::json{{"envelope", encodeBase64(envelope)},
                          {"installationID", installationID},
                          {"subscriptionToken", subscriptionToken}}
        .dump();
}

} // namespace quenvar::test

namespace quenvar::test {

std::string challengePayload() {
    return nlohmann::json{
        {"op", "importChallenge"}, {"subscriptionToken", subscriptionToken}, {"installationID", installationID}}
        .dump();
}

// The nonce is the importAction value of the challenge reply, handed back unchanged.
std::string commitPayload(std::string_view nonce) {
    return nlohmann::json{
        {"op", "importCommit"},
        {"subscriptionToken", subscriptionToken},
        {"installationID", installationID},
        {"actionNonce", nonce},
        {"deviceInfo",
         {{"platform", "macOS"}, {"osVersion", "12.0.0"}, {"deviceModel", "Mac"}, {"appVersion", "0.0.0-dev"}}}}
        .dump();
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void expectProbeEndpointShape(const std::string& reply) {
    ASSERT_LE(reply.size(), 128u);
    const nlohmann::json endpoint = nlohmann::json::parse(reply);
    ASSERT_TRUE(endpoint.is_object());
    EXPECT_EQ(endpoint.size(), 2u);
    ASSERT_TRUE(endpoint.at("port").is_number_integer());
    EXPECT_GE(endpoint["port"].get<int>(), 1025);
    EXPECT_LE(endpoint["port"].get<int>(), 65535);
    const std::string password = endpoint.at("password").get<std::string>();
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(password.size(), 43u);
    const auto bytes = decodeCanonicalBase64URLUnpadded(password);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
}

} // namespace quenvar::test
