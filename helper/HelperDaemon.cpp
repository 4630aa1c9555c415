/*
 * Runs the daemon's stages in order, where a failed start-up step is only reported but a failed
 * socket set-up ends the run with its exit status.
 */
#include "helper/HelperDaemon.h"

#include "helper/HelperMessages.h"
#include "helper/TerminationSignal.h"

#include <unistd.h>

namespace quenvar {

int runHelperDaemon(HelperServer& server, const std::function<void()>& startUp) {
    try {
        startUp();
    } catch (...) {
        const std::string_view text = HelperMessage::proxyRestoreFailed;
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    }
    try {
        server.listen();
    } catch (const HelperSocketError& error) {
        return error.exitStatus();
    }
    // Set up only once the socket listens, and kept in scope until run() returns, so it covers the
    // whole accept loop.
    const TerminationSignal termination([&server] { server.handleTerminationSignal(); });
    server.run();
    return 0;
}

} // namespace quenvar
