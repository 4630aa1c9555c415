/*
 * Builds the dependency record the running application gives its model, filling in plain values
 * first and then the functions the model calls later. Those functions may run on workers after the
 * model is gone, so the helpers they need are captured by shared pointer or kept in function-local
 * statics that live as long as the process. The two catalog functions capture nothing and look up
 * the shared cache at each call. Members not assigned here keep their defaults from the header, so
 * resolveRoute and protectedConnect stay empty.
 */
#include "QuenvarVPN/model/ClientModelDependencies.h"

#include "QuenvarCore/diagnostics/NetworkPathDiagnostics.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/platform/SystemResolver.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/platform/linux/NetworkManagerPPPInterfaces.h"
#include "QuenvarCore/subscription/LocationCatalogCache.h"
#include "QuenvarVPN/model/HelperInstaller.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedImport.h"
#include "QuenvarVPN/routing/TCPProbe.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace quenvar {
namespace {

// The network check's parts, shared by every run and kept alive by the collector itself.
struct NetworkCheckParts {
    GetAddrInfoResolver resolver;
    HTTPSClient transport;
    // Built from the two members above it; members are initialised in declaration order, so
    // resolver and transport must stay declared first.
    NetworkPathDiagnostics diagnostics{resolver, transport, Clock::system()};
};

} // namespace

ClientModelDependencies ClientModelDependencies::standard(std::shared_ptr<KeyValueStore> userDefaults,
                                                          StartMode startMode) {
    ClientModelDependencies dependencies;
    // The parameter is empty after this move, so the gate below has to take the store from the
    // record.
    dependencies.userDefaults = std::move(userDefaults);
    dependencies.bundle = BundleInfo::main();
    dependencies.paths = UserPaths::fromEnvironment(processEnvironment());
    dependencies.startMode = std::move(startMode);
    // One gate in the process, made on the first call: its lock serialises every installation of the program.
    static const std::shared_ptr<HelperInstallationGate> gate = std::make_shared<HelperInstallationGate>(
        dependencies.userDefaults, helperInstallationRevision(dependencies.bundle),
        [setup = HelperInstallerSetup::standard(dependencies.bundle.directory)] { installHelperTool(setup); });
    // A later call gets this same gate, still with the store, revision and installer setup of the
    // first call, whatever arguments it passes.
    dependencies.helperInstallation = gate;
    dependencies.applicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    auto inspector = std::make_shared<LinuxRouteInspector>();
    dependencies.interfaceName = [inspector](std::string_view address) {
        return inspector->interfaceName(address);
    };
    // Made once and kept for the process: the look-ups hold them by reference from workers.
    static LinuxRouteInspector routes;
    static NetworkManagerPPPInterfaces pppInterfaces;
    dependencies.routeInspection = systemRouteInspection(routes, pppInterfaces);
    auto parts = std::make_shared<NetworkCheckParts>();
    dependencies.networkCheck = [parts](std::stop_token stop) {
        return parts->diagnostics.run(stop);
    };
    // Up to four probes run at once over these facilities, so they are shared as const.
    auto probeFacilities = std::make_shared<const TCPProbe::Facilities>(TCPProbe::Facilities::system());
    dependencies.latencyProbe = [probeFacilities](const std::string& host, std::uint16_t port) {
        return TCPProbe::probe(*probeFacilities, host, port);
    };
    dependencies.catalog = [] {
        return LocationCatalogCache::shared().catalog();
    };
    dependencies.diagnosticsFileChooser = fileDialogChooser();
    // The warning box is modal: the call returns only once the user closes it, and as a widget it
    // must be shown from the main thread.
    dependencies.showAlert = [](const std::string& message) {
        QMessageBox::warning(nullptr, QStringLiteral("Quenvar VPN"), QString::fromStdString(message));
    };
    dependencies.https = std::make_shared<HTTPSClient>();
    dependencies.protectedImport = NativeDesktopProtectedImport::importSubscription;
    dependencies.refreshLocationCatalog = [] {
        LocationCatalogCache::shared().refresh();
    };
    return dependencies;
}

} // namespace quenvar
