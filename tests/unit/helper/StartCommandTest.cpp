/*
 * Runs the start command against a SessionHarness that scripts the cores, the network and the
 * health check, then compares the reply, the recorded calls, the journal and the session state. A
 * start first refuses bad input, then stops the previous session, looks at ports and routes,
 * launches Xray, waits for its ports and tunnel, adds sing-box and a DNS lease where the backend
 * needs them, and repeats the health check until it is proven. A failure after the launch ends in
 * a second teardown, and the order of the recorded calls is how the tests tell one teardown from
 * another. Tables build a new harness for each row, so no session, port or call carries over
 * between rows.
 */
#include "QuenvarCore/platform/PrivateFile.h"
#include "helper/LocalInbounds.h"
#include "helper/OperationsQueue.h"
#include "tests/unit/helper/SessionTestSupport.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::ScriptCore;
using test::SessionHarness;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// A teardown after the previous session was stopped, when only Xray ran.
const Calls xrayTeardown = {"retire-retained", "routes-gone", "retire xray 3000/1000", "restore-proxy"};
// A session that got as far as a DNS lease gives it back last, after the core is retired and the
// proxy restored. A failure before the lease must match the shorter list above, so choosing the
// wrong one would hide a lease that was released without having been taken, or kept.
const Calls xrayLeaseTeardown = {"retire-retained", "routes-gone", "retire xray 3000/1000",
                                 "restore-proxy",   "dns-remove",  "dns-end"};
// With both cores, sing-box is retired before Xray. "restore-proxy" is in this list as in the
// others although a tunnel backend applies no proxy: the teardown asks for it regardless of the
// backend.
const Calls mixedTeardown = {"retire-retained", "routes-gone", "retire sing-box 2000/1000", "retire xray 3000/1000",
                             "restore-proxy"};

// Sets only the mode, so the other settings keep their defaults; a test that needs app exclusions
// changes the returned copy.
HelperBackendSettings withBackend(ConnectionBackend backend) {
    HelperBackendSettings settings;
    settings.mode = backend;
    return settings;
}

