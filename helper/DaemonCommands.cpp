/*
 * Routes each helper command to the object that carries it out and returns that object's reply
 * unchanged. It keeps no state of its own beyond the three targets, and exceptions from them pass
 * through to the caller.
 */
#include "helper/DaemonCommands.h"

#include <utility>

namespace quenvar {

// The session and the protected commands are co-owned, while the status commands are held by
// reference and must outlive this object.
DaemonCommands::DaemonCommands(std::shared_ptr<HelperSession> session, StatusCommands& statusCommands,
                               std::shared_ptr<ProtectedCommands> protectedCommands)
    : session_(std::move(session))
    , status_(statusCommands)
    , protected_(std::move(protectedCommands)) {}

HelperResponse DaemonCommands::status() {
    return status_.status();
}

HelperResponse DaemonCommands::health() {
    return status_.health();
}

HelperResponse DaemonCommands::logs() {
    return status_.logs();
}

HelperResponse DaemonCommands::forget() {
    return status_.forget();
}

HelperResponse DaemonCommands::start(const std::optional<std::string>& configBase64, std::uint64_t generation) {
    return session_->start(configBase64, generation);
}

HelperResponse DaemonCommands::stop() {
    return session_->stop();
}

HelperResponse DaemonCommands::protectedBootstrap(const std::optional<std::string>& configBase64) {
    return protected_->bootstrap(configBase64);
}

HelperResponse DaemonCommands::protectedCommand(std::string_view command,
                                                const std::optional<std::string>& configBase64, uid_t uid, pid_t pid,
                                                std::uint64_t generation) {
    return protected_->handleProtected(command, configBase64, uid, pid, generation);
}

// Called from a connection's thread ahead of the operations queue, so it can run while a queued
// command is using the same protected commands. The same holds for endProtectedNow().
void DaemonCommands::cancelProtectedForStop(const std::shared_ptr<NativeDesktopProtectedSession>& held) {
    protected_->cancelForStop(held);
}

void DaemonCommands::endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid) {
    protected_->endProtectedNow(configBase64, uid, pid);
}

} // namespace quenvar
