#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "helper/SessionFacilities.h"
#include "helper/SessionMessages.h"
#include "helper/XrayService.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The ordinary VPN session of the helper: "start" brings it up, "stop" tears it down in its fixed order, and the
// exit of a current core stops it. Runs on the operations queue; held by shared_ptr so that core termination
// handlers hold it weakly.
class HelperSession : public std::enable_shared_from_this<HelperSession> {
public:
    // Port polls and tunnel polls.
    static constexpr std::chrono::milliseconds portPollInterval{25};
    static constexpr std::chrono::milliseconds portWait{5000};
    static constexpr std::chrono::milliseconds dnsPortWait{2000};
    static constexpr std::chrono::milliseconds tunnelPollInterval{50};
    static constexpr std::chrono::milliseconds tunnelWait{3000};

    static std::shared_ptr<HelperSession> create(XrayService& service, SessionFacilities facilities);

    HelperSession(const HelperSession&) = delete;
    HelperSession& operator=(const HelperSession&) = delete;

    XrayService& service() noexcept { return service_; }

    // The "start" command with the generation its connection read when it was accepted.
    HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation);
    // The ordered teardown; only one runs at a time.
    HelperResponse stop();

private:
    enum class CoreRole { xray, singBox };
    struct StartAttempt;

    // The phases of a start, in order; each throws its failure's message. Until the launch has started Xray nothing
    // of the new session runs; a failure from the readiness phase on tears the session down.
    // Checks the request and the configuration, stops the previous session and checks the machine.
    void checkPhase(StartAttempt& attempt, const std::optional<std::string>& configBase64);
    // Makes the physical interface, the password and runtime.json, and launches Xray.
    void launchPhase(StartAttempt& attempt);
    // Waits for Xray's ports, launches sing-box, waits for the tunnel and its routes, leases the system DNS.
    void readinessPhase(StartAttempt& attempt);
    // Proves HTTPS through the session (and sets the system proxy for its backend); the success reply.
    HelperResponse proofPhase(StartAttempt& attempt);

    // Xray runs and the start has not been cancelled.
    bool isAlive(const StartAttempt& attempt);
    // Connects to 127.0.0.1:port every portPollInterval while `keepGoing` holds, for at most `limit`.
    bool pollPort(std::uint16_t port, std::chrono::milliseconds limit, const std::function<bool()>& keepGoing);

    HelperSession(XrayService& service, SessionFacilities facilities);

    Clock::MonotonicTime now() const;
    void sleep(std::chrono::milliseconds duration) const;
    bool retire(const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times) const;
    CoreLaunchHooks launchHooks(CoreRole role, std::uint64_t generation, const std::string& password);
    // A core launch, on the helper's long-lived thread.
    void onSpawnThread(const std::function<void()>& launch) const;
    // On the operations queue after a core ended: stops the session while that core is still the current one.
    void handleCoreExit(const std::shared_ptr<CoreProcess>& core, CoreRole role, std::uint64_t generation);

    XrayService& service_;
    SessionFacilities facilities_;
};

} // namespace quenvar