// An attempt in which only the transport path passed. The proof also needs the capture path, so
// repeating this outcome never completes it and the start runs into its deadline. systemDNSFailed
// switches the reply to the DNS text, but only while joined is true: with joined false the general
// HTTPS text comes back.
TunnelHealth::Outcome failingOutcome(bool systemDNSFailed = false, bool joined = true) {
    TunnelHealth::Outcome outcome;
    outcome.details = "capture/www.gstatic.com: check deadline exceeded";
    outcome.systemDNSFailed = systemDNSFailed;
    outcome.joined = joined;
    outcome.passedPaths = {TunnelHealth::Path::transport};
    return outcome;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// 0600 also means that none of those three is set. If stat fails, the zeroed struct makes the
// result 0, which fails the caller's comparison as well.
mode_t fileMode(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

// The timeline in each message is compared to the millisecond. For the tunnel backends the routes
// and DNS are ready at 100 ms and the health check takes 120 ms more, which gives
// https-ready=220ms. The system proxy has no route or DNS step, so its check starts at once and
// ends at 120 ms.
TEST(StartCommand, EachBackendComesUpWithItsTextTimelineAndState) {
    struct Case {
        const char* name;
        ConnectionBackend backend;
        const char* message;
        Calls calls; // after the previous session's teardown
        // Empty for the system proxy, whose check is not tied to an interface; the tunnel backends
        // must pass the tunnel's name.
        std::optional<std::string> checkedInterface;
        const char* healthLine;
    };
    const std::vector<Case> cases = {
        {"Xray TUN",
         ConnectionBackend::xrayTUN,
         "Xray TUN подключён.\n[Quenvar] previous-core-stopped=0ms, core-launched=0ms, system-dns-ready=100ms, "
         "https-ready=220ms",
         {"dns-add utun4"},
         "utun4",
         "tunnel.health; ok=true; core-running=true; source=startup-tun"},
        {"Xray + sing-box TUN",
         ConnectionBackend::singBoxTUN,
         "Xray + sing-box TUN подключён.\n[Quenvar] previous-core-stopped=0ms, core-launched=0ms, "
         "system-dns-ready=100ms, https-ready=220ms",
         {"dns-add utun4"},
         "utun4",
         "tunnel.health; ok=true; core-running=true; source=startup-tun"},
        {"Системный прокси",
         ConnectionBackend::systemProxy,
         "Системный прокси подключён. Это не полный туннель.\n[Quenvar] previous-core-stopped=0ms, "
         "core-launched=0ms, https-ready=120ms",
         {"apply-proxy"},
         std::nullopt,
         "tunnel.health; ok=true; core-running=true; source=startup-proxy"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        const HelperResponse reply = harness.start(withBackend(row.backend));
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(reply.running);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_EQ(reply.version, "1.0.0-app14");
        EXPECT_FALSE(reply.controlBase64);

        // A start tears down even when nothing ran before. No core is retired here, which is what
        // sets this list apart from the teardown of a live session.
        Calls expected = {"retire-retained", "routes-gone", "restore-proxy"}; // the idle previous session
        expected.insert(expected.end(), row.calls.begin(), row.calls.end());
        EXPECT_EQ(harness.calls.all(), expected);

        // A successful first check ends the proof loop, so there is exactly one. The assertion has
        // to stop the test on an empty list, because front() below would then be undefined.
        ASSERT_EQ(harness.healthCalls.size(), 1u);
        const SessionHarness::HealthCall& check = harness.healthCalls.front();
        EXPECT_EQ(check.interfaceName, row.checkedInterface);
        EXPECT_EQ(check.capturePort, 10889);
        EXPECT_EQ(check.healthPort, 10890);
        // The check must use the same password as the state keeps in coreHealthProxy below; with
        // two different ones, later checks through the core would not match what the start proved.
        EXPECT_EQ(check.password, harness.expectedPassword());
        EXPECT_DOUBLE_EQ(check.timeoutSeconds, 6.0);

        harness.service.withState([&](const XrayServiceState& state) {
            // This leaves only the lambda, not the test: it keeps a null process from being
            // dereferenced in the next line, and the journal and file checks after the lambda
            // still run.
            ASSERT_TRUE(state.process);
            EXPECT_TRUE(state.process->isRunning());
            EXPECT_EQ(state.backend, row.backend);
            EXPECT_EQ(state.coreHealthProxy, (TunnelHealth::CoreProxy{10890, harness.expectedPassword()}));
            // The lease belongs to both tunnel backends and the bridge to the mixed one alone; the
            // system proxy must hold neither.
            EXPECT_EQ(state.dnsLease != nullptr, row.backend != ConnectionBackend::systemProxy);
            EXPECT_EQ(state.bridge != nullptr, row.backend == ConnectionBackend::singBoxTUN);
            EXPECT_TRUE(state.logHandle);
            EXPECT_FALSE(state.retirementUnconfirmed);
        });
        EXPECT_EQ(harness.lastJournalText(), row.healthLine);
        // The routes line is searched for in the whole journal because the health line is written
        // after it. It must be absent for the system proxy, which waits for no routes.
        const std::vector<std::string> lines = harness.journalLines();
        const bool routesLine = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("] tunnel.routes-ready; ipv4=true; ipv6=true; elapsed-ms=100") != std::string::npos;
        });
        EXPECT_EQ(routesLine, row.backend != ConnectionBackend::systemProxy);
        // The directory and the files in it are for their owner only: the runtime document holds
        // the settings of the connection.
        EXPECT_EQ(fileMode(harness.paths.helperStateDirectory), 0700u);
        EXPECT_EQ(fileMode(harness.paths.helperStateDirectory / "runtime.json"), 0600u);
        if (row.backend == ConnectionBackend::singBoxTUN) {
            EXPECT_EQ(fileMode(harness.paths.helperStateDirectory / "sing-box.json"), 0600u);
            std::ifstream document(harness.paths.helperStateDirectory / "sing-box.json");
            const std::string text((std::istreambuf_iterator<char>(document)), std::istreambuf_iterator<char>());
            // The sing-box document has to name the interface that the lookup found, here utun4,
            // and not a fixed one.
            EXPECT_THAT(text, HasSubstr("\"utun4\""));
        }
    }
}

// Refusals before a core of the new session runs: the reply names the problem and nothing is torn down beyond
// the previous session's own stop.
TEST(StartCommand, RefusalsBeforeLaunchTearNothingDown) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> arrange;
        ConnectionBackend backend;
        std::optional<std::string> configBase64; // none: the fixture's document
        std::string message;
        // Tells on which side of the previous session's stop the refusal falls. A bad document or
        // a retained child is refused first, with no calls at all, so a live session would survive
        // it. Ports, other VPNs, the physical interface and the launch come after the stop: the
        // previous session's own Xray listens on 10889 and 10890, and an earlier look would find
        // them taken by it.
        bool previousStopped;
    };
    const std::vector<Case> cases = {
        {"no configuration", nullptr, ConnectionBackend::xrayTUN, std::string("\x01"), "Не передана конфигурация Xray.",
         false},
        {"not base64", nullptr, ConnectionBackend::xrayTUN, std::string("e30"), "Не передана конфигурация Xray.",
         false},
        {"refused by the allow-list", nullptr, ConnectionBackend::xrayTUN, encodeBase64("{}"),
         "Системный компонент отклонил небезопасную конфигурацию.", false},
        {"a retained runtime child", [](SessionHarness& h) { h.retainedChild = true; }, ConnectionBackend::xrayTUN,
         std::nullopt, "Остановка предыдущего соединения не подтверждена. Повторите отключение.", false},
        {"10889 taken, sing-box", [](SessionHarness& h) { h.network.takenPorts = {10889}; },
         ConnectionBackend::singBoxTUN, std::nullopt,
         "Локальный порт прокси занят. Закройте другой процесс, использующий порт 10889.", true},
        {"10889 taken, system proxy", [](SessionHarness& h) { h.network.takenPorts = {10889}; },
         ConnectionBackend::systemProxy, std::nullopt,
         "Локальный порт прокси занят. Закройте другой процесс, использующий порт 10889.", true},
        {"10890 taken", [](SessionHarness& h) { h.network.takenPorts = {10890}; }, ConnectionBackend::xrayTUN,
         std::nullopt,
         "Локальный порт проверки VPN 10890 занят. Закройте использующее его приложение и повторите подключение.",
         true},
        {"another VPN", [](SessionHarness& h) { h.network.otherVPN = "wg0"; }, ConnectionBackend::xrayTUN, std::nullopt,
         "Обнаружен другой активный VPN. Отключите его и подключите Quenvar снова.", true},
        {"tunnel address on another interface", [](SessionHarness& h) { h.network.foreignTunnelAddress = "tun0"; },
         ConnectionBackend::singBoxTUN, std::nullopt,
         "Адрес туннеля занят другим интерфейсом. Отключите другой VPN и повторите подключение.", true},
        {"default route through a tunnel, system proxy", [](SessionHarness& h) { h.network.defaultRoute = "utun9"; },
         ConnectionBackend::systemProxy, std::nullopt, "Не найден физический сетевой интерфейс.", true},
        {"default route on loopback, sing-box", [](SessionHarness& h) { h.network.defaultRoute = "lo"; },
         ConnectionBackend::singBoxTUN, std::nullopt, "Не найден физический сетевой интерфейс.", true},
        {"no Xray executable", [](SessionHarness& h) { h.removeTool("xray"); }, ConnectionBackend::xrayTUN,
         std::nullopt, "The core xray could not be launched (execve): No such file or directory", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        if (row.arrange) {
            row.arrange(harness);
        }
        std::optional<std::string> document = row.configBase64;
        // The column has three meanings. "\x01" stands for no document at all and is turned into
        // an empty optional; an empty optional is filled with the harness's document for the row's
        // backend; other text, such as "e30", goes to the session as it is. The order matters:
        // resetting first and filling in a separate step would replace the wanted absence with a
        // valid document.
        if (document && *document == "\x01") {
            document.reset();
        } else if (!document) {
            document = harness.configuration(withBackend(row.backend));
        }
        // The session is called directly because the harness's own start builds a valid document
        // from settings. The generation is read right before the call, so none of these refusals
        // can come from a cancellation.
        const HelperResponse reply = harness.session->start(document, harness.service.cancellationGeneration());
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.running);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_EQ(harness.calls.all(),
                  row.previousStopped ? Calls({"retire-retained", "routes-gone", "restore-proxy"}) : Calls{});
        EXPECT_FALSE(harness.xray());
        EXPECT_TRUE(harness.healthCalls.empty());
        // The log must not stay open after a refusal, even in the last row, where the launch
        // itself was tried and failed.
        harness.service.withState([](const XrayServiceState& state) { EXPECT_FALSE(state.logHandle); });
    }
}

