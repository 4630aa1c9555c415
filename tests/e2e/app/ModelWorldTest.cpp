// The application's model against the real helper daemon and the stand-in cores, in the namespace world: the model
// runs in a process started inside the client namespaces, where the daemon's socket and the tunnel are. It adopts,
// connects with a location refreshed from the service fake, reconnects for new settings, stops before an update and
// removes its subscription; it imports a token link through our protected runtime, and an import whose captured link
// goes down is cancelled; the window on the model, in an X server of its own, imports a typed link, selects a clicked
// row, connects and disconnects with Ctrl+Return and stores nothing of an invalid link; and the real QuenvarVPN,
// installed as the pinned client, is admitted while a copy started with LD_PRELOAD is not.
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Paths.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/ApplicationRun.h"
#include "tests/support/ClientCaller.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/XvfbServer.h"
#include "tests/unit/app/NativeDocumentFixtures.h"
#include "tests/unit/config/LocationFixtures.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// These texts are compared with the application's output in full or as a prefix, so a change of
// wording there has to be made here too.
constexpr std::string_view uncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";
constexpr std::string_view restoredText = "Связь с системным компонентом восстановлена. Туннель запущен.";
constexpr std::string_view stoppedText = "Туннель остановлен. Откройте диагностику или подключитесь повторно.";
// One home for all the model processes of a test: what one model stores, the next one started
// finds.
constexpr const char* modelHome = "/root/model-home";

