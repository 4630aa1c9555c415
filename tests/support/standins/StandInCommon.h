#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Shared parts of the stand-in cores: how they were started, their scenario, the inbounds they open.
namespace quenvar::standin {

// The directory and file name of the running executable (the copy a test placed, never a followed link).
std::filesystem::path selfExecutable();

// How this process was started: arguments, environment, working directory, open descriptors, blocked and
// ignored signals (the kernel's SigBlk and SigIgn masks). Taken first thing in main, before the stand-in opens
// anything itself.
nlohmann::json captureStart(int argc, char** argv);

// Writes `value` to `file` through a temporary file and a rename, so a reader never sees half a record.
void writeJSONFile(const std::filesystem::path& file, const nlohmann::json& value);

// The scenario beside the executable ("<name>.scenario.json"); an empty object when there is none. A scenario with
// the key "next" (an object) holds for this start only: the file is replaced by that object for the next one.
nlohmann::json readScenario();

// Adds `event` with the monotonic time now (nanoseconds of steady_clock, the clock every process here shares) to
// "<name>.times.json" beside the executable, which also holds the pid and "started" (taken first thing in
// captureStart). The stand-ins record "ready" once their inbounds and tunnels are up, and waitForTermination records
// "terminating" when the signal arrives.
void recordTime(std::string_view event);

// One output line on standard output (the journal pipe), written at once.
void printLine(std::string_view line);

// Ends the process at once: no destructors or sanitizer exit checks race the detached server threads.
[[noreturn]] void finish(int status);

// Blocks SIGTERM and SIGINT for every thread created afterwards (SIGTERM is ignored instead when `ignoreSigterm`),
// then waits for one of them or for `exitAfterSeconds`; returns the exit status to finish with. `exitLine`, when not
// empty, is printed as the last output of an exit by the time-out, as a core's own fatal error is.
void prepareSignals(bool ignoreSigterm);
int waitForTermination(std::optional<double> exitAfterSeconds, int timeoutStatus, std::string_view exitLine = {});
// The late opening ("openLateMs"): waits that long, but a SIGTERM or SIGINT in the wait ends the process with
// status 0, as it would once open.
void waitBeforeOpening(std::int64_t milliseconds);

// The life of a stand-in once its inbounds are open, as the scenario says: exitAfterOpening (after exitLine), else
// until SIGTERM or SIGINT, or until exitAfterSeconds with exitCode (default 1) after exitLine.
[[noreturn]] void runOpened(const nlohmann::json& scenario);

// Name look-ups read only a hosts file (the test world bind-mounts its own over /etc/hosts); never DNS.
std::optional<std::string> lookUpHost(const std::filesystem::path& hostsFile, std::string_view name, int family);

struct SocksAccount {
    std::string user;
    std::string password;
};

// A SOCKS5 inbound (CONNECT only): password authentication when accounts exist. A connection is made to the
// target, bound to `outboundInterface` when set (SO_BINDTODEVICE), and recorded as one line in `connectionLog`.
struct SocksInbound {
    std::string tag;
    std::string listen;
    std::uint16_t port = 0;
    std::vector<SocksAccount> accounts;
    std::string outboundInterface;
    std::filesystem::path hostsFile;
    std::filesystem::path connectionLog;
};

// A DNS inbound over UDP and TCP answering A queries from the hosts file (NXDOMAIN otherwise; other types get an
// empty answer). `silent` reads queries and never answers.
struct DnsInbound {
    std::string tag;
    std::string listen;
    std::uint16_t port = 0;
    bool udp = true;
    bool tcp = true;
    bool silent = false;
    std::filesystem::path hostsFile;
};

// Binds and listens now (so the port is open when this returns), then serves on detached threads. Returns the
// error text when the port cannot be opened.
std::optional<std::string> openSocksInbound(const SocksInbound& inbound);
std::optional<std::string> openDnsInbound(const DnsInbound& inbound);

// Creates a tunnel device (IFF_TUN, no packet information; a name with "%d" takes the lowest free number), gives
// it the IPv4 address/prefix and IPv6 address/prefix when set and brings it up. The device lives while the
// returned descriptor is open, which the caller keeps for the life of the process. Returns the device name, or
// throws std::runtime_error naming the failed step.
struct TunnelDevice {
    int fd = -1;
    std::string name;
};
TunnelDevice createTunnel(const std::string& nameTemplate, const std::optional<std::string>& ipv4Cidr,
                          const std::optional<std::string>& ipv6Cidr);

// What a core's automatic routing does: the destinations in `cidrs` routed into the tunnel. A whole family
// ("0.0.0.0/0", "::/0") becomes its two halves, so the physical default route stays for sockets bound to the physical
// link. The routes go with the device. Throws std::runtime_error naming the route that failed.
void routeIntoTunnel(const TunnelDevice& tunnel, const std::vector<std::string>& cidrs);

// Stands in for the core's outbounds on the tunnel's traffic: creates a peer tunnel device ("peer" + number) in the
// network namespace at `peerNamespace` (a namespace file such as /proc/PID/ns/net) and copies every IP packet
// between it and `tunnel`, both ways, on detached threads. The peer gets the other end of each of the tunnel's
// addresses (the last two bits flipped: the gateway of 169.254.77.2/30 is 169.254.77.1), so that the peer side routes
// replies back. With `inChild` the copying runs in a child process that holds the peer and dies with this one, so
// that this process holds no tunnel but its own. Returns the peer's name, or throws std::runtime_error naming the
// failed step.
std::string relayToPeer(const TunnelDevice& tunnel, const std::filesystem::path& peerNamespace,
                        const std::optional<std::string>& ipv4Cidr, const std::optional<std::string>& ipv6Cidr,
                        bool inChild = false);

// Connects to host:port (numeric) bound to `interface` when set; -1 with errno on failure.
int connectTo(const std::string& host, std::uint16_t port, const std::string& interface);

// The JSON members read by the stand-ins, tolerant of absent or mistyped members.
std::string stringAt(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> integerAt(const nlohmann::json& object, std::string_view key);

} // namespace quenvar::standin