// Each row first brings up a session, so that a refused list can be shown to leave it running.
// Validation covers the whole list: one bad entry beside a good one is enough to refuse the start.
TEST(StartCommand, ExcludedPathsAreCheckedBeforeThePreviousSessionStops) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool accepted;
    };
    // One above the limit of 128. All entries are the same path, so the limit applies to the list
    // as sent, with repeats counted.
    std::vector<std::string> many(129, "/Applications/Tool.app");
    // A letter and a combining acute accent: one character of two scalars.
    const auto accented = [](int count) {
        // The slash counts too: accented(1022) is 1023 characters and is accepted, although it has
        // 1 + 1022 * 2 = 2045 scalars and 1 + 1022 * 3 = 3067 bytes. accented(1023) makes 1024
        // characters and is refused. A limit that counted bytes or scalars would turn the first
        // one away.
        std::string text = "/";
        for (int index = 0; index < count; ++index) {
            text += "e\xcc\x81";
        }
        return text;
    };
    const std::vector<Case> cases = {
        {"128 paths", std::vector<std::string>(128, "/Applications/Tool.app"), true},
        {"129 paths", many, false},
        {"a relative path", {"/usr/bin/ssh", "Applications/Tool.app"}, false},
        {"a path with a newline", {"/usr/bin/ssh\n/bin/sh"}, false},
        {"1023 characters", {"/" + std::string(1022, 'a')}, true},
        {"1024 characters", {"/" + std::string(1023, 'a')}, false},
        {"1023 characters of two bytes each",
         {"/" +
          [] {
              std::string text;
              // Together with the slash this is 1023 characters in 1 + 1022 * 2 = 2045 bytes, so a
              // limit on bytes would wrongly refuse it.
              for (int index = 0; index < 1022; ++index) {
                  text += "\xc3\xa9";
              }
              return text;
          }()},
         true},
        {"1023 characters of two scalars each", {accented(1022)}, true},
        {"1024 characters of two scalars each", {accented(1023)}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        ASSERT_TRUE(harness.start().ok);
        const std::shared_ptr<CoreProcess> running = harness.xray();
        // Drops the calls of the first start, so the list below holds only what the second one
        // did.
        harness.calls.clear();

        HelperBackendSettings settings = withBackend(ConnectionBackend::singBoxTUN);
        settings.filterMode = AppRoutingMode::bypass;
        settings.excludedPaths = row.paths;
        const HelperResponse reply = harness.start(settings);
        if (row.accepted) {
            EXPECT_TRUE(reply.ok) << reply.message;
            // An accepted list replaces the running session, so the checks that it was left alone
            // apply to refusals only.
            continue;
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "Некорректный список исключений приложений.");
        EXPECT_THAT(harness.calls.all(), IsEmpty());
        // Comparing the pointer as well as the running flag shows that it is the same core, not
        // one restarted with equal settings.
        EXPECT_EQ(harness.xray(), running);
        EXPECT_TRUE(running->isRunning());
    }
}