// The model driver (tests/support/modeldriver) as a child with a pipe each way, spawned from a thread inside the
// client namespaces, with `arguments` after its name. Every line it reports is kept.
class ModelProcess {
public:
    // Builds the child's descriptors, environment and arguments completely before the spawn. The
    // namespaces are those of the calling thread, which is why startModel constructs it inside
    // inClient.
    explicit ModelProcess(std::vector<std::string> arguments = {}) {
        std::filesystem::create_directories(modelHome);
        int input[2];
        int output[2];
        // Close-on-exec keeps these ends out of other programs started meanwhile. The copies that
        // dup2 makes on the child's 0 and 1 do not carry the flag and survive the exec.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("model process: pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string errors = std::string(modelHome) + "/driver.log";
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The actions run in the order they were added. This one must stay last: closing
        // everything from 3 up any earlier would take the pipe ends away before they are copied to
        // 0 and 1.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The child's whole environment; nothing of the test's own gets through. The C locale also
        // keeps system error texts in English, which a comparison with an errno text relies on.
        std::vector<std::string> environment = {
            std::string("HOME=") + modelHome,
            std::string("XDG_DATA_HOME=") + modelHome + "/data",
            std::string("XDG_CONFIG_HOME=") + modelHome + "/config",
            std::string("XDG_CACHE_HOME=") + modelHome + "/cache",
            "PATH=/usr/bin:/bin",
            "LC_ALL=C",
        };
        // The array points into the strings of `environment`, so that vector must stay unchanged
        // until the spawn has returned. The same holds for `argv` and `arguments`.
        std::vector<char*> variables;
        for (std::string& variable : environment) {
            variables.push_back(variable.data());
        }
        variables.push_back(nullptr);
        std::string program = QUENVAR_MODEL_DRIVER;
        // The program's own path goes in front as argv[0]; the caller passes only what follows it.
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), variables.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // The child's ends are closed on this side by now, so the driver's exit can show up as end
        // of file in readReports.
        in_ = input[1];
        out_ = output[0];
        if (spawned != 0) {
            throw std::runtime_error(std::string("model process: spawn: ") + std::strerror(spawned));
        }
    }

    ~ModelProcess() { end(); }

    // Asks the driver to quit, kills it when it does not, and reaps it.
    void end() {
        // Makes a second call harmless. Tests call end themselves before they look at files or
        // leftovers, and the destructor calls it again.
        if (pid_ <= 0) {
            return;
        }
        send("quit");
        // With WNOHANG, waitpid gives 0 while the driver still runs and its pid once it has been
        // reaped. A driver that outlasts the five seconds is killed and then waited for without a
        // limit.
        const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        ::close(in_);
        ::close(out_);
    }

    void send(const std::string& command) {
        const std::string line = command + "\n";
        // A command is one line, and a partial write counts as not taken. The failure is recorded
        // without leaving the test, so the wait that follows runs into its time limit.
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "the model driver took no command";
        }
    }

    // The first report from now on that matches, or none within the time.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
        // One deadline covers all the reads, so a stream of reports that do not match cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Every report looked at is used up, matching or not. After connecting, a text and
            // connected, a wait for connected moves past all three, and a later wait for that text
            // finds nothing. Waits must therefore follow the order in which the driver reports.
            while (next_ < reports_.size()) {
                const Json& report = reports_[next_++];
                if (match(report)) {
                    return report;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remaining time is tested first, since a negative timeout would make poll wait
            // without end. A closed pipe ends the wait early, with the same empty answer as a
            // timeout.
            if (left <= 0ms || !readReports(left)) {
                return std::nullopt;
            }
        }
    }

    std::optional<Json> waitForState(const std::string& phase, std::chrono::milliseconds timeout = 20s) {
        return waitFor([&](const Json& report) { return report["event"] == "state" && report["phase"] == phase; },
                       timeout);
    }
    // The text has to match in full; textsStartingWith is there for texts with a variable ending.
    std::optional<Json> waitForText(std::string_view text, std::chrono::milliseconds timeout = 20s) {
        return waitFor(
            [&](const Json& report) { return report["event"] == "diagnostics" && report["text"] == std::string(text); },
            timeout);
    }
    // Runs the start-up and gives the state it ended in.
    Json startUp() {
        send("start");
        // States reported during the start-up are passed over here, but they stay in reports_,
        // where lastState finds the newest one.
        if (!waitFor([](const Json& report) { return report["event"] == "started"; }, 30s)) {
            ADD_FAILURE() << "the start-up did not end";
        }
        return lastState();
    }
    // The run's lines of the diagnostics history.
    std::vector<std::string> historyLines(std::string_view containing) {
        // The driver answers on request, so this also uses up the reports that came before the
        // answer. An empty `containing` is found in every line and gives the whole history.
        send("history");
        const std::optional<Json> history =
            waitFor([](const Json& report) { return report["event"] == "history"; }, 10s);
        std::vector<std::string> lines;
        if (!history) {
            ADD_FAILURE() << "no history";
            return lines;
        }
        std::istringstream text(history->at("text").get<std::string>());
        for (std::string line; std::getline(text, line);) {
            if (line.find(containing) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Searches backwards through all reports, used up or not, and reads nothing new from the pipe.
    // To see a recent change, wait or collect first. Before the first state it gives an empty
    // object.
    Json lastState() const {
        for (auto report = reports_.rbegin(); report != reports_.rend(); ++report) {
            if ((*report)["event"] == "state") {
                return *report;
            }
        }
        return Json::object();
    }
    // Reports so far that are status texts beginning with `prefix`.
    std::size_t textsStartingWith(std::string_view prefix) const {
        std::size_t count = 0;
        for (const Json& report : reports_) {
            // The event is tested first, because other reports need not have a text. Counting
            // starts at the beginning of the process, so an expected 1 also rules out an earlier
            // occurrence.
            count += report["event"] == "diagnostics" && report["text"].get<std::string>().starts_with(prefix) ? 1 : 0;
        }
        return count;
    }
    // Reads whatever comes within the time.
    void collect(std::chrono::milliseconds time) {
        // A match that never succeeds makes waitFor read until the time is up, and uses up
        // everything that came.
        waitFor([](const Json&) { return false; }, time);
    }

private:
    bool readReports(std::chrono::milliseconds timeout) {
        pollfd ready{out_, POLLIN, 0};
        // Zero means the time ran out and a negative value an error; either way there is nothing
        // to read.
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        // A read can end in the middle of a line. The rest stays in pending_ and is completed by
        // the next read: {"event":"st followed by ate"} and a line feed gives one report.
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            reports_.push_back(Json::parse(pending_.substr(0, end)));
            pending_.erase(0, end + 1);
        }
        // True means that bytes came, not that a line was completed; waitFor just goes round
        // again.
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<Json> reports_;
    // Index of the first report that waitFor has not looked at yet; it only moves forward.
    std::size_t next_ = 0;
};

// The model is handed out by pointer, because a copy would hold the same pid and descriptors and
// end the process twice.
std::unique_ptr<ModelProcess> startModel(const HelperDaemonWorld& daemon, std::vector<std::string> arguments = {}) {
    std::unique_ptr<ModelProcess> model;
    daemon.inClient([&] { model = std::make_unique<ModelProcess>(std::move(arguments)); });
    return model;
}

void startXrayTUN(HelperDaemonWorld& daemon) {
    const HelperResponse started = daemon.start(startConfiguration(ConnectionBackend::xrayTUN));
    // A failed ASSERT leaves only this function. The test goes on and fails at its next
    // expectation, with the daemon's journal already printed.
    ASSERT_TRUE(started.ok) << started.message << "\n" << journal(daemon);
    ASSERT_TRUE(started.running);
}

// The tunnel is started by a client other than the model, so whatever the model knows of it comes
// from its start-up and its probes.
TEST(ModelWorld, TheRunningTunnelIsAdoptedAtStartUpAndAStopByAnotherClientFailsItWithinFiveSeconds) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    startXrayTUN(daemon);

    const auto model = startModel(daemon);
    const Json adopted = model->startUp();
    EXPECT_EQ(adopted["phase"], "connected");
    EXPECT_EQ(adopted["installed"], true);
    EXPECT_EQ(adopted["uncertain"], false);
    EXPECT_EQ(adopted["connected"], true);
    // The lines begin with something that varies from run to run, so only their ends are compared.
    // ElementsAre also demands that there is exactly one such line.
    EXPECT_THAT(model->historyLines("startup.helper-status;"),
                ::testing::ElementsAre(
                    EndsWith("] [macOS] startup.helper-status; available=true; running=true; version-matches=true")));
    // A single change straight to connected: adoption does not pass through connecting.
    EXPECT_THAT(model->historyLines("session.phase;"),
                ::testing::ElementsAre(EndsWith("] [macOS] session.phase; from=disconnected; to=connected")));
    // Taken as connected now: the tick counts the seconds from there.
    const std::optional<Json> counted =
        model->waitFor([](const Json& report) { return report["event"] == "elapsed" && report["seconds"] == 1; }, 3s);
    EXPECT_TRUE(counted) << "the connected counter does not run";

    // Another client stops the tunnel; the model's status probes find out.
    model->collect(500ms); // past its first probe, so the next one is due within a few seconds
    const HelperResponse stopped = daemon.command("stop");
    ASSERT_TRUE(stopped.ok) << stopped.message;
    // Taken once the daemon has answered, so the limit measures how soon the model notices and not
    // how long the stop takes.
    const auto stoppedAt = std::chrono::steady_clock::now();
    // Waits longer than the five seconds allowed, so that a late reaction is reported as late and
    // not as missing.
    const std::optional<Json> failed = model->waitForState("failed", 10s);
    ASSERT_TRUE(failed) << "the model did not see the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s);
    EXPECT_EQ((*failed)["message"], std::string(stoppedText));
    EXPECT_TRUE(model->waitForText(stoppedText, 1s));
}

TEST(ModelWorld, TheSocketMovedAwayGivesTheNoticeOnceAndMovedBackTheRestoration) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    startXrayTUN(daemon);
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "connected");

    const std::string socket = HelperDaemonWorld::socketPath;
    // Renaming takes the name away but leaves the helper listening on the same socket. New
    // connections fail as if no helper were there, and the rename back restores it without a
    // restart.
    daemon.inClient([&] { std::filesystem::rename(socket, socket + ".away"); });
    // Errno 2 is ENOENT, and its text is the C locale's, which the driver's environment sets.
    const std::string notice = std::string(uncertainText) +
                               " Системный компонент недоступен (socket errno=2: No such file or directory). Он может "
                               "быть не установлен или не запущен.";
    ASSERT_TRUE(model->waitForText(notice, 10s));
    // Two more probes go unanswered; the notice stays the one it was.
    model->collect(8s);
    // The count covers the model's whole run, so a notice repeated by one of the later probes
    // would make it 2.
    EXPECT_EQ(model->textsStartingWith(uncertainText), 1u);
    EXPECT_EQ(model->lastState()["phase"], "connected");
    // An unreachable helper does not count as a stopped tunnel: the phase stays and only the
    // certainty goes.
    EXPECT_EQ(model->lastState()["uncertain"], true);

    daemon.inClient([&] { std::filesystem::rename(socket + ".away", socket); });
    ASSERT_TRUE(model->waitForText(restoredText, 10s));
    EXPECT_EQ(model->lastState()["uncertain"], false);
    EXPECT_EQ(model->lastState()["phase"], "connected");
}

TEST(ModelWorld, DisconnectStopsTheTunnelAndLeavesNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    // Taken with the helper already running and the tunnel not yet up, so the comparison at the
    // end shows what the tunnel alone left behind.
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    startXrayTUN(daemon);
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "connected");

    model->send("disconnect");
    // The progress text precedes the disconnected state. Asking for it afterwards would find it
    // already used up.
    EXPECT_TRUE(model->waitForText("Отключаю Xray TUN…", 5s));
    ASSERT_TRUE(model->waitForState("disconnected", 30s)) << journal(daemon);
    EXPECT_TRUE(model->waitForText("Xray TUN отключён.", 1s));
    EXPECT_EQ(model->lastState()["uncertain"], false);
    // The model is gone before the comparison, so nothing it holds can appear as a leftover.
    model->end();
    expectNothingLeft(daemon, before);
    EXPECT_FALSE(daemon.command("status").running);
}

constexpr std::string_view unavailableText =
    "Не удалось проверить маршрут. Повторите подключение через несколько секунд.";
// The refresh's message with the prefix that the status text carries. Tests compare the bare
// message in the state report and this longer form in the diagnostics.
constexpr std::string_view importRefusedText =
    "Ошибка подписки: Не удалось проверить маршрут. Повторите подключение через несколько секунд.";
