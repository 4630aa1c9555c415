/*
 * Repeats the tunnel health check against one overall deadline and adds up which paths have
 * passed, so success may come from several attempts. The clock is read around each attempt, both
 * to cap its time-out and to notice one that failed at once.
 */
#include "helper/ProofLoop.h"

#include "helper/LocalInbounds.h"

#include <algorithm>
#include <set>

namespace quenvar {

ProofLoopResult runProofLoop(const TunnelHealthCheck& check, const Clock& clock, std::chrono::milliseconds budget,
                             const std::optional<std::string>& interfaceName, const TunnelHealth::CoreProxy& probe,
                             const std::function<bool()>& alive) {
    ProofLoopResult result;
    const Clock::MonotonicTime deadline = clock.monotonicNow() + budget;
    std::set<TunnelHealth::Path> passed;
    while (alive()) {
        const Clock::MonotonicTime attemptStarted = clock.monotonicNow();
        const auto left = deadline - attemptStarted;
        // With exactly 250 ms left the loop ends; with 251 ms another attempt still starts.
        if (left <= proofMinimumLeft) {
            break;
        }
        // With 10 s left the attempt gets 6.0 seconds, with 2.5 s left it gets 2.5, so it is never
        // granted more than the remaining budget.
        const double timeout =
            std::chrono::duration<double>(std::min<Clock::MonotonicTime::duration>(left, proofAttemptLimit)).count();
        TunnelHealth::Outcome outcome =
            check ? check(interfaceName, localSocksPort, probe.port, probe.password, timeout, alive)
                  : TunnelHealth::check(interfaceName, localSocksPort, probe.port, probe.password, timeout, alive);
        result.lines.push_back(std::move(outcome.details));
        // Returns with both succeeded and stopped false, which is how a caller recognises this
        // case.
        if (!outcome.joined) {
            return result;
        }
        result.systemDNSFailed = result.systemDNSFailed || outcome.systemDNSFailed;
        passed.insert(outcome.passedPaths.begin(), outcome.passedPaths.end());
        // If the first attempt passes only capture and the second only transport, the second one
        // ends the loop with success.
        if (outcome.ok ||
            (passed.count(TunnelHealth::Path::capture) != 0 && passed.count(TunnelHealth::Path::transport) != 0)) {
            result.succeeded = true;
            return result;
        }
        if (clock.monotonicNow() - attemptStarted < proofTooFastAttempt) {
            break;
        }
    }
    result.stopped = true;
    // `alive` is asked again to choose the text, so an end through a too fast attempt also gets
    // the deadline line.
    result.lines.emplace_back(alive() ? "[Quenvar] HTTPS startup deadline exceeded."
                                      : "[Quenvar] Connection cancelled or core exited.");
    return result;
}

} // namespace quenvar
