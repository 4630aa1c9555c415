#pragma once

#include "QuenvarCore/base/Clock.h"
#include "helper/TunnelHealth.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenvar {

// TunnelHealth::check as the commands call it: interface, capture port, health port, password, time-out in seconds,
// continuation test. Tests replace it.
using TunnelHealthCheck = std::function<TunnelHealth::Outcome(
    const std::optional<std::string>& interfaceName, std::uint16_t capturePort, std::uint16_t healthPort,
    const std::optional<std::string>& password, double timeoutSeconds, const std::function<bool()>& shouldContinue)>;

// An attempt gets at most this long.
inline constexpr std::chrono::milliseconds proofAttemptLimit{6000};
// No attempt is started with this little time left.
inline constexpr std::chrono::milliseconds proofMinimumLeft{250};
// An attempt that fails faster than this would fail the same way again at once: the loop ends instead.
inline constexpr std::chrono::milliseconds proofTooFastAttempt{50};

struct ProofLoopResult {
    // Both paths passed, in one attempt or added up over several.
    bool succeeded = false;
    // Ended by the budget, a too fast attempt or `alive` (not by a check that could not reap its curl children).
    bool stopped = false;
    // Some attempt found the transport path up while the system's name resolution failed.
    bool systemDNSFailed = false;
    // Each attempt's details, then, after a stop, why it stopped.
    std::vector<std::string> lines;
};

// The HTTPS proof of a session, for the start command and "health": the check is tried again through the session's
// capture port and `probe` while `alive` holds, until it passes, a check cannot reap its children, or `budget` is up.
// An empty `check` is TunnelHealth::check over the system's curl.
ProofLoopResult runProofLoop(const TunnelHealthCheck& check, const Clock& clock, std::chrono::milliseconds budget,
                             const std::optional<std::string>& interfaceName, const TunnelHealth::CoreProxy& probe,
                             const std::function<bool()>& alive);

} // namespace quenvar
