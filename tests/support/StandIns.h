#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar::test {

// The stand-ins (tests/support/standins): placed by a test where the helper expects xray, sing-box and the protected
// runtime.
enum class StandInCore { xray, singBox, runtime };

// How a stand-in was started, as it recorded it first thing.
struct StandInStart {
    int pid = 0;
    std::vector<std::string> arguments;   // argv, argv[0] included
    std::vector<std::string> environment; // "NAME=value", in the order the core got them
    std::string workingDirectory;
    std::map<int, std::string> descriptors; // open descriptor → its /proc/self/fd link
    // As the kernel shows them (SigBlk and SigIgn of /proc/self/status), the C library's internal signals included.
    std::vector<int> blockedSignals;
    std::vector<int> ignoredSignals;
    std::string configuration; // the text of the -c file when it started
};

// Copies the stand-in into `directory` as "xray", "sing-box" or "QuenvarProtectedRuntime" (mode 0755) and returns its
// path; a copy, not a link, so that its scenario and records live beside that copy.
std::filesystem::path installStandIn(StandInCore core, const std::filesystem::path& directory);

// The stand-in's scenario, read at its start ("<name>.scenario.json" beside it). Keys: exitAtStart (status),
// exitAfterOpening (status), ignoreSigterm, neverOpen ([ports]), openLateMs, tunnelName, twoTunnels, silentDns,
// exitAfterSeconds with exitCode (default 1), noRoutes (no automatic routes into the tunnel), hostsFile (default
// /etc/hosts), peerNamespace (a network namespace file, e.g. NamespaceWorld::internetNamespacePath(): the tunnel's
// packets are carried to a peer tunnel there), noTunnel (the tun inbound makes no device), exitLine (printed as
// the last output right before an exit by exitAfterOpening or exitAfterSeconds), relayInChild (the peer relay runs
// in a child, so that the core holds no tunnel but its own). A SIGTERM while openLateMs holds
// the opening back ends the stand-in with status 0, as it would once open.
void writeStandInScenario(const std::filesystem::path& executable, const nlohmann::json& scenario);

// The scripted runtime's scenario keys are described in tests/support/standins/StandInRuntime.cpp.

// The request bodies the scripted runtime received, in order, with the process that received each.
struct RuntimeStandInRequest {
    int pid = 0;
    std::string body;
};
std::vector<RuntimeStandInRequest> readRuntimeStandInRequests(const std::filesystem::path& executable);

// The start record of the latest start, waiting up to `timeout` for it to appear; empty when none came.
std::optional<StandInStart> readStandInStart(const std::filesystem::path& executable,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The connections the stand-in Xray's SOCKS inbounds handled, one JSON object each: inbound, user,
// authenticated, target, port, interface (the bound link, empty for none), result, localAddress.
std::vector<nlohmann::json> readStandInConnections(const std::filesystem::path& executable);

// The time stamps of the stand-in's latest start, on steady_clock (CLOCK_MONOTONIC, shared by every process here):
// `started` first thing in main, `ready` once its inbounds and tunnels are up, `terminating` when SIGTERM or SIGINT
// arrived. Empty until the stand-in was ready.
struct StandInTimes {
    int pid = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ready;
    std::optional<std::chrono::steady_clock::time_point> terminating;
};
std::optional<StandInTimes> readStandInTimes(const std::filesystem::path& executable);

} // namespace quenvar::test