// The helper has to keep hold of the directory it checked and create files relative to it. Opening
// them by the full path again would follow the name to whichever directory bears it by then.
TEST(StartCommand, WritesTheRuntimeFilesIntoTheDirectoryItChecked) {
    SessionHarness harness;
    // Missing parents are the system's directories: 0755 whatever the umask.
    harness.directory.setUmask(0);
    const std::filesystem::path state = harness.paths.helperStateDirectory;
    const std::filesystem::path checked = state.parent_path() / "QuenvarVPN.checked";
    // Between the directory's checks and the launch, another directory takes its name; the files still go into the
    // one that was checked.
    harness.onSpawnThread = [&](const std::function<void()>& launch) {
        // The mixed backend launches two cores, so this hook runs twice, and the swap must happen
        // only at the first launch. A second rename would move the substitute directory, not the
        // checked one.
        if (!std::filesystem::exists(checked)) {
            std::filesystem::rename(state, checked);
            std::filesystem::create_directory(state);
        }
        launch();
    };
    harness.rebuild();
    // The modes below say something only if the start itself creates these directories; one that
    // already existed would keep the mode it had.
    ASSERT_FALSE(std::filesystem::exists(harness.directory.path("var")));

    const HelperResponse reply = harness.start(withBackend(ConnectionBackend::singBoxTUN));
    EXPECT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(fileMode(harness.directory.path("var")), 0755u);
    EXPECT_EQ(fileMode(harness.directory.path("var/lib")), 0755u);
    EXPECT_EQ(fileMode(checked), 0700u);
    // Both files must be found under the new name and neither in the substitute. sing-box.json is
    // the stricter proof: it names the tunnel, which is looked up only once Xray runs, and so
    // after the swap.
    for (const char* name : {"runtime.json", "sing-box.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fileMode(checked / name), 0600u);
        EXPECT_FALSE(std::filesystem::exists(state / name));
    }
    EXPECT_THAT(harness.directory.readFile("var/lib/QuenvarVPN.checked/runtime.json"), HasSubstr("quenvar-health"));
}

// The same taken port and the same default route each refuse a start of another backend in the
// table of refusals; here both are set at once and must not matter.
TEST(StartCommand, XrayTUNNeedsNeitherThePort10889NorAPhysicalInterface) {
    SessionHarness harness;
    harness.network.takenPorts = {10889};
    harness.network.defaultRoute = "utun9";
    const HelperResponse reply = harness.start();
    EXPECT_TRUE(reply.ok) << reply.message;
}

// Failures once Xray runs: the reply carries the failure's text and the session is torn down again, undoing only
// what was done.
TEST(StartCommand, ReadinessFailuresTearTheSessionDown) {
    struct Case {
        const char* name;
        ConnectionBackend backend;
        std::function<void(SessionHarness&)> arrange;
        std::string message;
        // Compared with the calls from the second teardown on. The first, at index 0, is the stop
        // of the idle previous session that each start performs.
        Calls teardown;
    };
    const std::string httpsText = "Туннель создан, но проверка HTTPS через VPN не прошла за 12 секунд. Соединение "
                                  "остановлено. Попробуйте другую локацию; причины проверки доступны в логах.";
    const std::vector<Case> cases = {
        {"Xray exits before opening 10890", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             h.setXray({{}, 23, std::nullopt});
             h.network.corePorts = {};
         },
         "Xray не открыл защищённую проверку VPN. Подробности доступны в логах.", xrayTeardown},
        {"Xray never opens 10890", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             // 10890 alone stays closed. Other rows leave out 10889 or the DNS port 10891 in the
             // same way, and each closed port has its own text, so the reply tells which wait
             // failed.
             h.network.corePorts = {10889, 10891};
         },
         "Xray не открыл защищённую проверку VPN. Подробности доступны в логах.", xrayTeardown},
        {"Xray never opens 10889", ConnectionBackend::systemProxy,
         [](SessionHarness& h) { h.network.corePorts = {10890}; },
         "Xray не открыл локальный SOCKS-порт. Подробности доступны в логах.", xrayTeardown},
        {"Xray exits after opening its ports", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             // The scripted core runs until this file appears, which lets the test choose the
             // moment of its exit: after the ports have opened and before the tunnel is found.
             const std::filesystem::path exitNow = h.directory.path("exit-now");
             h.setXray({"Failed to start: tun: operation not permitted", 1, exitNow});
             h.expectedLastWords = "Failed to start: tun: operation not permitted";
             // The core ends while its tunnel is looked for.
             h.network.onTunnelLookup = [&h, exitNow] {
                 if (std::shared_ptr<CoreProcess> core = h.xray()) {
                     std::ofstream{exitNow};
                     // Waiting for the exit inside the lookup settles the order: when the lookup
                     // returns, the core is already gone, and the start must report its last words
                     // and not the text for a tunnel that is not ready.
                     core->waitForExit(10s);
                 }
             };
         },
         "] Failed to start: tun: operation not permitted", xrayTeardown},
        {"no tunnel", ConnectionBackend::xrayTUN, [](SessionHarness& h) { h.network.tunnelAppears = false; },
         "Xray запущен, но интерфейс или системные маршруты туннеля не готовы.", xrayTeardown},
        {"tunnel not named utun", ConnectionBackend::singBoxTUN,
         [](SessionHarness& h) { h.network.tunnelName = "tun0"; },
         "Xray запущен, но интерфейс или системные маршруты туннеля не готовы.", mixedTeardown},
        {"a route leaves the tunnel", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) { h.network.ipv6RouteLeaksOnRecheck = true; },
         "Системные маршруты не ведут в Quenvar. Возможно, мешает другой VPN.", xrayTeardown},
        {"no sing-box executable", ConnectionBackend::singBoxTUN, [](SessionHarness& h) { h.removeTool("sing-box"); },
         "The core sing-box could not be launched (execve): No such file or directory", mixedTeardown},
        {"DNS port never opens", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             // 10891, the DNS port, stays closed. No lease has been taken at that point, hence the
             // teardown without "dns-remove" and "dns-end", and the reply can say that other DNS
             // settings are unchanged.
             h.network.corePorts = {10889, 10890};
         },
         "Локальный DNS VPN не запустился. Проверьте диагностику; настройки другого DNS не изменены.", xrayTeardown},
        {"DNS lease refused", ConnectionBackend::xrayTUN, [](SessionHarness& h) { h.refuseDNS = true; },
         std::string(dnsLeaseErrorDescription), xrayTeardown},
        {"HTTPS fails until the deadline", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             h.healthOutcome = [] {
                 return failingOutcome();
             };
         },
         httpsText, xrayLeaseTeardown},
        {"system DNS failed, then the deadline",
         ConnectionBackend::singBoxTUN,
         [](SessionHarness& h) {
             // The transport passed while the system DNS failed, which is what lets the reply say
             // that the server answered but DNS did not.
             h.healthOutcome = [] {
                 return failingOutcome(true);
             };
         },
         "Сервер VPN ответил, но проверка DNS через VPN не прошла. Соединение остановлено. Повторите подключение или "
         "попробуйте другую локацию. Если ошибка повторится, отправьте журнал из настроек Quenvar VPN → Диагностика "
         "в поддержку.",
         {"retire-retained", "routes-gone", "retire sing-box 2000/1000", "retire xray 3000/1000", "restore-proxy",
          "dns-remove", "dns-end"}},
        {"a check that could not join its curl children", ConnectionBackend::xrayTUN,
         [](SessionHarness& h) {
             // The DNS failure is reported here too, but by a check that did not join its
             // children. Such a check is not used to blame DNS, so the general HTTPS text is
             // expected.
             h.healthOutcome = [] {
                 return failingOutcome(true, false);
             };
         },
         httpsText, xrayLeaseTeardown},
        {"no answer through the system proxy", ConnectionBackend::systemProxy,
         [](SessionHarness& h) {
             h.healthOutcome = [] {
                 return failingOutcome();
             };
         },
         "Нет ответа через системный прокси. Настройки сети не изменены.", xrayTeardown},
        {"another proxy configured", ConnectionBackend::systemProxy,
         [](SessionHarness& h) { h.applyProxyError = proxyConflictError(); },
         "Уже настроен другой системный прокси. Quenvar не будет менять его настройки.", xrayTeardown},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        row.arrange(harness);
        harness.rebuild();
        const HelperResponse reply = harness.start(withBackend(row.backend));
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.running);
        // A core's log line begins with a bracketed prefix that varies from run to run. A leading
        // "]" in the expected text therefore asks for a comparison of the ending, plus a look at
        // the opening bracket; other texts must match in full.
        if (row.message.front() == ']') {
            EXPECT_THAT(reply.message, EndsWith(row.message));
            EXPECT_EQ(reply.message.front(), '[');
        } else {
            EXPECT_EQ(reply.message, row.message);
        }
        EXPECT_EQ(harness.calls.fromTeardown(1), row.teardown);
        harness.service.withState([](const XrayServiceState& state) {
            // Whichever step failed, the state must end up empty. A field left behind would make
            // the next start or stop act on a session that no longer exists.
            EXPECT_FALSE(state.process || state.bridge || state.dnsLease || state.logHandle || state.coreHealthProxy);
            EXPECT_FALSE(state.retirementUnconfirmed);
        });
        EXPECT_EQ(harness.lastJournalText(), "tunnel.stopped; user-or-cleanup=true");
    }
}