// The number the driver's state report gives in "refresh" for a failed refresh; the other values
// used by the tests are declared further down.
constexpr int refreshFailed = 3;

// Imports the link and waits for the refresh to fail; its message, or "no failure".
std::string importFailure(ModelProcess& model, const std::string& link) {
    model.send("import " + link);
    // A state without this value, such as the one while the refresh runs, is passed over.
    // Returning a text even for a timeout lets the caller's comparison print what happened.
    const auto failed = model.waitFor(
        [](const Json& report) { return report["event"] == "state" && report["refresh"] == refreshFailed; }, 30s);
    return failed ? (*failed)["refreshMessage"].get<std::string>() : "no failure";
}

// The helper is running here, so the absence of protected commands comes from the link itself and
// not from a helper that cannot be reached.
TEST(ModelWorld, APlainLinkIsNoImportAndSendsTheHelperNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "disconnected");
    EXPECT_EQ(importFailure(*model, "https://sub.quenvar.net/sub/abc"), unavailableText);
    EXPECT_EQ(model->textsStartingWith(importRefusedText), 1u);
    EXPECT_THAT(model->historyLines("protected-"), ::testing::IsEmpty());
    model->end();
}

// Uses a token link, which would otherwise start an import. The running tunnel is what makes the
// difference, and it must still be running afterwards.
TEST(ModelWorld, ARunningVPNRefusesTheImportBeforeAnyCapture) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();
    startXrayTUN(daemon);
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "connected");
    EXPECT_EQ(importFailure(*model, "https://sub.quenvar.net/AbCdEf0123456789"), unavailableText);
    EXPECT_EQ(model->textsStartingWith(importRefusedText), 1u);
    // Only the status was asked, and it leaves no line when it succeeds: no protected command went out.
    EXPECT_THAT(model->historyLines("protected-"), ::testing::IsEmpty());
    EXPECT_TRUE(daemon.command("status").running);
    model->end();
}

// No helper is ever started. The first model finds nothing, and the second finds a device with the
// tunnel's address and nobody to ask about it.
TEST(ModelWorld, WithoutAHelperOnlyTheTunnelAddressOnALinkIsAdopted) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    {
        // The inner block ends this model before the device is made, so the second one meets the
        // address at its start-up.
        const auto model = startModel(daemon);
        const Json nothing = model->startUp();
        EXPECT_EQ(nothing["phase"], "disconnected");
        EXPECT_EQ(nothing["installed"], false);
        EXPECT_EQ(nothing["uncertain"], false);
        EXPECT_THAT(model->historyLines("startup.helper-status;"),
                    ::testing::ElementsAre(EndsWith(
                        "] [macOS] startup.helper-status; available=false; running=false; version-matches=false")));
        EXPECT_TRUE(model->historyLines("session.phase;").empty());
    }
    daemon.inClient([] {
        // A plain tun device with no core behind it: the address on a link that is up is all the
        // evidence the model gets.
        runIp({"tuntap", "add", "dev", "utun9", "mode", "tun"});
        runIp({"addr", "add", "169.254.77.2/30", "dev", "utun9"});
        runIp({"link", "set", "utun9", "up"});
    });
    const auto model = startModel(daemon);
    const Json adopted = model->startUp();
    EXPECT_EQ(adopted["phase"], "connected");
    EXPECT_EQ(adopted["uncertain"], true);
    EXPECT_EQ(adopted["installed"], false);
    // The phase says connected while this flag stays false, because the flag also needs a certain
    // status.
    EXPECT_EQ(adopted["connected"], false) << "connected, but not certainly";
    EXPECT_EQ(model->textsStartingWith(uncertainText), 1u);
}

// The import of a token link through the real helper and our runtime: the runtime's service fake at the runtime host
// and the routing API at the API host, which the model reaches only through the runtime's bootstrap core.

constexpr std::string_view importLink = "https://sub.quenvar.net/ImP0rtT0ken42";
// Together with refreshFailed, these are the values of "refresh" in the driver's state reports.
// Idle is also what a cancelled import ends in.
constexpr int refreshIdle = 0;
constexpr int refreshUpdating = 1;
constexpr int refreshSucceeded = 2;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the Date header from the caller's clock reading, so header and document can be given the
// same moment. The date must be one that can be formatted, since the result is used without a
// check.
ScriptedResponse datedJSON(std::string body, std::int64_t date) {
    return {.headers = {{"Content-Type", "application/json"}, {"Date", *formatIMFFixdate(date)}},
            .body = std::move(body)};
}

// The service fake and the routing API that an import needs, with the helper started last. The
// handlers capture `this`, so the object has to stay where it was built. `daemon` is declared
// first and destroyed last, because the servers that `service` and `api` refer to belong to its
// world.
class ImportWorld {
public:
    ImportWorld()
        : daemon(true, 0, {}, {ServiceEndpoints::standard().apiHost}) {
        // Put in place before the helper starts, as are both services, so a test's first import
        // finds everything ready.
        daemon.installProtectedRuntime();
        const std::string runtimeHost = ServiceEndpoints::standard().runtimeHost;
        ScriptedHTTPSServer& runtimeServer = daemon.world().startHTTPSService(runtimeHost);
        service = std::make_unique<FakeRuntimeService>(runtimeServer, addressOf(runtimeHost));
        api = &daemon.world().startHTTPSService(ServiceEndpoints::standard().apiHost);
        api->handle("/native/v1/session", [this](const RecordedRequest&) {
            // Read for each request, so the times in the document are fresh however long the
            // set-up and the start-up took.
            const std::int64_t now = unixNow();
            Json session = nativeImportSessionDocument(now - 10, now + 60);
            for (Json& route : session["catalog"]["routes"]) {
                // The remarks carry a flag before the name. The tests expect the name alone, which
                // shows that the model strips the flag.
                route["configuration"]["remarks"] = route["locationID"] == "de" ? "🇩🇪 Франкфурт" : "🇳🇱 Амстердам";
                // A resolver, as a location must carry to be connected to.
                route["configuration"]["dns"] = {{"servers", {"1.1.1.1"}}};
            }
            ScriptedResponse response = datedJSON(session.dump(), now);
            // The mark is set before the delayed reply is returned, so a test that sees it knows
            // that the request has arrived and that its answer is still outstanding.
            if (holdSession.load()) {
                sessionHeld.store(true);
                response.delayBeforeHeaders = 30s;
            }
            return response;
        });
        api->handle("/native/v1/account", [](const RecordedRequest&) {
            return datedJSON(nativeAccountDocument("active", unixNow()), unixNow());
        });
        daemon.startHelper();
    }

    // The address the world's hosts file gives `host`.
    std::string addressOf(const std::string& host) {
        std::istringstream hosts(daemon.world().hostsText());
        // Reads the text in pairs of words, which relies on each address being followed by exactly
        // one name.
        for (std::string address, name; hosts >> address >> name;) {
            if (name == host) {
                return address;
            }
        }
        throw std::runtime_error("import world: no address for " + host);
    }

