#pragma once

#include "QuenvarCore/base/Executor.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/format/StrictValue.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "helper/HelperSession.h"
#include "helper/SessionFacilities.h"
#include "helper/TunnelInspector.h"
#include "helper/XrayService.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

// What the protected commands reach beside the ordinary session's facilities. Every member must be set; the daemon
// wires the product's runtime, the tests the scripted one.
struct ProtectedFacilities {
    using CreateSession = std::function<std::shared_ptr<NativeDesktopProtectedSession>(
        std::string_view attempt, NativeDesktopPhysicalIdentity physical, NativeDesktopProtectedSession::Intent)>;

    // A session over the verified launch (it starts no runtime yet).
    CreateSession createSession;
    // The whole bootstrap conversation of "protected-bootstrap"; the runtime's reply.
    std::function<std::string(const NativeDesktopPhysicalIdentity&)> bootstrap;
    // Marks the runtime child held process-wide closing, which wakes an exchange blocked on it.
    std::function<void()> cancelRetained;
    // The DNS proof through the runtime's resolver on 127.0.0.1:10891 while the predicate holds.
    std::function<bool(const std::function<bool()>& stillWanted)> probeDNS;
    // The interface's index; 0 when there is none.
    std::function<unsigned(std::string_view name)> interfaceIndex;
    // The watchdog's ticks: scheduled here, run on `watchdogQueue` (the operations queue).
    TimerScheduler* watchdogScheduler = nullptr;
    Executor* watchdogQueue = nullptr;
    // Runs when the capture is prepared, right before its last check and its launch; tests stop there.
    std::function<void()> beforeCaptureLaunch;
};

// The host side of the protected session: "protected-bootstrap", the five session commands with their owner check,
// the fast end that runs at arrival, and the configure procedure with its watchdog. Every command runs on the
// operations queue except the arrival work, which only cancels. The service lock is taken for short reads and
// writes; runtime exchanges, route look-ups, launches, waits and HTTPS checks run outside it, so every step that
// depends on the session checks the generation and the recorded session again. Every refusal and failure of the
// five commands is the one reply "Не удалось подготовить защищённое соединение." with running false: the details
// are not reported. Held by shared_ptr, so that the capture's exit and the watchdog hold it weakly.
class ProtectedCommands : public std::enable_shared_from_this<ProtectedCommands> {
public:
    // Limits of the received payloads, decoded.
    static constexpr std::size_t payloadLimit = 16'384;
    static constexpr std::size_t configurePayloadLimit = 6'291'456;
    static constexpr std::size_t physicalTextLimit = 344;
    static constexpr std::size_t configurationLimit = 4'194'304;
    // The capture's tunnel is awaited this long, in these steps.
    static constexpr std::chrono::milliseconds captureTunnelWait{3000};
    static constexpr std::chrono::milliseconds captureTunnelPoll{10};
    static constexpr std::chrono::milliseconds httpsProofBudget{12000};
    static constexpr std::chrono::seconds watchdogInterval{2};

    // `session` is the ordinary session, whose stop is the one teardown; `inspector` must outlive this object.
    static std::shared_ptr<ProtectedCommands> create(XrayService& service, std::shared_ptr<HelperSession> session,
                                                     SessionFacilities facilities,
                                                     ProtectedFacilities protectedFacilities,
                                                     TunnelInspector& inspector);

    ProtectedCommands(const ProtectedCommands&) = delete;
    ProtectedCommands& operator=(const ProtectedCommands&) = delete;

    // "protected-begin", "protected-operation", "protected-configure", "protected-confirm" and "protected-end" from
    // the peer `uid` and `pid`, with the generation its connection read when it was accepted.
    HelperResponse handleProtected(std::string_view command, const std::optional<std::string>& configBase64, uid_t uid,
                                   pid_t pid, std::uint64_t generation);

    // "protected-bootstrap": the runtime's bootstrap for a physical identity while no session of any kind runs.
    HelperResponse bootstrap(const std::optional<std::string>& configBase64);