TEST(StartCommand, TheProofLoopRunsUntilTheDeadlineAndJournalsItsEnd) {
    SessionHarness harness;
    harness.healthAttempt = 1000ms;
    harness.healthOutcome = [] {
        return failingOutcome();
    };
    const HelperResponse reply = harness.start();
    EXPECT_FALSE(reply.ok);
    // 12 s of one-second attempts: the last starts with 1 s left and time-outs shrink to the time left.
    ASSERT_EQ(harness.healthCalls.size(), 12u);
    // Attempt i starts i seconds into the 12, and its time-out is the smaller of 6 s and the time
    // left: index 0 has 12 s left and gets 6, index 7 gets 12 - 7 = 5, index 11 gets 1.
    EXPECT_DOUBLE_EQ(harness.healthCalls[0].timeoutSeconds, 6.0);
    EXPECT_DOUBLE_EQ(harness.healthCalls[7].timeoutSeconds, 5.0);
    EXPECT_DOUBLE_EQ(harness.healthCalls[11].timeoutSeconds, 1.0);
    const std::vector<std::string> lines = harness.journalLines();
    // Guards the index below: size() - 2 is unsigned and would wrap round for a shorter journal.
    // The health line is the last but one because the teardown adds its "tunnel.stopped" line
    // after it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], EndsWith("] tunnel.health; ok=false; core-running=true; source=startup-tun"));
}