    // A previous revocation's mark in the model's settings, which the explicit import removes.
    void markRevoked() const {
        daemon.inClient([] {
            const std::filesystem::path directory = std::filesystem::path(modelHome) / "config" / "QuenvarVPN";
            std::filesystem::create_directories(directory);
            // The stream is a temporary: it is closed at the end of the statement, so the contents
            // are written before the mode is changed.
            std::ofstream(directory / "settings.json")
                << Json{{"revokedSubscriptionContext", {{"type", "string"}, {"value", std::string(64, 'e')}}}}.dump();
            ::chmod((directory / "settings.json").c_str(), 0600);
        });
    }

    HelperDaemonWorld daemon;
    std::unique_ptr<FakeRuntimeService> service;
    ScriptedHTTPSServer* api = nullptr;
    // With holdSession, the session's reply waits 30 s before its head, and sessionHeld says the read has begun.
    std::atomic<bool> holdSession{false};
    // Atomic because the handler sets it while the test's own thread polls it.
    std::atomic<bool> sessionHeld{false};
};

// Follows one import from the typed link to the stored files, and then checks from the servers'
// side which way the requests came.
TEST(ModelImportWorld, ATokenLinkImportsThroughTheCapturedLinkAndLeavesNoSession) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ImportWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    world.markRevoked();
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "disconnected");

    // The blanks around the link are deliberate: the validated link has to come back without them.
    model->send("validate  " + std::string(importLink) + " ");
    const std::optional<Json> validated =
        model->waitFor([](const Json& report) { return report["event"] == "validated"; }, 10s);
    ASSERT_TRUE(validated);
    ASSERT_EQ((*validated)["outcome"], "done");
    ASSERT_EQ((*validated)["link"], importLink);

    model->send("import " + std::string(importLink));
    // Waits for either outcome, so that a failure shows at once with its message and does not use
    // up the 90 seconds.
    const std::optional<Json> ended = model->waitFor(
        [](const Json& report) {
            return report["event"] == "state" &&
                   (report["refresh"] == refreshSucceeded || report["refresh"] == refreshFailed);
        },
        90s);
    ASSERT_TRUE(ended) << journal(daemon) << daemon.helperOutput();
    ASSERT_EQ((*ended)["refresh"], refreshSucceeded)
        << (*ended)["refreshMessage"] << ::testing::PrintToString(model->historyLines(""));

    model->send("subscription");
    const std::optional<Json> subscription =
        model->waitFor([](const Json& report) { return report["event"] == "subscription"; }, 10s);
    ASSERT_TRUE(subscription);
    // The names come in the catalogue's order, without the flags that the service put before them.
    EXPECT_THAT((*subscription)["profiles"].get<std::vector<std::string>>(),
                ::testing::ElementsAre("Франкфурт", "Амстердам"));
    EXPECT_EQ((*subscription)["title"], "Quenvar VPN");
    const Json& summary = (*subscription)["summary"];
    // A missing member reads as null and fails the comparison, where direct access to it could
    // abort the test.
    EXPECT_EQ(summary.value("usedBytes", Json()), 1024);
    EXPECT_EQ(summary.value("totalBytes", Json()), 4096);
    // 978,307,200 is the Unix time of the start of 2001, so the stored value is 821,692,800.
    EXPECT_EQ(summary.value("expiresAt", Json()), 1'800'000'000 - 978'307'200) << "stored from 2001-01-01";
    // Ended exactly once: a missing end would leave the session open, and a second one would show
    // two paths cleaning up.
    EXPECT_THAT(model->historyLines("request.begin; command=protected-end"), ::testing::SizeIs(1));
    model->end();

    const std::filesystem::path support = std::filesystem::path(modelHome) / "data" / "QuenvarVPN";
    // Read after the model has ended, so no later write can change what is compared. The file is
    // read through the client namespaces, where the model wrote it.
    const Json credentials = Json::parse(daemon.readClientFile(support / "credentials.json"));
    EXPECT_EQ(credentials.value("subscriptionURL", std::string()), importLink);
    EXPECT_EQ(credentials.value("installationID", std::string()).size(), 32u);
    // The snapshot the credentials name, beside them.
    const std::string snapshot = credentials.value("snapshotID", std::string());
    // An empty name would make the next check look for a file that nobody writes, so the test
    // stops here and prints the credentials.
    ASSERT_FALSE(snapshot.empty()) << credentials.dump();
    EXPECT_TRUE(daemon.clientFileExists(support / ("subscription-" + snapshot + ".json")));
    const Json settings = Json::parse(
        daemon.readClientFile(std::filesystem::path(modelHome) / "config" / "QuenvarVPN" / "settings.json"));
    EXPECT_FALSE(settings.contains("revokedSubscriptionContext")) << settings.dump();

    // Every call of the runtime and every request of the model left from eth0, the captured link.
    const std::string eth0Address(NamespaceWorld::clientIPv4);
    for (const char* target :
         {FakeRuntimeService::bootstrapTarget, FakeRuntimeService::challengeTarget, FakeRuntimeService::commitTarget}) {
        SCOPED_TRACE(target);
        const auto requests = world.service->requests(target);
        // One request for each call: a retry would pass the address check below but fail here. The
        // assertion also guards the access to the first element.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].peerAddress, eth0Address);
    }
    const std::vector<RecordedRequest> routing = world.api->requests();
    // The session is read before the account, and neither is repeated.
    ASSERT_EQ(routing.size(), 2u);
    EXPECT_EQ(routing[0].target, "/native/v1/session");
    EXPECT_EQ(routing[1].target, "/native/v1/account");
    for (const RecordedRequest& request : routing) {
        EXPECT_EQ(request.peerAddress, eth0Address);
    }
    std::vector<Json> connections;
    daemon.inClient([&] { connections = readStandInConnections(daemon.coreExecutable(StandInCore::xray)); });
    // Two connections for the two routing requests. Each names the interface it was bound to,
    // which shows the binding from the core's side as well.
    ASSERT_EQ(connections.size(), 2u);
    for (const Json& connection : connections) {
        EXPECT_EQ(connection.value("user", ""), "native") << connection.dump();
        EXPECT_EQ(connection.value("interface", ""), "eth0") << connection.dump();
    }

    EXPECT_FALSE(daemon.command("status").running);
    expectNothingLeft(daemon, before);
}

