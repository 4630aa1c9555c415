#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"
#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"
#include "helper/DaemonCommands.h"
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

using namespace quenvar;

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
    TunnelInspector& inspector = system.inspector();
    StatusCommands statusCommands(
        service,
        {paths,
         system.routes(),
         system.cores(),
         [&session] { return session->stop(); },
         {},
         Clock::system(),
         [&inspector](const std::shared_ptr<NativeDesktopProtectedSession>& protectedSession, std::string_view name,
                      std::uint32_t index) { return inspector.verifyProtectedTunnel(protectedSession, name, index); },
         [&inspector](const std::shared_ptr<NativeDesktopProtectedSession>& protectedSession) {
             return inspector.protectedSessionAlive(protectedSession);
         }});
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
    session = HelperSession::create(service, facilities);
    const std::shared_ptr<ProtectedCommands> protectedCommands =
        ProtectedCommands::create(service, session, std::move(facilities), system.protectedFacilities(), inspector);
    DaemonCommands commands(session, statusCommands, protectedCommands);

    SeatConsoleUser consoleUser;
    ExecutableCodeIdentity codeIdentity;
    ProcClientProcessCheck processCheck;
    HelperServer server({paths.helperSocket, paths.helperToolsDirectory / "client.cdhash"}, service, queue, commands,
                        consoleUser, codeIdentity, processCheck);
    const int status = runHelperDaemon(server, [&] { startup.atStartUp(service, std::cerr); });
    // The process ends here; the objects above are not torn down so nothing waits on a connection still served.
    std::_Exit(status);
}
