#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "helper/SessionFacilities.h"
#include "helper/XrayService.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The texts of the ordinary session, shared by the commands and their tests.
struct SessionMessages {
    static constexpr std::string_view cancelled = "Подключение отменено.";
    static constexpr std::string_view previousStopUnconfirmed =
        "Остановка предыдущего соединения не подтверждена. Повторите отключение.";
    static constexpr std::string_view missingConfiguration = "Не передана конфигурация Xray.";
    static constexpr std::string_view invalidExcludedPaths = "Некорректный список исключений приложений.";
    static constexpr std::string_view socksPortTaken =
        "Локальный порт прокси занят. Закройте другой процесс, использующий порт 10889.";
    static constexpr std::string_view healthPortTaken =
        "Локальный порт проверки VPN 10890 занят. Закройте использующее его приложение и повторите подключение.";
    static constexpr std::string_view otherVPN =
        "Обнаружен другой активный VPN. Отключите его и подключите Quenvar снова.";
    static constexpr std::string_view tunnelAddressTaken =
        "Адрес туннеля занят другим интерфейсом. Отключите другой VPN и повторите подключение.";
    static constexpr std::string_view noPhysicalInterface = "Не найден физический сетевой интерфейс.";
    static constexpr std::string_view healthPortNotOpened =
        "Xray не открыл защищённую проверку VPN. Подробности доступны в логах.";
    static constexpr std::string_view socksPortNotOpened =
        "Xray не открыл локальный SOCKS-порт. Подробности доступны в логах.";
    static constexpr std::string_view tunnelNotStarted = "Xray не смог запустить TUN.";
    static constexpr std::string_view tunnelNotReady =
        "Xray запущен, но интерфейс или системные маршруты туннеля не готовы.";
    static constexpr std::string_view routesLeaveTunnel =
        "Системные маршруты не ведут в Quenvar. Возможно, мешает другой VPN.";
    static constexpr std::string_view dnsPortNotOpened =
        "Локальный DNS VPN не запустился. Проверьте диагностику; настройки другого DNS не изменены.";
    static constexpr std::string_view dnsThroughTunnelFailed =
        "Сервер VPN ответил, но проверка DNS через VPN не прошла. Соединение остановлено. Повторите подключение "
        "или попробуйте другую локацию. Если ошибка повторится, отправьте журнал из настроек Quenvar VPN → "
        "Диагностика в поддержку.";
    static constexpr std::string_view httpsFailedBefore = "Туннель создан, но проверка HTTPS через VPN не прошла за ";
    static constexpr std::string_view httpsFailedAfter =
        " секунд. Соединение остановлено. Попробуйте другую локацию; причины проверки доступны в логах.";
    static constexpr std::string_view proxyNoAnswer = "Нет ответа через системный прокси. Настройки сети не изменены.";
    static constexpr std::string_view connectedSuffix = " подключён.\n[Quenvar] ";
    static constexpr std::string_view proxyConnected = "Системный прокси подключён. Это не полный туннель.\n[Quenvar] ";

    static constexpr std::string_view stopped = "Xray TUN отключён.";
    static constexpr std::string_view teardownRunning = "Остановка VPN ещё выполняется. Повторите отключение.";
    static constexpr std::string_view stopUnconfirmed =
        "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";
    static constexpr std::string_view routesStopUnconfirmed =
        "Остановка сетевых ресурсов ещё не подтверждена. Повторите отключение.";
};

// The ordinary VPN session of the helper: "start" brings it up, "stop" tears it down in its fixed order, and the
// exit of a current core stops it. Runs on the operations queue; held by shared_ptr so that core termination
// handlers hold it weakly.
class HelperSession : public std::enable_shared_from_this<HelperSession> {
public:
    // Port polls, tunnel polls and the proof loop.
    static constexpr std::chrono::milliseconds portPollInterval{25};
    static constexpr std::chrono::milliseconds portWait{5000};
    static constexpr std::chrono::milliseconds dnsPortWait{2000};
    static constexpr std::chrono::milliseconds tunnelPollInterval{50};
    static constexpr std::chrono::milliseconds tunnelWait{3000};
    static constexpr std::chrono::milliseconds proofAttemptCap{6000};
    static constexpr std::chrono::milliseconds proofMinimumLeft{250};
    static constexpr std::chrono::milliseconds proofTooFastAttempt{50};

    static std::shared_ptr<HelperSession> create(XrayService& service, SessionFacilities facilities);

    HelperSession(const HelperSession&) = delete;
    HelperSession& operator=(const HelperSession&) = delete;

    XrayService& service() noexcept { return service_; }

    // The "start" command with the generation its connection read when it was accepted.
    HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation);
    // The ordered teardown; only one runs at a time.
    HelperResponse stop();

private:
    enum class CoreRole { xray, singBox };

    HelperSession(XrayService& service, SessionFacilities facilities);

    Clock::MonotonicTime now() const;
    void sleep(std::chrono::milliseconds duration) const;
    bool retire(const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times) const;
    CoreLaunchHooks launchHooks(CoreRole role, std::uint64_t generation, const std::string& password);
    // A core launch, on the helper's long-lived thread.
    void onSpawnThread(const std::function<void()>& launch) const;
    // On the operations queue after a core ended: stops the session while that core is still the current one.
    void handleCoreExit(const std::shared_ptr<CoreProcess>& core, CoreRole role, std::uint64_t generation);

    XrayService& service_;
    SessionFacilities facilities_;
};

} // namespace quenvar