// The session's reply is held back, which gives a known moment at which to take the link away:
// after the read has begun and before it can finish.
TEST(ModelImportWorld, TheCapturedLinkGoingDownDuringTheReadCancelsTheImportAndEndsTheSessionOnce) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ImportWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    // Set before the model starts, so there is no session request that could miss it.
    world.holdSession = true;
    const auto model = startModel(daemon);
    ASSERT_EQ(model->startUp()["phase"], "disconnected");

    model->send("import " + std::string(importLink));
    ASSERT_TRUE(model->waitFor(
        [](const Json& report) { return report["event"] == "state" && report["refreshing"] == true; }, 10s));
    // Refreshing alone is too early, as the capture and the bootstrap come first. Only a request
    // that reached the server proves that the loss hits the read.
    ASSERT_TRUE(eventually([&] { return world.sessionHeld.load(); }, 60s)) << "the read did not begin";
    daemon.inClient([] { runIp({"link", "set", std::string(NamespaceWorld::clientLink), "down"}); });
    // A cancel, not a failure, well before the held reply: the refresh ends without a message and the state stays
    // as it was.
    const std::optional<Json> ended = model->waitFor(
        [](const Json& report) {
            // The 20 seconds allowed are shorter than the 30 for which the reply is held, so an
            // end seen here cannot come from the reply.
            return report["event"] == "state" && report["refreshing"] == false && report["refresh"] != refreshUpdating;
        },
        20s);
    ASSERT_TRUE(ended) << "the import went on past the link's loss";
    EXPECT_EQ((*ended)["refresh"], refreshIdle);
    EXPECT_EQ((*ended)["refreshMessage"], "");
    EXPECT_EQ((*ended)["phase"], "disconnected");
    // One attempt, recorded as cancelled; a retry would add a second line.
    EXPECT_THAT(model->historyLines("attempt.result;"), ::testing::ElementsAre(EndsWith("; outcome=cancelled")));
    EXPECT_THAT(model->historyLines("request.begin; command=protected-end"), ::testing::SizeIs(1));
    model->end();

    EXPECT_EQ(world.api->requests().size(), 1u) << "no account read after the cancelled session read";
    const Json credentials = Json::parse(
        daemon.readClientFile(std::filesystem::path(modelHome) / "data" / "QuenvarVPN" / "credentials.json"));
    EXPECT_EQ(credentials.value("subscriptionURL", std::string()), "") << "nothing imported";
    // The session has to be closed although the link it was captured on is gone.
    EXPECT_FALSE(daemon.command("status").running);
    expectNothingLeft(daemon, before);
}

// The window on the model, under its own X server in the client namespaces: what a person types, clicks and presses,
// and what the window's items then say.

std::vector<Json> windowItems(ModelProcess& model, const std::string& name) {
    model.send("items " + name);
    // The name is compared as well, so a late answer about another item is not taken for this one.
    // No answer and no items both give an empty list.
    const std::optional<Json> items =
        model.waitFor([&](const Json& report) { return report["event"] == "items" && report["name"] == name; }, 10s);
    return items ? (*items)["items"].get<std::vector<Json>>() : std::vector<Json>{};
}

std::string windowText(ModelProcess& model, const std::string& name) {
    // An absent item reads as "no" and its name, which keeps it apart from an item that is there
    // with an empty text.
    const std::vector<Json> items = windowItems(model, name);
    return items.empty() ? "no " + name : items.front().value("text", std::string());
}

// Polls the item's text until it matches or the time is up; the last text seen.
std::string windowTextOnceMatching(ModelProcess& model, const std::string& name,
                                   const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout = 10s) {
    // The item is asked for at least once, even with no time left. The last text is returned when
    // nothing matched, so the caller's comparison prints what the window really showed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    do {
        text = windowText(model, name);
        if (match(text)) {
            break;
        }
        // Serves as the pause between two questions and keeps emptying the driver's pipe
        // meanwhile.
        model.collect(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
}

std::vector<std::string> rowNames(const std::vector<Json>& rows) {
    std::vector<std::string> names;
    for (const Json& row : rows) {
        names.push_back(row.value("name", std::string()));
    }
    return names;
}

std::vector<bool> rowSelections(const std::vector<Json>& rows) {
    std::vector<bool> selected;
    for (const Json& row : rows) {
        selected.push_back(row.value("selected", false));
    }
    return selected;
}

// Drives the import, the choice of a row and both directions of the shortcut through the window's
// items, and compares what the window shows with the state of the model behind it.
TEST(WindowImportWorld, ALinkTypedWithReturnListsTheLocationsARowClickSelectsAndCtrlReturnConnectsAndDisconnects) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    // Checked before the world is built, so a machine without the X server skips the test without
    // setting up any namespaces.
    if (!XvfbServer::installed()) {
        GTEST_SKIP() << "/usr/bin/Xvfb is not installed";
    }
    using ::testing::ElementsAre;
    ImportWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const auto model = startModel(daemon, {"--window"});
    ASSERT_EQ(model->startUp()["phase"], "disconnected");
    // The field exists only on the first-run screen, so this also confirms that no earlier
    // subscription was found.
    ASSERT_FALSE(windowItems(*model, "welcome-link-field").empty()) << "no first-run screen";

    model->send("type " + std::string(importLink));
    model->send("key Return");
    const std::optional<Json> ended = model->waitFor(
        [](const Json& report) {
            return report["event"] == "state" &&
                   (report["refresh"] == refreshSucceeded || report["refresh"] == refreshFailed);
        },
        90s);
    ASSERT_TRUE(ended) << "Return ran no import";
    ASSERT_EQ((*ended)["refresh"], refreshSucceeded) << (*ended)["refreshMessage"];
    std::vector<Json> rows;
    // The list may follow the refresh with some delay. Every try fills `rows` anew, so the checks
    // below work on the answer that had both rows.
    ASSERT_TRUE(eventually(
        [&] {
            rows = windowItems(*model, "location-row");
            return rows.size() == 2;
        },
        10s))
        << rows.size() << " rows";
    EXPECT_THAT(rowNames(rows), ElementsAre("Франкфурт", "Амстердам"));
    EXPECT_THAT(rowSelections(rows), ElementsAre(true, false)) << "the import selects its first location";

    // The index counts from zero, so 1 is the second row, the one the import did not select.
    // Clicking the first would prove nothing.
    model->send("click location-row 1");
    ASSERT_TRUE(eventually(
        [&] {
            rows = windowItems(*model, "location-row");
            return rowSelections(rows) == std::vector<bool>{false, true};
        },
        5s))
        << "the clicked row is not the selected one";
    // The title is read once the selection has been seen to move, so it belongs to the clicked
    // row.
    EXPECT_THAT(windowText(*model, "connection-title"), HasSubstr("Амстердам"));

    model->send("key Ctrl+Return");
    ASSERT_TRUE(model->waitForState("connected", 60s)) << model->lastState().dump() << journal(daemon);
    // Looks only at reports after the connected one, so a further state has to come and name the
    // clicked location.
    EXPECT_TRUE(model->waitFor(
        [](const Json& report) { return report["event"] == "state" && report["location"] == "Амстердам"; }, 5s))
        << "connected to another location";
    EXPECT_EQ(windowTextOnceMatching(*model, "connection-status",
                                     [](const std::string& text) { return text == "Подключено"; }),
              "Подключено");
    // The elapsed time runs: the detail shows one time and a later other.
    const auto hasDigits = [](const std::string& text) {
        return text.find_first_of("0123456789") != std::string::npos;
    };
    // Waits for a digit, since the item may show another text before the time appears. Any
    // different text with digits afterwards counts as the clock having moved.
    const std::string first = windowTextOnceMatching(*model, "connection-detail", hasDigits);
    ASSERT_TRUE(hasDigits(first)) << first;
    const std::string later = windowTextOnceMatching(
        *model, "connection-detail", [&](const std::string& text) { return hasDigits(text) && text != first; }, 5s);
    EXPECT_NE(later, first) << "the elapsed time stands still";

    // The same keys as for connecting: what they do depends on the phase, so the connected state
    // must have been reached first.
    model->send("key Ctrl+Return");
    ASSERT_TRUE(model->waitForState("disconnected", 30s)) << journal(daemon);
    EXPECT_EQ(windowTextOnceMatching(*model, "connection-status",
                                     [](const std::string& text) { return text == "Не подключено"; }),
              "Не подключено");
    model->end();
    EXPECT_FALSE(daemon.command("status").running);
    expectNothingLeft(daemon, before);
}

