#pragma once

#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/platform/SystemDNSStore.h"
#include "helper/TunnelHealth.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace quenvar {

// Held by handle only: each is defined with the part of the helper that runs it.
class CodedServiceJournal;           // the core journal on xray.log
class CoreProcess;                   // a running Xray or sing-box
class NativeDesktopProtectedSession; // the host side of a protected session
class ProtectedWatchdogTimer;        // the repeating check of a protected session
class SystemDNSLease;                // the session's system DNS setting
struct NativeDesktopTunnelWitness;   // a protected tunnel's {interfaceName, interfaceIndex}

// Everything a session owns. Handles are compared by identity: a teardown drops only the handles it stopped, so
// one stored by a later start stays.
struct XrayServiceState {
    struct HeldProtectedSession {
        uid_t uid = 0;
        pid_t pid = 0;
        std::shared_ptr<NativeDesktopProtectedSession> session;
    };
    struct JoinedProtected {
        uid_t uid = 0;
        pid_t pid = 0;
        std::string attempt; // UUID text
    };
    struct ProtectedTunnel {
        std::shared_ptr<const NativeDesktopTunnelWitness> witness;
        TunnelHealth::CoreProxy probe;
        bool verified = false;
    };
    struct ProtectedWatchdog {
        std::string id; // UUID text
        std::shared_ptr<ProtectedWatchdogTimer> timer;
    };

    // Raised by one when a "stop" arrives; a start that began under an older value gives up. Never lowered.
    std::uint64_t cancellationGeneration = 0;
    std::optional<HeldProtectedSession> protectedSession;
    // The peer and attempt of the last protected session, kept when a teardown drops the session.
    std::optional<JoinedProtected> joinedProtected;
    std::optional<ProtectedTunnel> protectedTunnel;
    std::shared_ptr<CoreProcess> protectedCapture;
    std::optional<ProtectedWatchdog> protectedWatchdog;
    std::shared_ptr<CoreProcess> process; // Xray
    std::shared_ptr<CoreProcess> bridge;  // sing-box of the "Xray + sing-box TUN" backend
    // The backend of the current or last session.
    ConnectionBackend backend = ConnectionBackend::xrayTUN;
    std::shared_ptr<CodedServiceJournal> logHandle;
    std::optional<TunnelHealth::CoreProxy> coreHealthProxy;
    std::shared_ptr<SystemDNSLease> dnsLease;
    // Set at the start of every teardown, cleared only when one finishes: remains of a session may still exist.
    bool retirementUnconfirmed = false;
};

// The helper's one service object: every command runs against it. `lock` guards the state and is held only while
// fields are read or written, never across a process wait, a network check or a file read: commands copy the
// handles they need and work on the copies.
class XrayService {
public:
    XrayService() = default;
    XrayService(const XrayService&) = delete;
    XrayService& operator=(const XrayService&) = delete;

    // Runs `access` on the state under the lock and returns its result. `access` must not call back into the
    // service: the lock is not recursive.
    template <typename Access>
    decltype(auto) withState(Access&& access) {
        std::lock_guard guard(lock_);
        return std::invoke(std::forward<Access>(access), state_);
    }

    // Taken by the teardown with try_lock, so that a second teardown answers at once instead of waiting; the SIGTERM
    // handler waits on it so that the process never ends in the middle of a teardown.
    std::mutex& retirementLock() noexcept { return retirementLock_; }

    // The generation a connection carries from its acceptance.
    std::uint64_t cancellationGeneration();
    // Raises the generation (SIGTERM does); returns the new one.
    std::uint64_t raiseCancellationGeneration();
    // What a "stop" does when it arrives: raises the generation and, under the same lock, reads the protected
    // session held then, which the arrival work cancels.
    std::shared_ptr<NativeDesktopProtectedSession> raiseGenerationForStop();
    // False once a "stop" arrived after `generation` was read.
    bool isCurrentGeneration(std::uint64_t generation);

    using SystemDNSStoreFactory = std::function<std::shared_ptr<SystemDNSStore>()>;
    // Leases the system DNS for the session of `xray` on the tunnel's interface and keeps the lease in `dnsLease`.
    // Throws HelperFailure "Подключение отменено." unless `xray` is still the held process, `xrayRunning` says it
    // runs and no "stop" came since `generation`; lease errors propagate unchanged. The lease is taken outside the
    // lock (it runs system programs) and the check is made again before it is kept; a lease held before is
    // released first, since the system holds one session value at a time.
    void leaseSystemDNS(const std::shared_ptr<CoreProcess>& xray, const std::function<bool()>& xrayRunning,
                        std::uint64_t generation, const std::string& tunnelInterface,
                        const SystemDNSStoreFactory& makeStore);

    // The end of a teardown, with the lock held (inside withState): keeps the owner and attempt of a held
    // protected session in `joinedProtected` and drops the session, the capture and the watchdog; drops `bridge`,
    // `process` and `dnsLease` only when they are the handles the teardown stopped; clears `retirementUnconfirmed`
    // and `coreHealthProxy`; writes "tunnel.stopped; user-or-cleanup=true" to the journal, closes and drops it.
    static void clearRunningState(XrayServiceState& lockedState, const std::shared_ptr<CoreProcess>& stoppedBridge,
                                  const std::shared_ptr<CoreProcess>& stoppedProcess,
                                  const std::shared_ptr<SystemDNSLease>& releasedLease);

    // With the lock held: no protected session is recorded and `attempt` is not the one last ended, which can never
    // begin again.
    static bool mayBeginProtected(const XrayServiceState& lockedState, std::string_view attempt);
    // With the lock held: no protected session is recorded and the last one ended was this peer's `attempt`.
    static bool protectedAlreadyEnded(const XrayServiceState& lockedState, uid_t uid, pid_t pid,
                                      std::string_view attempt);

private:
    std::mutex lock_;
    std::mutex retirementLock_;
    XrayServiceState state_;
};

} // namespace quenvar
