#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/model/NativeOperationPermit.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// "1.0.0-app14:" and the bundle's CFBundleVersion, or "development" without one: a remembered failure belongs to the
// build that had it.
std::string helperInstallationRevision(const BundleInfo& bundle);

inline constexpr std::string_view interruptedInstallationText = "Предыдущая установка была прервана.";
inline constexpr std::string_view installationRefusedText =
    "Установка системного компонента ранее не завершилась. Откройте настройки приложения Quenvar VPN → Сеть → "
    "Системный компонент и нажмите «Установить». Это не настройки macOS. Пароль повторно не запрашивается "
    "автоматически.";
inline constexpr std::size_t storedFailureLimit = 4096; // characters

// The record of an installation of this build that did not finish, kept in the user defaults so that the automatic
// paths do not ask for the administrator password again and again. The marker is written before the installer runs:
// a process killed at the prompt leaves "Предыдущая установка была прервана." behind.
class HelperInstallationGate {
public:
    static constexpr std::string_view key = "helperInstallationFailure";
    static constexpr std::string_view revisionKey = "helperInstallationFailureRevision";

    // Runs one installation and throws its failure.
    using Installer = std::function<void()>;

    HelperInstallationGate(std::shared_ptr<KeyValueStore> defaults, std::string revision, Installer installer);

    const std::string& revision() const noexcept { return revision_; }

    // Under the gate's lock. Unforced, it refuses (ClientError: the refusal, a line feed, the stored text) while a
    // failure of this revision is stored, and starts nothing. Otherwise it stores the interrupted marker and the
    // revision, runs the installer, then removes both on success or stores the first 4096 characters of the error's
    // description and throws the error again. Blocks; never on the main thread.
    void install(bool force);

private:
    std::mutex lock_;
    std::shared_ptr<KeyValueStore> defaults_;
    std::string revision_;
    Installer installer_;
};

// Before a protected flow: the helper's "status" reply once it runs this version without a tunnel, installing it
// through the gate (never forced) when allowed and needed. Throws CancellationError when the stop token or the permit
// is cancelled at a step, HelperSocketConnectionFailure 2 when there is no socket and installation is not allowed,
// NativeRoutingError unavailable for a running tunnel or a version that does not match (without permission, or still
// after the installation), and the failure of any request or of the gate as it is.
HelperResponse ensureHelperReady(bool installIfNeeded, const NativeOperationPermit& permit,
                                 const HelperSocketClient& client, HelperInstallationGate& gate,
                                 std::stop_token stop = {});

} // namespace quenvar
