// The health check with the real /usr/bin/curl against 204 servers of the test's own, inside a child process that
// has private mount and network namespaces: only loopback exists there, a CA bundle with the test CA and an
// /etc/hosts naming the endpoints are bind-mounted over the system's (curl runs with an empty environment and
// "--disable", so it reads only those files), and nftables sends each endpoint's port 443 to its server.

#include "helper/TunnelHealth.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/Socks5StandIn.h"
#include "tests/support/TestPKI.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Path = TunnelHealth::Path;
using test::ScriptedResponse;

// Adjacent literals join without a separator: 36 + 36 = 72 characters. Index 36 is therefore the
// first character of the second half, the one the colon test replaces.
const std::string sessionPassword = "0F8B3C1E-7A2D-4E5F-9B6C-1D2E3F4A5B6C"
                                    "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
// The loopback address each endpoint's name points at in the world's /etc/hosts.
constexpr std::array<const char*, 2> endpointAddresses = {"127.0.0.2", "127.0.0.3"};

// Reads errno, so it has to be called straight after the call that failed, before another library
// call can overwrite it.
[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error(step + ": " + std::strerror(errno));
}

const ScriptedResponse answers204{.status = 204};
// Holds the answer back far beyond any check's deadline.
const ScriptedResponse stalls{.status = 204, .delayBeforeHeaders = 60s};

// Runs `scenario` in a forked child with its own mount and network namespaces (`/` made recursively private first,
// only loopback, up) and returns what it wrote; a scenario that throws fails the test with its reason.
std::string inPrivateWorld(const std::function<std::string()>& scenario) {
    int fds[2];
    // Close-on-exec keeps the write end out of the programs the world starts. A curl or nft that
    // inherited it could hold the pipe open, and the parent's read loop would wait for an end of
    // file that does not come.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    // The child does the rest of its work here and ends in _exit, so it neither returns into the
    // test runner nor runs the exit handlers and stream flushes copied from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        std::string reply;
        int status = 0;
        try {
            // Done after the fork, so the test process keeps its own namespaces. Threads and
            // programs started later by the scenario inherit the new ones.
            if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
                fail("unshare");
            }
            // The copied mount tree may still share propagation with the machine's. Without this
            // step, the bind mounts made by bindOver could appear over the real /etc files.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail("make / recursively private");
            }
            const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &request) != 0) {
                fail("read the flags of lo");
            }
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) {
                fail("set lo up");
            }
            ::close(control);
            reply = scenario();
        } catch (const std::exception& error) {
            reply = std::string("world failed: ") + error.what();
            status = 1;
        }
        std::size_t written = 0;
        while (written < reply.size()) {
            const ssize_t count = ::write(fds[1], reply.data() + written, reply.size() - written);
            if (count <= 0) {
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    // The reply is drained before waitpid. The other way round, a reply larger than the pipe's
    // buffer would leave the child blocked in write and the parent blocked in wait. The end of
    // file arrives because the parent has already closed its own write end.
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(reply.empty() ? "the world's child failed" : reply);
    }
    return reply;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        throw std::runtime_error("write " + path.string());
    }
}

// The target must already exist. The mount belongs to the child's mount namespace and goes away
// with it, so there is no unmount.
void bindOver(const std::filesystem::path& source, const char* target) {
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        fail(std::string("bind-mount over ") + target);
    }
}

// Every child of every thread of this process, zombies included.
std::size_t childProcessCount() {
    // The kernel lists a child under the thread that created it, so the sum has to run over every
    // task of the process; reading the main thread's list would miss children started by worker
    // threads.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "children");
        std::string pid;
        while (file >> pid) {
            ++count;
        }
    }
    return count;
}

enum class Resolver { none, silent };