// A check that fails almost at once would otherwise be repeated without pause, up to 12000 / 10 =
// 1200 times before the deadline. The 120 ms attempts of the next test are slow enough to be
// repeated.
TEST(StartCommand, ATooFastAttemptEndsTheProofLoop) {
    SessionHarness harness;
    harness.healthAttempt = 10ms;
    harness.healthOutcome = [] {
        return failingOutcome();
    };
    EXPECT_FALSE(harness.start().ok);
    EXPECT_EQ(harness.healthCalls.size(), 1u);
}

TEST(StartCommand, PathsPassedInSeparateAttemptsAddUp) {
    SessionHarness harness;
    int attempt = 0;
    harness.healthOutcome = [&attempt] {
        TunnelHealth::Outcome outcome;
        // The first attempt passes transport and the second capture, and neither reports both. The
        // start has to keep the passed paths across attempts; judged singly, the first one would
        // be a failure like those that run into the deadline.
        outcome.passedPaths = {attempt++ == 0 ? TunnelHealth::Path::transport : TunnelHealth::Path::capture};
        return outcome;
    };
    const HelperResponse reply = harness.start();
    EXPECT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(harness.healthCalls.size(), 2u);
}

// A "stop" that arrives while a start runs: the start gives up at its next look at the generation, with the text
// of the phase it is in.
TEST(StartCommand, CancellationAnswersWithThePhasesText) {
    struct Case {
        const char* name;
        ConnectionBackend backend;
        // Receives the function that raises the cancellation and hangs it on the hook of the phase
        // under test.
        std::function<void(SessionHarness&, std::function<void()>)> arrange;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"health-port wait", ConnectionBackend::xrayTUN,
         [](SessionHarness& h, std::function<void()> stop) {
             // With no port open this wait cannot end in success, so the start goes on only by
             // noticing the stop.
             h.network.corePorts = {};
             h.onPortPoll = [stop](std::uint16_t port) {
                 if (port == 10890) {
                     stop();
                 }
             };
         },
         "Xray не открыл защищённую проверку VPN. Подробности доступны в логах."},
        {"SOCKS-port wait", ConnectionBackend::singBoxTUN,
         [](SessionHarness& h, std::function<void()> stop) {
             // The ports do open here, and the stop falls into the poll of 10889. The answer is
             // nevertheless the DNS text and not the one about the SOCKS port, which the system
             // proxy gives when 10889 never opens.
             h.onPortPoll = [stop](std::uint16_t port) {
                 if (port == 10889) {
                     stop();
                 }
             };
         },
         "Локальный DNS VPN не запустился. Проверьте диагностику; настройки другого DNS не изменены."},
        {"tunnel wait", ConnectionBackend::xrayTUN,
         [](SessionHarness& h, std::function<void()> stop) { h.network.onTunnelLookup = stop; },
         "Локальный DNS VPN не запустился. Проверьте диагностику; настройки другого DNS не изменены."},
        {"DNS lease", ConnectionBackend::xrayTUN,
         [](SessionHarness& h, std::function<void()> stop) { h.onDNSAdd = stop; }, "Подключение отменено."},
        {"HTTPS proof", ConnectionBackend::xrayTUN,
         [](SessionHarness& h, std::function<void()> stop) { h.onHealthCheck = stop; }, "Подключение отменено."},
        {"proxy proof", ConnectionBackend::systemProxy,
         [](SessionHarness& h, std::function<void()> stop) { h.onHealthCheck = stop; },
         "Нет ответа через системный прокси. Настройки сети не изменены."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SessionHarness harness;
        bool raised = false;
        row.arrange(harness, [&] {
            // Hooks can fire many times, so the generation is raised once, and only while this
            // session's Xray exists: there is then a core to retire, and the teardown counted
            // below is the one after the cancellation.
            if (!raised && harness.xray()) {
                raised = true;
                harness.service.raiseCancellationGeneration();
            }
        });
        harness.rebuild();
        const HelperResponse reply = harness.start(withBackend(row.backend));
        // Some of these texts also belong to ordinary failures. Without this check a row could
        // pass although its hook was never reached.
        EXPECT_TRUE(raised);
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.running);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_FALSE(harness.xray());
        // The rows differ in backend and in how far they got, so the full lists differ as well.
        // Counting shows what they share: one retirement of Xray, one restore of the proxy, and no
        // proxy applied after the stop.
        const Calls teardown = harness.calls.fromTeardown(1);
        EXPECT_EQ(std::count(teardown.begin(), teardown.end(), "retire xray 3000/1000"), 1);
        EXPECT_EQ(std::count(teardown.begin(), teardown.end(), "restore-proxy"), 1);
        EXPECT_EQ(std::count(teardown.begin(), teardown.end(), "apply-proxy"), 0);
    }
}