// Tries a link of the wrong kind, plain text and an empty field, and then looks for traces in the
// history, at both servers and in the stored credentials.
TEST(WindowImportWorld, AnInvalidLinkOrAnEmptyFieldWithReturnShowsTheCheckAndStoresAndSendsNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    if (!XvfbServer::installed()) {
        GTEST_SKIP() << "/usr/bin/Xvfb is not installed";
    }
    ImportWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const auto model = startModel(daemon, {"--window"});
    ASSERT_EQ(model->startUp()["phase"], "disconnected");

    // Each text in turn, the field cleared before it (the last one's error with it); an empty field's Return runs the
    // check too.
    const struct {
        // What is typed, and a part of the error expected for it. The first two share one error,
        // and the empty field has its own.
        std::string typed;
        std::string shown;
    } cases[] = {
        {"https://t.me/quenvar_bot", "а не ссылку на Telegram"},
        {"word", "а не ссылку на Telegram"},
        {"", "Нужна ссылка подписки из "},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.typed);
        // Selecting all and deleting works whatever the previous case left in the field, and does
        // nothing harmful when it is empty.
        model->send("key Ctrl+A");
        model->send("key Backspace");
        // Editing clears the last case's error (the item hides with it), so what follows is this case's own.
        const auto cleared = [](const std::string& text) {
            return text.empty() || text == "no welcome-error-text";
        };
        // Without this wait the second case could pass on the first one's error, since both expect
        // the same text.
        EXPECT_TRUE(cleared(windowTextOnceMatching(*model, "welcome-error-text", cleared)));
        if (!entry.typed.empty()) {
            model->send("type " + entry.typed);
        }
        model->send("key Return");
        const std::string error = windowTextOnceMatching(*model, "welcome-error-text", [&](const std::string& text) {
            return !text.empty() && text.find(entry.shown) != std::string::npos;
        });
        EXPECT_FALSE(error.empty());
        EXPECT_THAT(error, HasSubstr(entry.shown));
    }
    // Gives a request started by mistake time to appear; the checks below would otherwise pass
    // merely by being early.
    model->collect(2s);
    EXPECT_EQ(model->lastState()["refreshing"], false);
    EXPECT_EQ(model->lastState()["refresh"], refreshIdle);
    EXPECT_THAT(model->historyLines("protected-"), ::testing::IsEmpty());
    model->end();
    EXPECT_TRUE(world.service->requests(FakeRuntimeService::bootstrapTarget).empty());
    EXPECT_TRUE(world.api->requests().empty());
    const std::filesystem::path credentials =
        std::filesystem::path(modelHome) / "data" / "QuenvarVPN" / "credentials.json";
    // Either outcome is right: no file at all, or a file without a link.
    if (daemon.clientFileExists(credentials)) {
        EXPECT_EQ(Json::parse(daemon.readClientFile(credentials)).value("subscriptionURL", std::string()), "");
    }
}

// A connect through the real helper, which the first connect installs from the build's bundle as the application
// does, through its installation gate with the direct runner: the stored token link refreshed from the service fake
// at start-up.

constexpr std::string_view tokenLink = "https://sub.quenvar.net/Tok3nValue123";
// The fixed beginning of the helper's text for an Xray tunnel; what follows it varies and is not
// compared.
constexpr std::string_view connectedText = "Xray TUN подключён.\n[Quenvar] ";

// The world of a connect: a subscription served on two hosts, the bundle ready to be installed and
// a token link already stored. The helper is not started here, because installing it is part of
// what the first connect has to do.
class ConnectWorld {
public:
    ConnectWorld()
        : daemon(true, 0, HelperDaemonWorld::installationTrees(),
                 {ServiceEndpoints::standard().apiHost, ServiceEndpoints::standard().cdnIngressHost}) {
        // One location is enough: the start-up has only this one to select.
        nlohmann::json location = fixtures::routeConfiguration();
        location["remarks"] = "🇩🇪 Франкфурт";
        const ScriptedResponse subscription{
            .headers = {{"Content-Type", "application/json"}, {"profile-update-interval", "12"}},
            .body = Json::array({location}).dump()};
        for (const std::string& host :
             {ServiceEndpoints::standard().apiHost, ServiceEndpoints::standard().cdnIngressHost}) {
            // Both hosts give the same answer, so the refresh succeeds whichever of them the model
            // asks.
            daemon.world().startHTTPSService(host).script("/native/v1/subscription", subscription);
        }
        daemon.prepareInstallation(QUENVAR_APP_BUNDLE);
        // The first model writes the credentials with a new identifier; the link joins them as an import leaves it.
        const auto first = startModel(daemon);
        first->send("store-link " + std::string(tokenLink));
        const std::optional<Json> stored =
            first->waitFor([](const Json& report) { return report["event"] == "stored"; }, 10s);
        // Recorded with ADD_FAILURE because the ASSERT macros return from the function, which a
        // constructor does not allow.
        if (!stored || (*stored)["outcome"] != "done") {
            ADD_FAILURE() << "the link was not stored: " << (stored ? stored->dump() : "no answer");
        }
        // Ended before a test starts its own model, so that two processes never write to the same
        // home.
        first->end();
    }

    // The model of the installed application, as the next one started runs.
    std::unique_ptr<ModelProcess> startInstalledModel() {
        return startModel(daemon, {"--direct-installation", HelperDaemonWorld::installedBundle});
    }

    // A model started up with the location refreshed.
    std::unique_ptr<ModelProcess> model() {
        auto started = startInstalledModel();
        // No helper exists yet, so the start-up has nothing to adopt. A test whose model is
        // expected to reconnect by itself must use startInstalledModel instead.
        EXPECT_EQ(started->startUp()["phase"], "disconnected");
        return started;
    }

    // Waits for the helper's connected text and the duration after it.
    static void expectConnectedTexts(ModelProcess& model, std::string_view helperPrefix = connectedText) {
        // An empty prefix accepts any diagnostics text, for a method whose text is different. The
        // first text after the connect then counts as the helper's.
        const std::optional<Json> helperText = model.waitFor(
            [&](const Json& report) {
                return report["event"] == "diagnostics" &&
                       report["text"].get<std::string>().starts_with(std::string(helperPrefix));
            },
            60s);
        ASSERT_TRUE(helperText) << "no connected text";
        // Takes the very next diagnostics text, whatever it says, so a text that slipped in
        // between fails the check below.
        const std::optional<Json> took =
            model.waitFor([](const Json& report) { return report["event"] == "diagnostics"; }, 5s);
        ASSERT_TRUE(took);
        const std::string text = (*took)["text"];
        const std::string prefix = "Подключение заняло ";
        ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(" мс.")) << text;
        // Cuts out what lies between prefix and suffix: "Подключение заняло 850 мс." leaves 850.
        // The sizes are in bytes, as substr counts, so the Cyrillic letters do no harm.
        const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - std::string(" мс.").size());
        EXPECT_FALSE(number.empty());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
    }

    HelperDaemonWorld daemon;
};

