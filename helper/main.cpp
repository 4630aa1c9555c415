#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"
#include "helper/HelperDaemon.h"

#include <csignal>
#include <cstdlib>

namespace {

using namespace quenvar;

// Temporary: the command handlers are not built yet, so every command answers this one failure.
class UnbuiltCommands final : public HelperCommandHandler {
public:
    HelperResponse status() override { return unbuilt(); }
    HelperResponse health() override { return unbuilt(); }
    HelperResponse logs() override { return unbuilt(); }
    HelperResponse forget() override { return unbuilt(); }
    HelperResponse start(const std::optional<std::string>&, std::uint64_t) override { return unbuilt(); }
    HelperResponse stop() override { return unbuilt(); }

private:
    static HelperResponse unbuilt() { return HelperResponse::failure("Команда ещё не поддерживается."); }
};

} // namespace

int main() {
    // Before any thread exists, so every thread inherits the mask and SIGTERM reaches only the signalfd.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const SystemPaths paths = SystemPaths::standard();
    XrayService service;
    UnbuiltCommands commands;
    SeatConsoleUser consoleUser;
    ExecutableCodeIdentity codeIdentity;
    OperationsQueue queue;
    HelperServer server({paths.helperSocket, paths.helperToolsDirectory / "client.cdhash"}, service, queue, commands,
                        consoleUser, codeIdentity);
    const int status = runHelperDaemon(server, [] {});
    // The process ends here; the objects above are not torn down so nothing waits on a connection still served.
    std::_Exit(status);
}
