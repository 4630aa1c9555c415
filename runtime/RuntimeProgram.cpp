/*
 * Puts the system's facilities together, builds one runtime from them, lets it answer the
 * conversation's commands and turns the way that ended into an exit status. The same stop token
 * goes to the runtime and to the conversation, so one request reaches both.
 */
#include "runtime/RuntimeProgram.h"

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/platform/TunnelInterfaceName.h"
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "runtime/CapturedServicePath.h"
#include "runtime/ProtectedRuntime.h"
#include "runtime/RuntimeConversation.h"

#include <exception>
#include <memory>
#include <optional>
#include <unistd.h>

namespace quenvar {

int runProtectedRuntimeProgram(int input, int output, std::stop_token stop) {
    // These locals stand before the runtime, so they are destroyed after it and it can refer to
    // them for its whole life. The classifier is built on the routes and has to follow them.
    HTTPSClient https;
    LinuxRouteInspector routes;
    LinuxInterfaceClassifier classifier(routes);
    ProcTunnelOwnership tunnels;
    ProtectedRuntime::Facilities facilities{
        .paths = SystemPaths::standard(),
        .owner = ::geteuid(),
        .https = https,
        .service = {ServiceEndpoints::standard().runtimeHost, 443, std::nullopt},
        .clock = Clock::system(),
        .random = systemRandomSource(),
        .classifier = classifier,
        .tunnels = tunnels,
        .isActiveInterface = isActivePhysicalInterface,
        .openRoute =
            [](const NativeCapturedInterface& captured, const std::string& host, std::stop_token routeStop) {
                return std::unique_ptr<CapturedRoute>(CapturedServicePath::open(captured, host, std::move(routeStop)));
            },
        .chooseTunnelName = systemTunnelInterfaceChooser(),
        .procRoot = "/proc",
    };
    // The optional lets construction happen inside the try while the runtime itself lives on past
    // it.
    std::optional<ProtectedRuntime> runtime;
    try {
        runtime.emplace(std::move(facilities), stop);
    } catch (const std::exception&) {
        return 1; // no directory of its own: nothing can be served
    }
    const ConversationEnd end = runConversation(
        input, output, stop, [&runtime](NativeDesktopRuntimeCommand command, const std::string& payload) {
            return runtime->handle(command, payload);
        });
    // Reached for every ConversationEnd, failures included, and before the status is returned.
    runtime->shutDown();
    return end == ConversationEnd::endOfInput || end == ConversationEnd::stopped ? 0 : 1;
}

} // namespace quenvar
