#pragma once

#include "QuenvarCore/base/Clock.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The installation of the root helper from the running bundle. The administrator prompt runs a fixed bootstrap as
// root: it copies the bundle into a root-only stage, checks the copy against the signed manifest with the maker's
// key written into its own text, and only then runs the copy's resources/install-helper.sh (systemd unit, helper
// programs, client.cdhash). Afterwards the application waits until the new helper answers.

inline constexpr std::string_view installerResource = "install-helper.sh";
inline constexpr std::string_view bootstrapName = "quenvar-helper-bootstrap";
inline constexpr std::string_view installationCancelledText = "Установка системного компонента отменена.";
inline constexpr std::string_view unsignedApplicationText =
    "Для установки системного компонента нужна подписанная версия Quenvar VPN. Используйте сборку Developer ID; "
    "неподписанная сборка предназначена только для разработки интерфейса.";
inline constexpr std::string_view helperLateText = "Системный компонент установлен, но не ответил вовремя.";
inline constexpr std::string_view bootstrapCheckFailedText =
    "[Quenvar] Проверка установщика системного компонента не пройдена. Переустановите приложение из полного DMG.";

// The bash text the prompt runs as root, with the build's public key in it (generated at build time).
std::string_view helperBootstrapScript() noexcept;

// The bootstrap under an empty environment with only a fixed PATH, with its name and the bundle as its one argument:
// "/usr/bin/env -i PATH=... /bin/bash --noprofile --norc -c BOOTSTRAP quenvar-helper-bootstrap BUNDLE".
std::vector<std::string> bootstrapCommand(std::string_view bootstrap, const std::filesystem::path& bundle);

// What the privileged run gave: its exit status (-1 when it did not exit normally) and its standard output and
// error, read from one pipe.
struct AdminRunResult {
    int status = -1;
    std::string output;
};

// Runs the bootstrap with administrator rights. Blocks until it has ended; throws Error when it cannot be started.
class AdminRunner {
public:
    virtual ~AdminRunner() = default;
    virtual AdminRunResult run(std::string_view bootstrap, const std::filesystem::path& bundle) = 0;
};

// The desktop's prompt: "pkexec --disable-internal-agent" before the bootstrap command, so that only the session's
// polkit agent asks and never a text prompt on a terminal the user does not see.
class PkexecAdminRunner final : public AdminRunner {
public:
    AdminRunResult run(std::string_view bootstrap, const std::filesystem::path& bundle) override;
};

// The bootstrap command itself, for a caller that is root already (the tests' namespaces).
class DirectAdminRunner final : public AdminRunner {
public:
    AdminRunResult run(std::string_view bootstrap, const std::filesystem::path& bundle) override;
};

// Runs an absolute program with the given environment, standard output and error in one pipe, and waits for it.
AdminRunResult runWithMergedOutput(const std::vector<std::string>& command,
                                   const std::vector<std::string>& environment);

// The failure text of a privileged run that did not exit 0: its output as UTF-8 (undecodable output counts as empty),
// without pkexec's own lines when pkexec refused (126 or 127: "Error executing command as another user: ..." and
// "This incident has been reported."), trimmed; "Установка системного компонента отменена." when nothing is left.
std::string installerFailureText(const AdminRunResult& result);

// What installHelperTool works with; tests replace every part.
struct HelperInstallerSetup {
    std::filesystem::path bundle; // the running application's bundle directory
    std::shared_ptr<AdminRunner> runner;
    std::filesystem::path helperSocket;
    std::string makerPublicKey; // raw 32 bytes; the manifest's signature must verify with it
    // The bytes of the program that runs now; none when they cannot be read.
    std::function<std::optional<std::string>()> runningExecutable;
    // Sleeps the calling thread.
    std::function<void(std::chrono::milliseconds)> pause;
    const Clock* clock = &Clock::system();
    std::string bootstrap = std::string(helperBootstrapScript());
    // The wait for the new helper: this many "status" exchanges, each with this time-out, the pause after each
    // unsuccessful one.
    int attempts = 30;
    std::chrono::milliseconds exchangeTimeout{1000};
    std::chrono::milliseconds retryPause{100};

    // The running bundle, pkexec, the fixed socket, the build's key, /proc/self/exe and a real sleep.
    static HelperInstallerSetup standard(const std::filesystem::path& bundle);
};

// Installs or updates the helper; blocks for the whole installation (the prompt may stay open for long). Logs
// "install.requested" first and "install.finished; exit=N" once the privileged run ended. Throws ClientError: no
// installer resource, an application whose bundle does not match its signed manifest (nothing is started then), the
// run's failure text, or the helper not answering with the required version within the attempts.
void installHelperTool(const HelperInstallerSetup& setup);

} // namespace quenvar