// The defaults describe a world where both paths pass, and a test changes just the fields it is
// about. The forked child gets the struct as copied memory, so it needs no serialisation, unlike
// the result.
struct World {
    // What each endpoint answers out of the interface (through /etc/hosts and port 443) and through the SOCKS
    // stand-ins (whose maps send the names to servers of their own).
    std::array<ScriptedResponse, 2> direct{answers204, answers204};
    std::array<ScriptedResponse, 2> proxied{answers204, answers204};
    bool namesInHosts = true;
    Resolver resolver = Resolver::none;
    bool captureThroughSocks = false; // no interface: the capture path uses the local SOCKS port
    std::optional<std::string> password = sessionPassword;
    double timeout = 4.0;
    std::optional<std::chrono::milliseconds> wantedFor; // the continue-test turns false after this long
};

struct Observed {
    TunnelHealth::Outcome outcome;
    std::vector<std::string> lines;
    std::chrono::milliseconds elapsed{0};
    std::size_t childrenLeft = 0;
    bool lingering = false;
    std::size_t healthConnections = 0;
    bool healthCredentialsRight = true;
    std::set<std::string> healthHosts;
    std::size_t directRequests = 0;
};

// Runs inside the private world. The order matters: files are bound before curl can read them, the
// servers start before the nftables rules that contain their ports, and both are ready before the
// check begins.
std::string runCheck(const World& world) {
    const std::vector<std::string> names = {std::string(TunnelHealth::endpoints[0].host),
                                            std::string(TunnelHealth::endpoints[1].host)};
    test::TestPKI pki(names);
    const std::filesystem::path& directory = pki.directory();
    writeFile(directory / "ca-certificates.crt", pki.ca().certificatePem);
    std::string hosts = "127.0.0.1 localhost\n";
    if (world.namesInHosts) {
        for (std::size_t index = 0; index < names.size(); ++index) {
            hosts += std::string(endpointAddresses[index]) + " " + names[index] + "\n";
        }
    }
    writeFile(directory / "hosts", hosts);
    writeFile(directory / "resolv.conf", "nameserver 127.0.0.1\n");
    bindOver(directory / "ca-certificates.crt", "/etc/ssl/certs/ca-certificates.crt");
    bindOver(directory / "hosts", "/etc/hosts");
    bindOver(directory / "resolv.conf", "/etc/resolv.conf");

    // A name server that never answers, or none at all (the query is refused at once).
    int silentResolver = -1;
    if (world.resolver == Resolver::silent) {
        // Being bound is enough: the kernel queues incoming queries and nobody reads them, so a
        // lookup runs into its time-out. The descriptor stays open until the check is over.
        silentResolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silentResolver < 0 ||
            ::bind(silentResolver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail("bind the silent resolver");
        }
    }

    std::vector<std::unique_ptr<test::ScriptedHTTPSServer>> direct;
    std::vector<std::unique_ptr<test::ScriptedHTTPSServer>> proxied;
    std::map<std::string, std::uint16_t> proxiedPorts;
    // Locally made connections pass the output hook and not prerouting, so the address rewriting
    // has to sit there.
    std::string ruleset = "table ip quenvar_health_world {\n chain output {\n  type nat hook output priority -100;\n";
    for (std::size_t index = 0; index < names.size(); ++index) {
        direct.push_back(std::make_unique<test::ScriptedHTTPSServer>(pki.server()));
        direct.back()->script("/generate_204", world.direct[index]);
        proxied.push_back(std::make_unique<test::ScriptedHTTPSServer>(pki.server()));
        proxied.back()->script("/generate_204", world.proxied[index]);
        proxiedPorts[names[index]] = proxied.back()->port();
        ruleset += "  ip daddr " + std::string(endpointAddresses[index]) +
                   " tcp dport 443 dnat to 127.0.0.1:" + std::to_string(direct.back()->port()) + "\n";
    }
    ruleset += " }\n}\n";
    writeFile(directory / "world.nft", ruleset);
    const NativeDesktopCommand::Result nft =
        NativeDesktopCommand::run("/usr/sbin/nft", {"-f", (directory / "world.nft").string()}, "", nullptr, 10.0);
    if (nft.status != 0) {
        throw std::runtime_error("nft: " + nft.errors);
    }

    test::Socks5StandIn healthSocks(test::Socks5StandIn::Credentials{"quenvar-health", sessionPassword}, proxiedPorts);
    test::Socks5StandIn captureSocks(std::nullopt, proxiedPorts);

    // wantedFor and the reported elapsed time count from the same instant, so a test can compare
    // them directly.
    const auto started = std::chrono::steady_clock::now();
    const auto wanted = [&] {
        return !world.wantedFor || std::chrono::steady_clock::now() - started < *world.wantedFor;
    };
    const TunnelHealth::Outcome outcome =
        TunnelHealth::check(world.captureThroughSocks ? std::nullopt : std::optional<std::string>("lo"),
                            captureSocks.port(), healthSocks.port(), world.password, world.timeout, wanted);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    nlohmann::json reply;
    reply["ok"] = outcome.ok;
    reply["details"] = outcome.details;
    reply["systemDNSFailed"] = outcome.systemDNSFailed;
    reply["joined"] = outcome.joined;
    reply["capturePassed"] = outcome.passedPaths.count(Path::capture) != 0;
    reply["transportPassed"] = outcome.passedPaths.count(Path::transport) != 0;
    reply["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Counted after the check has returned and nft has been run to completion, so a child found
    // here was left by the check.
    reply["childrenLeft"] = childProcessCount();
    reply["lingering"] = NativeDesktopCommand::hasLingering();
    bool credentialsRight = true;
    std::vector<std::string> healthHosts;
    const auto healthRequests = healthSocks.requests();
    for (const auto& request : healthRequests) {
        // Stays true when there were no requests, so a test has to look at healthConnections as
        // well. `credentials` is tested before it is dereferenced.
        credentialsRight = credentialsRight && request.authenticated && request.credentials &&
                           request.credentials->username == "quenvar-health" &&
                           request.credentials->password == sessionPassword;
        healthHosts.push_back(request.host);
    }
    reply["healthConnections"] = healthRequests.size();
    reply["healthCredentialsRight"] = credentialsRight;
    reply["healthHosts"] = healthHosts;
    reply["directRequests"] = direct[0]->requests().size() + direct[1]->requests().size();
    if (silentResolver >= 0) {
        ::close(silentResolver);
    }
    return reply.dump();
}

// Only text crosses from the child, so the outcome is rebuilt here from JSON. A world that fails
// throws in inPrivateWorld, and at() throws on an absent key, so neither can pass for default
// values.
Observed observe(const World& world) {
    const nlohmann::json reply = nlohmann::json::parse(inPrivateWorld([&world] { return runCheck(world); }));
    Observed observed;
    observed.outcome.ok = reply.at("ok").get<bool>();
    observed.outcome.details = reply.at("details").get<std::string>();
    observed.outcome.systemDNSFailed = reply.at("systemDNSFailed").get<bool>();
    observed.outcome.joined = reply.at("joined").get<bool>();
    if (reply.at("capturePassed").get<bool>()) {
        observed.outcome.passedPaths.insert(Path::capture);
    }
    if (reply.at("transportPassed").get<bool>()) {
        observed.outcome.passedPaths.insert(Path::transport);
    }
    std::size_t begin = 0;
    const std::string& details = observed.outcome.details;
    // "a\nb\n" gives "a" and "b": the second round sets begin to 4, the size, so the final newline
    // adds no empty line. An unterminated last line is kept through the npos branch.
    while (begin < details.size()) {
        const std::size_t end = details.find('\n', begin);
        observed.lines.push_back(details.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        begin = end == std::string::npos ? details.size() : end + 1;
    }
    observed.elapsed = std::chrono::milliseconds(reply.at("elapsedMs").get<long long>());
    observed.childrenLeft = reply.at("childrenLeft").get<std::size_t>();
    observed.lingering = reply.at("lingering").get<bool>();
    observed.healthConnections = reply.at("healthConnections").get<std::size_t>();
    observed.healthCredentialsRight = reply.at("healthCredentialsRight").get<bool>();
    for (const auto& host : reply.at("healthHosts")) {
        observed.healthHosts.insert(host.get<std::string>());
    }
    observed.directRequests = reply.at("directRequests").get<std::size_t>();
    return observed;
}

std::size_t linesContaining(const Observed& observed, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : observed.lines) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Every check ends with every curl child reaped and nothing left closing.
void expectNoChildLeft(const Observed& observed) {
    EXPECT_TRUE(observed.outcome.joined);
    EXPECT_EQ(observed.childrenLeft, 0u);
    EXPECT_FALSE(observed.lingering);
}

class HealthCheckWorld : public ::testing::Test {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private mount and network namespaces"); }
};

TEST_F(HealthCheckWorld, BothPathsPass) {
    struct Row {
        const char* name;
        bool captureThroughSocks;
    };
    for (const Row& row : {Row{"capture out of the interface", false}, Row{"capture through the SOCKS port", true}}) {
        SCOPED_TRACE(row.name);
        World world;
        world.captureThroughSocks = row.captureThroughSocks;
        const Observed observed = observe(world);
        EXPECT_TRUE(observed.outcome.ok) << observed.outcome.details;
        EXPECT_EQ(observed.outcome.passedPaths, (std::set<Path>{Path::capture, Path::transport}));
        EXPECT_FALSE(observed.outcome.systemDNSFailed);
        EXPECT_GE(linesContaining(observed, ": curl=0, HTTP/DNS/connect/TLS/total=204 "), 2u);
        EXPECT_EQ(linesContaining(observed, "deadline"), 0u);
        // The transport path went through the health SOCKS with the account and password, asking for the names.
        EXPECT_GE(observed.healthConnections, 1u);
        EXPECT_TRUE(observed.healthCredentialsRight);
        for (const std::string& host : observed.healthHosts) {
            EXPECT_TRUE(host == TunnelHealth::endpoints[0].host || host == TunnelHealth::endpoints[1].host) << host;
        }
        if (!row.captureThroughSocks) {
            EXPECT_GE(observed.directRequests, 1u);
        }
        expectNoChildLeft(observed);
    }
}

TEST_F(HealthCheckWorld, OneEndpointPassingEndsItsPathAndTerminatesTheOtherRun) {
    struct Row {
        const char* name;
        std::optional<std::string> password;
        std::array<ScriptedResponse, 2> direct;
        std::array<ScriptedResponse, 2> proxied;
    };
    const std::vector<Row> rows = {
        {"capture only, the first endpoint answers", std::nullopt, {answers204, stalls}, {stalls, stalls}},
        {"capture only, the second endpoint answers", std::nullopt, {stalls, answers204}, {stalls, stalls}},
        {"one endpoint on each path", sessionPassword, {answers204, stalls}, {stalls, answers204}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        world.password = row.password;
        world.direct = row.direct;
        world.proxied = row.proxied;
        world.timeout = 6.0;
        const Observed observed = observe(world);
        EXPECT_TRUE(observed.outcome.ok) << observed.outcome.details;
        EXPECT_EQ(observed.outcome.passedPaths.size(), row.password ? 2u : 1u);
        // Far sooner than the stalled endpoint's time-out: the stalled runs were ended, not awaited.
        EXPECT_LT(observed.elapsed, 3000ms);
        // A run ended because its sibling passed is not reported as having hit the deadline.
        EXPECT_EQ(linesContaining(observed, "deadline"), 0u);
        expectNoChildLeft(observed);
    }
}

TEST_F(HealthCheckWorld, WithoutAPasswordOnlyTheCaptureRunsStart) {
    World world;
    world.password = std::nullopt;
    const Observed observed = observe(world);
    EXPECT_TRUE(observed.outcome.ok) << observed.outcome.details;
    EXPECT_EQ(observed.outcome.passedPaths, std::set<Path>{Path::capture});
    EXPECT_EQ(observed.healthConnections, 0u);
    EXPECT_EQ(linesContaining(observed, "transport"), 0u);
    expectNoChildLeft(observed);
}

TEST_F(HealthCheckWorld, APasswordWithAColonStartsNoTransportCurl) {
    World world;
    // Replaces the character at index 36 and keeps the length at 72. In curl's name:password form
    // a colon is the separator.
    world.password = sessionPassword.substr(0, 36) + ":" + sessionPassword.substr(37);
    const Observed observed = observe(world);
    EXPECT_FALSE(observed.outcome.ok);
    EXPECT_EQ(observed.healthConnections, 0u);
    // One line per endpoint, written without a host name. Runs that really start report as
    // "transport/" plus the host, hence the zero below.
    EXPECT_EQ(linesContaining(observed, "transport: invalid probe credentials"), 2u);
    EXPECT_EQ(linesContaining(observed, "transport/"), 0u);
    // The capture runs went ahead and passed; they alone cannot make the check ok.
    EXPECT_EQ(observed.outcome.passedPaths, std::set<Path>{Path::capture});
    expectNoChildLeft(observed);
}

TEST_F(HealthCheckWorld, NameResolutionFailuresOfTheCapturePath) {
    struct Row {
        const char* name;
        bool namesInHosts;
        Resolver resolver;
        std::array<ScriptedResponse, 2> direct;
        const char* captureLine; // what each capture run reports
        bool systemDNSFailed;
    };
    // curl exits with 28 on a time-out and 6 when a host cannot be resolved; 000 means no HTTP
    // status arrived. Rows one and three both give 28. The second figure, the resolving time,
    // separates them: 0.000000 means that resolving did not finish. The third pattern stops at
    // "0.0" because a lookup in /etc/hosts takes a small, varying time.
    const std::vector<Row> rows = {
        {"a silent DNS: exit 28 while resolving",
         false,
         Resolver::silent,
         {answers204, answers204},
         ": curl=28, HTTP/DNS/connect/TLS/total=000 0.000000 ",
         true},
        {"no DNS server: exit 6",
         false,
         Resolver::none,
         {answers204, answers204},
         ": curl=6, HTTP/DNS/connect/TLS/total=000 0.000000 ",
         true},
        {"names resolved, servers silent: exit 28 is no resolver failure",
         true,
         Resolver::none,
         {stalls, stalls},
         ": curl=28, HTTP/DNS/connect/TLS/total=000 0.0",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        world.namesInHosts = row.namesInHosts;
        world.resolver = row.resolver;
        world.direct = row.direct;
        world.timeout = 2.0;
        const Observed observed = observe(world);
        EXPECT_FALSE(observed.outcome.ok);
        EXPECT_EQ(observed.outcome.systemDNSFailed, row.systemDNSFailed) << observed.outcome.details;
        EXPECT_EQ(observed.outcome.passedPaths, std::set<Path>{Path::transport});
        for (const auto& endpoint : TunnelHealth::endpoints) {
            EXPECT_EQ(linesContaining(observed, "capture/" + std::string(endpoint.host) + row.captureLine), 1u)
                << observed.outcome.details;
        }
        ASSERT_FALSE(observed.lines.empty());
        // Comparing the equality with the row's flag checks both directions: the sentence ends the
        // details when the system's DNS failed and does not otherwise.
        EXPECT_EQ(observed.lines.back() ==
                      "[Quenvar] transport-ready; system-dns-resolution-failed (not a VPN transport timeout)",
                  row.systemDNSFailed);
        expectNoChildLeft(observed);
    }
}

TEST_F(HealthCheckWorld, TheContinueTestTurningFalseStopsTheCheck) {
    World world;
    world.direct = {stalls, stalls};
    world.proxied = {stalls, stalls};
    world.timeout = 6.0;
    world.wantedFor = 500ms;
    const Observed observed = observe(world);
    EXPECT_FALSE(observed.outcome.ok);
    // The lower bound shows the check went on while it was wanted; the upper one, far under the 6
    // s time-out, shows that the continue-test ended it.
    EXPECT_GE(observed.elapsed, 500ms);
    EXPECT_LT(observed.elapsed, 2500ms);
    // Two paths times two endpoints make four runs, and being stopped early is reported in the
    // same words as a deadline.
    EXPECT_EQ(linesContaining(observed, ": check deadline exceeded"), 4u) << observed.outcome.details;
    EXPECT_TRUE(observed.outcome.passedPaths.empty());
    expectNoChildLeft(observed);
}

} // namespace
} // namespace quenvar
