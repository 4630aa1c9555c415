#pragma once

#include "helper/HelperCommandHandler.h"
#include "helper/HelperSession.h"
#include "helper/ProtectedCommands.h"
#include "helper/StatusCommands.h"

#include <memory>

namespace quenvar {

// The socket's commands as the daemon answers them: start and stop belong to the ordinary session, status, health,
// logs and forget to the status commands, the protected ones to the protected commands.
class DaemonCommands final : public HelperCommandHandler {
public:
    DaemonCommands(std::shared_ptr<HelperSession> session, StatusCommands& statusCommands,
                   std::shared_ptr<ProtectedCommands> protectedCommands);

    HelperResponse status() override;
    HelperResponse health() override;
    HelperResponse logs() override;
    HelperResponse forget() override;
    HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation) override;
    HelperResponse stop() override;
    HelperResponse protectedBootstrap(const std::optional<std::string>& configBase64) override;
    HelperResponse protectedCommand(std::string_view command, const std::optional<std::string>& configBase64, uid_t uid,
                                    pid_t pid, std::uint64_t generation) override;
    void cancelProtectedForStop(const std::shared_ptr<NativeDesktopProtectedSession>& held) override;
    void endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid) override;

private:
    std::shared_ptr<HelperSession> session_;
    StatusCommands& status_;
    std::shared_ptr<ProtectedCommands> protected_;
};

} // namespace quenvar
