#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"
#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"
#include "helper/HelperDaemon.h"
#include "helper/HelperSession.h"
#include "helper/StartupRestore.h"
#include "helper/StartupRetirement.h"
#include "helper/StatusCommands.h"
#include "helper/SystemSessionFacilities.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

using namespace quenvar;

// The socket's commands: start and stop belong to the session, the rest to the status commands.
class DaemonCommands final : public HelperCommandHandler {
public:
    DaemonCommands(std::shared_ptr<HelperSession> session, StatusCommands& statusCommands)
        : session_(std::move(session))
        , status_(statusCommands) {}

    HelperResponse status() override { return status_.status(); }
    HelperResponse health() override { return status_.health(); }
    HelperResponse logs() override { return status_.logs(); }
    HelperResponse forget() override { return status_.forget(); }
    HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation) override {
        return session_->start(configBase64, generation);
    }
    HelperResponse stop() override { return session_->stop(); }

private:
    std::shared_ptr<HelperSession> session_;
    StatusCommands& status_;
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
    OperationsQueue queue;

    // Health stops a broken session: the status commands reach it through a pointer set before the server starts.
    std::shared_ptr<HelperSession> session;
    SystemSessionFacilities system(service, paths, queue);
    StatusCommands statusCommands(service,
                                  {paths, system.routes(), system.cores(), [&session] { return session->stop(); }, {}});
    const LinuxDNSPaths dnsPaths = LinuxDNSPaths::standard(paths);
    // What an earlier run set goes back only once none of its cores or tunnel owners runs.
    StartupRetirement startup([&system] { return system.survivors().retire(); },
                              [&] {
                                  restoreSavedSystemSettings(
                                      system.proxy(), [&dnsPaths] { return recoverResolvConfLease(dnsPaths); },
                                      std::cerr);
                              });
    SessionFacilities facilities = system.facilities();
    facilities.retireSurvivors = [&startup] {
        return startup.retire();
    };
    session = HelperSession::create(service, std::move(facilities));
    DaemonCommands commands(session, statusCommands);

    SeatConsoleUser consoleUser;
    ExecutableCodeIdentity codeIdentity;
    ProcClientProcessCheck processCheck;
    HelperServer server({paths.helperSocket, paths.helperToolsDirectory / "client.cdhash"}, service, queue, commands,
                        consoleUser, codeIdentity, processCheck);
    const int status = runHelperDaemon(server, [&] { startup.atStartUp(service, std::cerr); });
    // The process ends here; the objects above are not torn down so nothing waits on a connection still served.
    std::_Exit(status);
}