// The whole path from a system without the helper: one press installs it and connects, and a
// second one disconnects.
TEST(ModelConnectWorld, TheConnectButtonConnectsCarriesTrafficAndDisconnectsLeavingNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ConnectWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const auto model = world.model();
    EXPECT_EQ(model->lastState()["installed"], false);

    model->send("toggle");
    ASSERT_TRUE(model->waitForState("connected", 60s)) << journal(daemon) << daemon.helperOutput();
    ConnectWorld::expectConnectedTexts(*model);
    EXPECT_EQ(model->lastState()["uncertain"], false);
    // The connect installed the helper: the gate's run of the bootstrap, whose script had systemctl start it.
    EXPECT_THAT(model->historyLines("install."),
                ::testing::ElementsAre(EndsWith("install.requested"), EndsWith("install.finished; exit=0")));
    // The log is compared in full, so an extra call or another order of the three fails the test.
    // The unit files have to be reloaded before systemd can know a newly installed unit.
    EXPECT_EQ(daemon.readClientFile(HelperDaemonWorld::systemctlLog),
              "daemon-reload\nenable org.quenvar.vpn.helper.service\nrestart org.quenvar.vpn.helper.service\n");
    EXPECT_EQ(daemon.helperPid(), -1) << "no helper of the world's own";
    EXPECT_NE(daemon.installedHelperPid(), -1);
    EXPECT_EQ(model->lastState()["installed"], true);
    // The request is confined to the tunnel, so the 204 cannot have come over the ordinary link.
    const CurlRun tunnelled = curlInClient(daemon, tunnelOnly(daemon), daemon.world().endpoints()[0].url);
    EXPECT_EQ(tunnelled.status, 0) << "through the tunnel: " << tunnelled.errors;
    EXPECT_EQ(tunnelled.output, "204");

    model->send("toggle");
    ASSERT_TRUE(model->waitForState("disconnected", 30s)) << journal(daemon);
    EXPECT_TRUE(model->waitForText("Xray TUN отключён.", 5s));
    model->end();
    // The baseline was taken before the installation, so the comparison allows the installed
    // helper but nothing of the tunnel.
    expectNothingLeft(daemon, before);
    EXPECT_FALSE(daemon.command("status").running);
}

// Waits for the outcome report of a driver command.
std::string outcomeOf(ModelProcess& model, const std::string& event, std::chrono::milliseconds timeout = 60s) {
    // Uses up every report before the outcome. A state that comes during the command has to be
    // waited for first.
    const std::optional<Json> report = model.waitFor([&](const Json& seen) { return seen["event"] == event; }, timeout);
    return report ? (*report)["outcome"].get<std::string>() : "no " + event + " report";
}

// Connects with the connect button and waits for the connected texts.
void connectNow(ModelProcess& model, const HelperDaemonWorld& daemon, std::string_view helperPrefix = connectedText) {
    // The command toggles, so the model must be disconnected here. A failed ASSERT leaves only
    // this function, not the calling test.
    model.send("toggle");
    ASSERT_TRUE(model.waitForState("connected", 60s)) << journal(daemon);
    ConnectWorld::expectConnectedTexts(model, helperPrefix);
}

TEST(ModelConnectWorld, SettingsSavedWhileConnectedReconnectOnlyForAChange) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ConnectWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const auto model = world.model();
    connectNow(*model, daemon);
    // Looks at once, without waiting. This is the counterpart of the later check that the
    // reconnect did start sing-box.
    ASSERT_FALSE(daemon.coreStart(StandInCore::singBox, 0ms)) << "Xray TUN runs no sing-box";

    // The reconnect begins within the save, before its report.
    model->send("backend singBoxTUN");
    ASSERT_TRUE(model->waitForState("connecting", 10s)) << "the new method needs a reconnect";
    EXPECT_EQ(outcomeOf(*model, "saved"), "done");
    // The save is reported before the new connection stands, so its report is no sign of success
    // and this wait is needed as well.
    ASSERT_TRUE(model->waitForState("connected", 60s)) << journal(daemon);
    EXPECT_TRUE(daemon.coreStart(StandInCore::singBox, 5s)) << "the reconnect runs the new method";
    EXPECT_TRUE(daemon.clientFileExists(stateFile("sing-box.json")));

    // Kept on one line, because a line feed ends a command of the driver.
    const std::string rules =
        R"({"mode":"all","paths":[],"rules":[{"enabled":true,"kind":"domain","value":"example.org"}]})";
    model->send("rules " + rules);
    ASSERT_TRUE(model->waitForState("connecting", 10s)) << "a new site rule needs a reconnect";
    EXPECT_EQ(outcomeOf(*model, "saved"), "done");
    ASSERT_TRUE(model->waitForState("connected", 60s)) << journal(daemon);
    // Holds the number of reconnects so far, for the comparison after the same rules are saved
    // again.
    const Json reconnected = model->lastState();

    model->send("rules " + rules);
    EXPECT_EQ(outcomeOf(*model, "saved"), "done");
    EXPECT_FALSE(model->waitForState("connecting", 3s)) << "the same rules again change nothing";
    // Waiting for the saved report used up any state before it, so a quick reconnect would have
    // gone unseen; the counter still shows it.
    EXPECT_EQ(model->lastState()["reconnects"], reconnected["reconnects"]) << "no reconnect before the report either";
    EXPECT_EQ(model->lastState()["phase"], "connected");
}

// Two processes share one home: the first stops for an update and leaves a note in the settings,
// and the second finds the note and reconnects without being told to.
TEST(ModelConnectWorld, AStopBeforeAnUpdateHasTheNextProcessReconnectRetryingAFailedCheckOnce) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ConnectWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const std::filesystem::path settings = std::filesystem::path(modelHome) / "config" / "QuenvarVPN" / "settings.json";
    {
        // The block makes sure that the first process is gone before its files are read and its
        // successor starts.
        const auto model = world.model();
        connectNow(*model, daemon);
        // The start-up's latency test, spoilt by the connect, must end first.
        ASSERT_TRUE(model->waitFor(
            [](const Json& report) { return report["event"] == "state" && report["testingLatency"] == false; }, 30s));
        model->send("exit-update");
        EXPECT_EQ(outcomeOf(*model, "exited"), "done");
        EXPECT_EQ(model->lastState()["phase"], "disconnected");
        model->end();
    }
    expectNothingLeft(daemon, before);
    EXPECT_FALSE(daemon.command("status").running);
    const Json stored = Json::parse(daemon.readClientFile(settings));
    // Stored with its type beside the value, so both are compared. A missing key reads as null and
    // fails.
    EXPECT_EQ(stored.value("reconnectAfterUpdate", Json()), (Json{{"type", "bool"}, {"value", true}}));

    // The updated application's first start leads nowhere; the retry has the relay.
    daemon.setScenario(StandInCore::xray, Json::object(), true);
    const auto updated = world.startInstalledModel();
    // Only the command is sent, as startUp would wait for the end of the start-up and use up the
    // states on the way.
    updated->send("start");
    ASSERT_TRUE(updated->waitForState("connected", 90s)) << journal(daemon);
    // Exactly one such text: the first check did fail, and there was no second retry.
    EXPECT_EQ(updated->textsStartingWith("Первая проверка после обновления не прошла. Повторяю подключение один раз…"),
              1u);
    EXPECT_EQ(updated->lastState()["uncertain"], false);
    EXPECT_TRUE(daemon.command("status").running);
    // Were the key to stay, every later start would connect by itself.
    EXPECT_FALSE(Json::parse(daemon.readClientFile(settings)).contains("reconnectAfterUpdate"))
        << "the key goes once the reconnect is under way";
}