TEST(StartCommand, AStartOvertakenWhileQueuedLeavesTheRunningSessionAlone) {
    SessionHarness harness;
    ASSERT_TRUE(harness.start().ok);
    const std::shared_ptr<CoreProcess> running = harness.xray();
    harness.calls.clear();

    // Must be read before the raise. The start then carries a generation one step behind the
    // current one, as if it had been accepted before the stop came in, and has to give up before
    // its first teardown step.
    const std::uint64_t accepted = harness.service.cancellationGeneration();
    harness.service.raiseCancellationGeneration(); // the stop's arrival, while the start waits for the queue
    const HelperResponse reply = harness.session->start(harness.configuration(), accepted);
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.running);
    EXPECT_EQ(reply.message, "Подключение отменено.");
    EXPECT_THAT(harness.calls.all(), IsEmpty());
    EXPECT_EQ(harness.xray(), running);
    EXPECT_TRUE(running->isRunning());
}

TEST(StartCommand, ASecondStartReplacesTheFirstSession) {
    SessionHarness harness;
    ASSERT_TRUE(harness.start(withBackend(ConnectionBackend::singBoxTUN)).ok);
    // Holding the pointer keeps the old core's object alive after the session lets go of it, so it
    // can still be asked whether it runs, and the new core cannot reuse its address and compare
    // equal.
    const std::shared_ptr<CoreProcess> first = harness.xray();
    harness.calls.clear();
    const HelperResponse reply = harness.start(withBackend(ConnectionBackend::systemProxy));
    EXPECT_TRUE(reply.ok) << reply.message;
    // The old session is undone completely, both cores and then the DNS lease, before the new one
    // applies its proxy. Mixing the two would let the old teardown undo settings of the new
    // session.
    EXPECT_EQ(harness.calls.all(),
              Calls({"retire-retained", "routes-gone", "retire sing-box 2000/1000", "retire xray 3000/1000",
                     "restore-proxy", "dns-remove", "dns-end", "apply-proxy"}));
    EXPECT_FALSE(first->isRunning());
    EXPECT_NE(harness.xray(), first);
}

