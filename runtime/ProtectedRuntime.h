#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/platform/InterfaceClassifier.h"
#include "QuenvarCore/platform/TunnelOwnership.h"
#include "QuenvarCore/runtime/NativeCapturedConnector.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"
#include "runtime/CoreDocuments.h"
#include "runtime/RuntimeCore.h"
#include "runtime/RuntimeDirectory.h"
#include "runtime/RuntimeServiceClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

// The protected runtime's commands: the handler behind its dispatcher. Every reply reports what the runtime did or
// measured just now; nothing is answered from memory. Every failure throws, which the dispatcher answers with status
// 30 and which ends the conversation.
//
// Nothing but capture is served until capture named an active physical interface of an accepted type. One core at
// a time: the bootstrap core (start) or the run core (runCore), each from its own 0600 document in the runtime's
// directory, removed with its core. Every wait ends well inside the smallest exchange deadline its command gets, and
// at a stop request within one 20 ms slice.
class ProtectedRuntime {
public:
    struct Facilities {
        SystemPaths paths;
        uid_t owner = 0; // of the runtime's directory and files: root in the product
        HTTPSTransport& https;
        RuntimeServiceEndpoint service;
        const Clock& clock;
        RandomSource& random;
        InterfaceClassifier& classifier;
        TunnelOwnership& tunnels;
        std::function<bool(std::string_view name, std::uint32_t index)> isActiveInterface;
        // The captured route to the service's host; none when it cannot be made.
        std::function<std::unique_ptr<CapturedRoute>(const NativeCapturedInterface& captured, const std::string& host,
                                                     std::stop_token stop)>
            openRoute;
        // The name for a run core's tun inbound.
        std::function<std::string()> chooseTunnelName;
        std::filesystem::path procRoot = "/proc";
    };

    // How long each command may wait for its core, well inside the deadlines the helper gives them.
    static constexpr auto bootstrapCoreReadyWait = std::chrono::seconds(15); // start: 20 s for an import
    static constexpr auto runCoreReadyWait = std::chrono::seconds(12);       // runCore: 20 s
    static constexpr auto closeKillWait = std::chrono::milliseconds(1000);   // closeCore: 5 s, after at most 3 s
    static constexpr auto exitGrace = std::chrono::milliseconds(100);        // the exit: the helper's 250 ms grace
    static constexpr auto exitKillWait = std::chrono::milliseconds(100);

    // Opens the runtime's directory and removes what a killed predecessor left there. Throws PrivateFileError.
    ProtectedRuntime(Facilities facilities, std::stop_token stop);
    // shutDown().
    ~ProtectedRuntime();
    ProtectedRuntime(const ProtectedRuntime&) = delete;
    ProtectedRuntime& operator=(const ProtectedRuntime&) = delete;

    // The dispatcher's handler: the reply payload, or a throw.
    std::string handle(NativeDesktopRuntimeCommand command, const std::string& payload);

    // Stops the core within the exit's grace and removes its document. Idempotent.
    void shutDown() noexcept;

private:
    struct Core {
        std::unique_ptr<RuntimeCore> process;
        std::string documentName;
        std::optional<BootstrapEndpoint> bootstrap; // the bootstrap core's endpoint; none for the run core
        std::optional<std::string> tunnel;
    };

    std::string capture(const std::string& payload);
    std::string control(const std::string& payload);
    std::string start(const std::string& payload);
    std::string openBootstrap();
    std::string closeCore(const std::string& payload);
    std::string runCore(const std::string& payload);
    std::string running();
    std::string witness();

    const NativeCapturedInterface& captured() const;
    RuntimeServiceClient serviceClient(CapturedRoute& route);
    std::uint64_t unixNow() const;
    // The core of the command: the run core, running; throws otherwise.
    Core& runningRunCore();
    // A new core only once the last one is gone.
    void requireNoCore();
    // Writes the document, starts the core and waits until it holds every listener (and the tunnel) open; a core
    // that does not get there is stopped and its document removed before the failure is thrown.
    void launchCore(std::string_view documentName, const std::string& document, const CoreListeners& listeners,
                    std::optional<std::string> tunnel, std::optional<BootstrapEndpoint> bootstrap,
                    std::chrono::milliseconds readyWait);
    bool coreReady(const Core& core, const CoreListeners& listeners);
    // Stops the core and removes its document; false when its end could not be confirmed (it stays recorded).
    bool retireCore(std::chrono::milliseconds grace, std::chrono::milliseconds killWait, std::stop_token stop);

    Facilities facilities_;
    std::stop_token stop_;
    RuntimeDirectory directory_;
    std::optional<NativeCapturedInterface> captured_;
    std::optional<Core> core_;
};

} // namespace quenvar
