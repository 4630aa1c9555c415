#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/platform/RouteInspector.h"
#include "helper/ProofLoop.h"
#include "helper/TunnelHealth.h"
#include "helper/TunnelInspector.h"
#include "helper/XrayService.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The application's helper client reads a reply up to its line feed or this many bytes, whichever comes first.
inline constexpr std::size_t maxHelperReplyBytes = 65'536;

// How much of the journal's end "logs" reads and how much the last-line look-up reads.
inline constexpr std::size_t journalTailBytes = std::size_t(1) << 20;
inline constexpr std::size_t lastLineTailBytes = 4096;

// The session's health over the proof loop: the HTTPS check is tried again while the core runs, for up to 4 s.
inline constexpr std::chrono::milliseconds healthLoopBudget{4000};

// The reply of "logs" for the journal text read: {ok true, text, running false}, where a text whose reply would not
// reach the client whole is cut to its newest part that does: from the first line beginning that fits, or, when
// not even the last line fits, from the first scalar boundary that does. The encoded reply, its line feed
// included, is then at most maxHelperReplyBytes. `text` must be valid UTF-8.
HelperResponse logsReply(std::string text);

// The last line of the core journal's end that is not empty once trimmed; none when the file cannot be read or its
// last 4096 bytes are not valid UTF-8.
std::optional<std::string> lastCoreLogLine(const SystemPaths& paths);

// The read-only and housekeeping commands: "status" and "health" answer from the service state and look at a
// running session, "logs" returns the core journal, "forget" stops everything and removes the working files. Each
// runs on the operations queue and answers with a reply; none throws. The service lock is held only to copy or
// clear fields (and, for "forget", while the files go); the journal reads, route look-ups and the HTTPS checks
// run on the copies.
class StatusCommands {
public:
    // The ordered teardown; its reply is what "stop" answers.
    using Stop = std::function<HelperResponse()>;

    // TunnelInspector's checks of a protected session; empty: never verified, never alive.
    using VerifyProtectedTunnel = std::function<bool(const std::shared_ptr<NativeDesktopProtectedSession>&,
                                                     std::string_view name, std::uint32_t index)>;
    using ProtectedSessionAlive = std::function<bool(const std::shared_ptr<NativeDesktopProtectedSession>&)>;

    struct Facilities {
        SystemPaths paths;
        RouteInspector& routes;
        CoreProcessProbe& processes;
        Stop stop;
        TunnelHealthCheck healthCheck; // empty: TunnelHealth::check over the system's curl
        const Clock& clock = Clock::system();
        VerifyProtectedTunnel verifyProtectedTunnel;
        ProtectedSessionAlive protectedSessionAlive;
    };

    StatusCommands(XrayService& service, Facilities facilities);

    // With a configured protected session: unverified until its confirm, then its tunnel checked again; a tunnel
    // that no longer checks out stops the VPN.
    HelperResponse status();
    // Sent by the application after wake: is the session still whole (DNS lease, tunnel routes, HTTPS)? A protected
    // session is checked through its own tunnel and health endpoint, while its runtime is alive.
    HelperResponse health();
    HelperResponse logs();
    // Sent when the application removes its subscription.
    HelperResponse forget();

    // lastCoreLogLine of the helper's journal.
    std::optional<std::string> lastCoreLogLine();

private:
    bool tunnelRoutesReady(std::optional<std::string>& interfaceName);
    bool isRunning(const std::shared_ptr<CoreProcess>& process);
    bool verified(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                  const NativeDesktopTunnelWitness& witness);
    HelperResponse protectedHealth(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                   const XrayServiceState::ProtectedTunnel& tunnel);

    XrayService& service_;
    Facilities facilities_;
};

} // namespace quenvar