// A core's parent-death signal follows the thread that spawned it: a start that runs elsewhere still launches its
// cores on the long-lived spawn thread, so they outlive the thread the start ran on.
TEST(StartCommand, CoresOutliveTheThreadTheStartRanOn) {
    for (const ConnectionBackend backend : {ConnectionBackend::xrayTUN, ConnectionBackend::singBoxTUN}) {
        SCOPED_TRACE(std::string(displayName(backend)));
        // Declared before the harness and so destroyed after it: the thread on which the cores are
        // launched must not end while the harness still holds them.
        OperationsQueue spawnThread;
        SessionHarness harness;
        std::atomic<int> launches = 0;
        harness.onSpawnThread = [&](const std::function<void()>& launch) {
            ++launches;
            spawnThread.runOnWorker(launch);
        };
        harness.rebuild();
        HelperResponse reply;
        // The thread that ran the start has ended once join() returns, so a core launched on it
        // would now get its death signal. The join also puts the write to reply before the reads
        // below.
        std::thread([&] { reply = harness.start(withBackend(backend)); }).join();
        ASSERT_TRUE(reply.ok) << reply.message;
        // Each core goes through the hook once, so a launch that bypassed the spawn thread would
        // show up as a lower count.
        EXPECT_EQ(launches, backend == ConnectionBackend::singBoxTUN ? 2 : 1);
        // The signal and the exit it causes take a moment; an immediate look could still find a
        // doomed core running.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(harness.xray()->isRunning());
        if (backend == ConnectionBackend::singBoxTUN) {
            EXPECT_TRUE(harness.singBox()->isRunning());
        }
        // Stops the cores while the spawn thread and the launch counter still exist, since both
        // are used by the hook that the harness keeps.
        EXPECT_TRUE(harness.session->stop().ok);
    }
}

} // namespace
} // namespace quenvar