    // The fast end, at arrival of "protected-end", before it waits for the queue: cancels the session when it is
    // the peer's own with this attempt, so that a command blocked in a runtime exchange gives up. Nothing else.
    void endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid);

    // The rest of the arrival work of "stop", once the generation is raised: wakes an exchange blocked on the
    // runtime child held process-wide and cancels `held`, the protected session recorded at the raise.
    void cancelForStop(const std::shared_ptr<NativeDesktopProtectedSession>& held);

private:
    struct Configure;

    ProtectedCommands(XrayService& service, std::shared_ptr<HelperSession> session, SessionFacilities facilities,
                      ProtectedFacilities protectedFacilities, TunnelInspector& inspector);

    // The admission common to the five commands, then the payload as an object of strings with its attempt.
    StrictObject admit(std::string_view command, const std::optional<std::string>& configBase64, pid_t pid,
                       std::uint64_t generation);
    // The recorded session, when it is the peer's with this attempt.
    std::shared_ptr<NativeDesktopProtectedSession> owned(uid_t uid, pid_t pid, std::string_view attempt);

    HelperResponse begin(const StrictObject& payload, uid_t uid, pid_t pid, std::uint64_t generation);
    HelperResponse operation(const StrictObject& payload, uid_t uid, pid_t pid, std::uint64_t generation);
    HelperResponse configure(const StrictObject& payload, uid_t uid, pid_t pid, std::uint64_t generation);
    HelperResponse confirm(const StrictObject& payload, uid_t uid, pid_t pid);
    HelperResponse end(const StrictObject& payload, uid_t uid, pid_t pid);

    // The configure procedure; the health-endpoint JSON. Every failure throws: cancelled for a changed generation
    // or a replaced session, unavailable for a tunnel, route, DNS or HTTPS check that fails.
    std::string configureProtected(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                   std::string_view configuration, std::uint64_t generation);
    // The checks of a configure that come before anything changes, and its document as the runtime runs it.
    void checkMachine();
    std::string coreDocument(Configure& configure);
    // Finds the tunnel the session's core (or its capture) made.
    NativeDesktopTunnelWitness findTunnel(Configure& configure);
    void checkTunnel(const Configure& configure, const NativeDesktopTunnelWitness& tunnel);
    // The tunnel address sits on `name` and every probe route leaves through it.
    bool routesLeadInto(const std::string& name);
    void leaseSystemDNS(const Configure& configure, const NativeDesktopTunnelWitness& tunnel);
    void proveHTTPS(const Configure& configure, const NativeDesktopTunnelWitness& tunnel);

    // Launches the sing-box capture for `session`; cancelled when the session was replaced, a capture is recorded
    // or the generation changed, before or after it was prepared.
    std::shared_ptr<CoreProcess> launchCapture(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                               const std::string& physicalInterface, const std::string& password,
                                               const std::vector<std::string>& excludedPaths, AppRoutingMode filter,
                                               std::uint64_t generation);
    // On the operations queue after the capture ended: stops the VPN while it is still the current capture.
    void handleCaptureExit(const std::shared_ptr<CoreProcess>& capture,
                           const std::weak_ptr<NativeDesktopProtectedSession>& session, std::uint64_t generation);

    // A repeating check every 2 s on the operations queue, recorded with a new id (replacing a recorded one): while
    // the session and the id are the recorded ones and the generation is `generation`, a session that is no longer
    // alive stops the VPN.
    void startProtectedWatchdog(const std::shared_ptr<NativeDesktopProtectedSession>& session,
                                std::uint64_t generation);
    void watchdogTick(const std::shared_ptr<NativeDesktopProtectedSession>& session, const std::string& id,
                      std::uint64_t generation);

    // The generation is `generation` and the session is alive: the continue-test of the DNS probe and HTTPS proof.
    bool protectedStillWanted(const std::shared_ptr<NativeDesktopProtectedSession>& session, std::uint64_t generation);
    // Throws cancelled unless `session` is still the recorded one and the generation is `generation`.
    void requireCurrent(const std::shared_ptr<NativeDesktopProtectedSession>& session, std::uint64_t generation);

    Clock::MonotonicTime now() const;
    void sleep(std::chrono::milliseconds duration) const;

    XrayService& service_;
    std::shared_ptr<HelperSession> session_;
    SessionFacilities facilities_;
    ProtectedFacilities protected_;
    TunnelInspector& inspector_;
};

} // namespace quenvar
