/*
 * Supplies the Russian reply texts as compile-time views over string literals, so a view stays
 * valid for the whole run and copying one allocates nothing. Many are complete replies; a few are
 * fragments to be joined with a value, and their spaces and line breaks belong to the result. The
 * groups separate ordinary start and stop, the protected commands, and the replies of status,
 * health, logs and forget. A text carries no verdict: the code that sends it also chooses the ok
 * and running flags.
 */
#pragma once

#include <string_view>

namespace quenvar {

// The texts of the ordinary session, shared by the commands and their tests.
struct SessionMessages {
    static constexpr std::string_view cancelled = "Подключение отменено.";
    static constexpr std::string_view previousStopUnconfirmed =
        "Остановка предыдущего соединения не подтверждена. Повторите отключение.";
    static constexpr std::string_view missingConfiguration = "Не передана конфигурация Xray.";
    static constexpr std::string_view invalidExcludedPaths = "Некорректный список исключений приложений.";
    // The port number is written into the text, so a change of the SOCKS port has to be repeated
    // here by hand.
    static constexpr std::string_view socksPortTaken =
        "Локальный порт прокси занят. Закройте другой процесс, использующий порт 10889.";
    // Names its own port, 10890, in the same way; it must not be confused with the SOCKS port
    // above.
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
    // Goes before a number of seconds and httpsFailedAfter goes behind it: with 30 the middle
    // reads "не прошла за 30 секунд". The trailing space keeps the number apart from the word.
    static constexpr std::string_view httpsFailedBefore = "Туннель создан, но проверка HTTPS через VPN не прошла за ";
    // Begins with a space for the same reason. The word form suits counts such as 15 or 30, not 1
    // or 2.
    static constexpr std::string_view httpsFailedAfter =
        " секунд. Соединение остановлено. Попробуйте другую локацию; причины проверки доступны в логах.";
    static constexpr std::string_view proxyNoAnswer = "Нет ответа через системный прокси. Настройки сети не изменены.";
    // Follows a name, hence the leading space, and ends in an open second line to which further
    // text is appended.
    static constexpr std::string_view connectedSuffix = " подключён.\n[Quenvar] ";
    // Needs no name in front, but leaves the same open second line.
    static constexpr std::string_view proxyConnected = "Системный прокси подключён. Это не полный туннель.\n[Quenvar] ";

    static constexpr std::string_view stopped = "Xray TUN отключён.";
    static constexpr std::string_view teardownRunning = "Остановка VPN ещё выполняется. Повторите отключение.";
    static constexpr std::string_view stopUnconfirmed =
        "Не удалось подтвердить остановку VPN. Компоненты сохранены до повторной остановки.";
    static constexpr std::string_view routesStopUnconfirmed =
        "Остановка сетевых ресурсов ещё не подтверждена. Повторите отключение.";
};

// The texts of the protected commands.
struct ProtectedMessages {
    // Every refusal and failure of the five session commands, and of "protected-bootstrap" once it is admitted.
    static constexpr std::string_view failed = "Не удалось подготовить защищённое соединение.";
    static constexpr std::string_view disconnectFirst = "Сначала отключите VPN.";
    static constexpr std::string_view bootstrapped = "Подготовительный ответ получен; VPN не запущен.";
    static constexpr std::string_view begun = "Подготовка соединения начата; VPN не запущен.";
    static constexpr std::string_view relayed = "Подготовительный этап завершён; VPN не запущен.";
    static constexpr std::string_view configured = "Туннель проверен; проверка выходного маршрута ещё требуется.";
    static constexpr std::string_view confirmed = "Защищённый VPN подключён.";
    static constexpr std::string_view ended = "Подготовительное соединение остановлено.";
};

// The texts of "status", "health", "logs" and "forget".
struct StatusMessages {
    // Sent with ok false and running true: the VPN may still be up, so the application must not
    // count it as gone.
    static constexpr std::string_view stopUnconfirmed = "Остановка VPN не подтверждена. Повторите отключение.";
    // The health counterpart, sent with the same two flags and before anything is probed.
    static constexpr std::string_view healthStopUnconfirmed =
        "Остановка VPN не подтверждена. Проверка нового соединения недоступна.";
    // After the backend's display name.
    static constexpr std::string_view runningSuffix = " работает.";
    // Used when no core runs and the journal offers no last line to show instead.
    static constexpr std::string_view idle = "Системный компонент готов.";
    // Sent with ok true, because a VPN that is off is a valid answer to a health request.
    static constexpr std::string_view notRunning = "VPN не запущен.";
    // Covers a DNS lease that is absent as well as one no longer owned; the system proxy backend
    // skips this check.
    static constexpr std::string_view dnsNotReady = "Системный DNS VPN не готов. Требуется переподключение.";
    // Sent whenever the tunnel address has no utun interface or a probe destination leaves by
    // another one, whether or not the system slept.
    static constexpr std::string_view routesNotReady = "Маршруты VPN после сна не готовы.";
    // The session recorded no core proxy, so there is nothing to send the probe through.
    static constexpr std::string_view healthProbeNotReady = "Защищённая проверка VPN не готова.";
    // Covers both a tunnel not verified yet and one that status has just stopped because it no
    // longer checked out.
    static constexpr std::string_view protectedUnverified = "Проверка защищённого VPN не завершена.";
    static constexpr std::string_view protectedRunning = "Защищённый VPN работает.";
    // Health reports this and leaves the tunnel as it is, whereas status stops a tunnel that was
    // verified and no longer is.
    static constexpr std::string_view protectedNeedsReconnect = "Защищённый маршрут требует переподключения.";
    static constexpr std::string_view noJournal = "Пока нет журнала Xray.";
    static constexpr std::string_view journalUnreadable = "Не удалось прочитать журнал Xray.";
    // Also covers a journal or a sing-box configuration that could not be removed.
    static constexpr std::string_view forgetFailed = "Не удалось очистить рабочую конфигурацию Xray.";
    // Also sent when there was nothing to delete, since missing files count as removed.
    static constexpr std::string_view forgotten = "Рабочая конфигурация и журнал удалены.";
};

} // namespace quenvar