TEST(ModelConnectWorld, RemovingTheSubscriptionWhileConnectedForgetsTheSessionAndKeepsTheIdentifier) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    ConnectWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();
    const std::filesystem::path support = std::filesystem::path(modelHome) / "data" / "QuenvarVPN";
    // Taken from the file that the world's first model wrote, before this test's model runs, so
    // the later comparison spans the whole life of the subscription.
    const std::string identifier =
        Json::parse(daemon.readClientFile(support / "credentials.json")).value("installationID", std::string());
    ASSERT_EQ(identifier.size(), 32u);
    const auto model = world.model();
    // Saved while disconnected, so it causes no reconnect and the connect below already uses
    // sing-box.
    model->send("backend singBoxTUN");
    EXPECT_EQ(outcomeOf(*model, "saved"), "done");
    // The empty prefix is needed because the helper's text for sing-box does not begin like the
    // one for Xray.
    connectNow(*model, daemon, "");
    for (const char* file : {"runtime.json", "xray.log", "sing-box.json"}) {
        // Checked while connected, so that their absence after the removal means something.
        ASSERT_TRUE(daemon.clientFileExists(stateFile(file))) << file;
    }

    // The text is the removal's last step, before its report.
    model->send("remove");
    EXPECT_TRUE(
        model->waitForText("Подписка удалена с этого Mac. Данные устройства и подписка в боте сохранены.", 30s));
    // Asked for after the text, which comes first and would be used up by this wait.
    EXPECT_EQ(outcomeOf(*model, "removed"), "done");
    EXPECT_EQ(model->lastState()["phase"], "disconnected");
    model->end();
    expectNothingLeft(daemon, before);
    for (const char* file : {"runtime.json", "xray.log", "sing-box.json"}) {
        EXPECT_FALSE(daemon.clientFileExists(stateFile(file))) << file << " forgotten";
    }
    std::vector<std::string> kept;
    daemon.inClient([&] {
        for (const auto& entry : std::filesystem::directory_iterator(support)) {
            kept.push_back(entry.path().filename().string());
        }
    });
    // A directory is listed in no particular order, while ElementsAre compares position by
    // position.
    std::sort(kept.begin(), kept.end());
    EXPECT_THAT(kept, ::testing::ElementsAre("Diagnostics", "credentials.json")) << "the snapshot files are gone";
    const Json credentials = Json::parse(daemon.readClientFile(support / "credentials.json"));
    EXPECT_EQ(credentials.value("installationID", std::string()), identifier);
    // The default differs from the expected value, so the key has to be there and be empty; a
    // missing one would fail.
    EXPECT_EQ(credentials.value("subscriptionURL", std::string("absent")), "");
}

// The real application.

constexpr const char* bundleDirectory = "/usr/local/lib/QuenvarVPN";
constexpr const char* userHome = "/run/quenvar-user";
// The number of the unprivileged user that the application runs as; the same number is made the
// seat's user.
constexpr uid_t nobody = 65534;

// The build's bundle, installed root-owned as the package installs it, its executable pinned as the helper's client.
void installApplication(const HelperDaemonWorld& daemon) {
    // Works inside the client namespaces, so the installation appears where the helper and the
    // application look for it.
    daemon.inClient([] {
        const std::filesystem::path target = bundleDirectory;
        std::filesystem::create_directories(target);
        std::filesystem::copy(QUENVAR_APP_BUNDLE, target,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        // Gives everything the plain modes, whatever the build directory had; the executable gets
        // its own back afterwards, so that step has to follow the loop.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        }
        const std::filesystem::path executable = target / "QuenvarVPN";
        ::chmod(executable.c_str(), 0755);
        ::chmod(target.c_str(), 0755);
        // Computed from the installed copy, not from the build's, so the pin belongs to the file
        // that is actually started.
        std::ofstream(std::filesystem::path(HelperDaemonWorld::toolsDirectory) / "client.cdhash")
            << fileCDHash(executable) << "\n";
    });
}

// The installed application as `nobody` at the console starts it.
std::vector<std::string> runApplication(const HelperDaemonWorld& daemon, const std::string& name,
                                        std::vector<std::string> extraEnvironment, std::chrono::milliseconds linger) {
    // The name becomes a directory of its own under the user's home, so the two runs share no
    // files.
    return runDesktopApplication(daemon, std::filesystem::path(bundleDirectory) / "QuenvarVPN", nobody,
                                 std::string(userHome) + "/" + name, std::move(extraEnvironment), linger);
}

TEST(AppWorld, TheRealApplicationIsAdmittedAndACopyStartedWithLdPreloadIsRefused) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts, the daemon's system paths and another user");
    using ::testing::Contains;
    using ::testing::Not;
    HelperDaemonWorld daemon;
    installApplication(daemon);
    // Set before the helper starts, so the user is already at the seat when the first client
    // connects.
    daemon.setSeatUser(nobody);
    daemon.startHelper();
    startXrayTUN(daemon);

    // Admitted at start-up, and still at the status probes of the connected tick while its views run.
    const std::vector<std::string> admitted = runApplication(daemon, "admitted", {}, 5s);
    EXPECT_THAT(admitted, Contains("startup.helper-status; available=true; running=true; version-matches=true"));
    EXPECT_THAT(admitted, Contains("session.phase; from=disconnected; to=connected"));
    // No request failed over the five seconds, which covers the later probes as well as the first
    // one.
    EXPECT_THAT(admitted, Not(Contains(HasSubstr("request.failed;"))));
    // A library of the system's own, harmless in itself: the loader variable alone gets the copy refused. It still
    // sees the tunnel's address and takes the tunnel as running, with the helper's status uncertain.
    const std::vector<std::string> preloaded =
        runApplication(daemon, "preloaded", {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6"}, 0s);
    // The refusal arrives as an answer from the helper, unlike the socket error that an absent
    // helper gives.
    EXPECT_THAT(preloaded, Contains("error; stage=request; Доступ запрещён."));
    EXPECT_THAT(preloaded, Contains("startup.helper-status; available=false; running=false; version-matches=false"));
    // Refusing a client must not take the helper down with it.
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
    EXPECT_TRUE(daemon.command("status").running) << "killing the application leaves the tunnel up";
}

} // namespace
} // namespace quenvar::test
