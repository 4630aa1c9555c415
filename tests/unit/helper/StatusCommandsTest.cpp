/*
 * Checks the status, health, logs and forget commands against a real service state and real files
 * in a temporary directory, with fakes for routes, processes, DNS and time. A test arranges one
 * situation, calls a command on an object fresh from commands(), and compares the reply, then
 * often the files or the journal too. The stop action and the HTTPS check are lambdas in the
 * fixture that record their calls and replay scripted answers; the scripted check moves the manual
 * clock, so time limits are tested without waiting. Rows of a table share one fixture, so each
 * loop first undoes what the row before left behind.
 */
#include "helper/StatusCommands.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "helper/SystemDNSLease.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OpaqueHandle.h"
#include "tests/support/TempDirectory.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Path = TunnelHealth::Path;
using test::opaqueHandle;
using test::TempDirectory;

// Builds the reply a command should give; fields not set here keep the defaults of HelperResponse.
HelperResponse expected(bool ok, std::string message, bool running) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    return response;
}

// Answers from two maps that a test edits to break one part of the tunnel at a time. An address or
// destination with no entry gives no interface.
class FakeRoutes final : public RouteInspector {
public:
    std::map<std::string, std::string> addresses; // IPv4 address → the interface carrying it
    std::map<std::string, std::string> routes;    // destination → interface; absent: no route
    // Counts address and route queries, so a test can prove that the system proxy backend asks for
    // neither. Assigning a new FakeRoutes sets it back to zero.
    int lookups = 0;

    std::optional<std::string> routeInterface(std::string_view destination) override {
        ++lookups;
        const auto found = routes.find(std::string(destination));
        return found == routes.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::string> interfaceName(std::string_view address) override {
        ++lookups;
        const auto found = addresses.find(std::string(address));
        return found == addresses.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    // This query and the two after it give fixed answers and do not raise lookups, so a zero count
    // says nothing about them.
    unsigned interfaceIndex(std::string_view) override { return 0; }
    std::string linkKind(std::string_view) override { return {}; }
    std::optional<unsigned> linkType(std::string_view) override { return std::nullopt; }

    // Puts the tunnel address and each probe destination on one interface. Entries under the same
    // keys are overwritten, so a second call with "tun0" moves a tunnel that was set up on "utun3"
    // as a whole.
    void tunnelOn(const std::string& interface) {
        addresses[std::string(tunnelAddress)] = interface;
        for (const std::string_view destination : routeProbeDestinations) {
            routes[std::string(destination)] = interface;
        }
    }
};

// A core counts as running while its handle is a key of the map; erasing the entry plays the part
// of its exit.
class FakeProcesses final : public CoreProcessProbe {
public:
    std::map<std::shared_ptr<CoreProcess>, pid_t> running;

    // Looks the core up by the identity of its handle, so the service state must hold the same
    // shared pointer that was entered in the map.
    std::optional<pid_t> runningProcessID(const std::shared_ptr<CoreProcess>& process) override {
        const auto found = running.find(process);
        return found == running.end() ? std::nullopt : std::optional<pid_t>(found->second);
    }
};

// One value per interface, as a per-link resolver keeps them.
class FakeDNSStore final : public SystemDNSStore {
public:
    // Interface name to the identifier of the session that wrote the value. Writing another
    // identifier under the same interface imitates a foreign program taking the setting over.
    std::map<std::string, std::string> values;

    // True whoever wrote the value, unlike holdsSessionValue, which also compares the identifier.
    bool hasValue(const SessionDNSKey& key) override { return values.count(key.interfaceName) != 0; }
    bool addTemporaryValue(const SessionDNSKey& key) override {
        values[key.interfaceName] = key.identifier;
        return true;
    }
    // Both an absent value and one with a different identifier count as not held: with
    // "SOMEONE-ELSE" stored for utun3, the key of LEASE-1 gets false.
    bool holdsSessionValue(const SessionDNSKey& key) override {
        const auto found = values.find(key.interfaceName);
        return found != values.end() && found->second == key.identifier;
    }
    void removeValue(const SessionDNSKey& key) override { values.erase(key.interfaceName); }
    void endSession(const SessionDNSKey&) override {}
    int lastStatus() const noexcept override { return 0; }
};

// What one HTTPS check answers, how long it takes on the fake clock and whether the core is gone afterwards.
struct Attempt {
    TunnelHealth::Outcome outcome;
    std::chrono::milliseconds takes = 1s;
    bool coreExits = false;
};

// The arguments of one HTTPS check, kept in call order so that tests can compare the interface,
// the ports, the password and the time granted to each attempt.
struct CheckCall {
    std::optional<std::string> interfaceName;
    std::uint16_t capturePort;
    std::uint16_t healthPort;
    std::optional<std::string> password;
    double timeoutSeconds;
};

// Builds a scripted check result. The defaults describe an attempt that passed no path and whose
// child processes were all reaped; joined = false stands for children that were not.
TunnelHealth::Outcome outcome(std::string details, bool ok, std::set<Path> passed = {}, bool joined = true) {
    TunnelHealth::Outcome result;
    result.ok = ok;
    result.details = std::move(details);
    result.passedPaths = std::move(passed);
    result.joined = joined;
    return result;
}

class StatusCommandsTest : public ::testing::Test {
public:
    // Creates the state directory under the temporary root, so a test starts with the directory
    // present but empty and can plant files in it at once.
    StatusCommandsTest() { dir.makeDirectory("var/lib/QuenvarVPN"); }

    // Makes a new object for each call, so nothing a command keeps in itself can pass from one
    // call to the next. What lasts sits in the service, the files and the fixture's fakes.
    StatusCommands commands() {
        return StatusCommands(service,
                              {paths,
                               routes,
                               processes,
                               [this] {
                                   // Counting here lets the forget test show that exactly one stop
                                   // came with its first call.
                                   ++stops;
                                   // Read when the stop is called, not when the lambda is made, so
                                   // a test may replace stopReply at any time before the command
                                   // runs.
                                   return stopReply;
                               },
                               [this](const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                                      std::uint16_t healthPort, const std::optional<std::string>& password,
                                      double timeoutSeconds, const std::function<bool()>& shouldContinue) {
                                   // Recorded before the script is consulted, so that an unplanned
                                   // check also shows up in calls.
                                   calls.push_back({interfaceName, capturePort, healthPort, password, timeoutSeconds});
                                   // The check must still be allowed to go on when it begins. The
                                   // scripted exit of the core comes further down, after this
                                   // call.
                                   EXPECT_TRUE(shouldContinue());
                                   // Taking the front of an empty deque is undefined, so an
                                   // unplanned check fails the test and returns a failed outcome
                                   // instead. The clock stands still on this path, which the loop
                                   // under test sees as a failure in under 50 ms, and that ends
                                   // it.
                                   if (attempts.empty()) {
                                       ADD_FAILURE() << "an unscripted HTTPS check";
                                       return outcome("unscripted", false);
                                   }
                                   Attempt attempt = std::move(attempts.front());
                                   attempts.pop_front();
                                   // Spends the attempt's time before the outcome is returned, so
                                   // the caller finds less time left: after an attempt of 1250 ms,
                                   // 2.75 of 4.0 seconds remain.
                                   clock.advance(attempt.takes);
                                   // The core disappears while the attempt is under way, so the
                                   // caller meets the outcome and the missing core together.
                                   if (attempt.coreExits) {
                                       processes.running.erase(xray);
                                   }
                                   return attempt.outcome;
                               },
                               clock,
                               {},
                               {}});
    }

    // Relative to the temporary root. It must name the same directory as
    // paths.helperStateDirectory, because tests write through one and read through the other.
    static constexpr std::string_view stateDirectory = "var/lib/QuenvarVPN";

    // Gives the path relative to the temporary root: "xray.log" becomes
    // "var/lib/QuenvarVPN/xray.log", and no name gives the directory itself.
    static std::string state(std::string_view name = {}) {
        return name.empty() ? std::string(stateDirectory) : std::string(stateDirectory) + "/" + std::string(name);
    }

    // Makes a core look alive on both sides: the process probe knows its handle and the service
    // state holds that same handle. Without either one the commands would find no running core. It
    // adds no journal, lease or health proxy.
    void runCore(ConnectionBackend backend) {
        processes.running[xray] = 4242;
        service.withState([&](XrayServiceState& state) {
            state.process = xray;
            state.backend = backend;
        });
    }

    // A whole session of the backend: core, journal, health proxy and, for the tunnel backends, DNS lease and routes.
    void runSession(ConnectionBackend backend) {
        runCore(backend);
        // The fixture and the service state share this journal. It writes to the file that
        // journalTexts() reads back, so lines logged by a command can be checked.
        journal = std::make_shared<CodedServiceJournal>(paths.helperStateDirectory / "xray.log", clock);
        service.withState([&](XrayServiceState& state) {
            state.logHandle = journal;
            state.coreHealthProxy = TunnelHealth::CoreProxy{10890, "session-password"};
        });
        // The system proxy backend gets neither tunnel nor lease, so a health check that demanded
        // one of them would fail for it.
        if (backend != ConnectionBackend::systemProxy) {
            routes.tunnelOn("utun3");
            // The lease works on the fixture's own dnsStore, so a row can change the stored value
            // behind its back and make the lease lose its setting.
            auto lease = std::make_shared<SystemDNSLease>(dnsStore, "LEASE-1", "utun3");
            service.withState([&](XrayServiceState& state) { state.dnsLease = lease; });
        }
    }

    // The journal's texts without their time stamps.
    std::vector<std::string> journalTexts() const {
        std::vector<std::string> texts;
        const std::string contents = dir.readFile(state("xray.log"));
        std::size_t start = 0;
        while (start < contents.size()) {
            // The last line may lack a line feed. The search then gives npos, substr stops at the
            // end of the contents, and the start is moved there to end the loop.
            const std::size_t end = contents.find('\n', start);
            const std::string line = contents.substr(start, end - start);
            // Keeps what follows the first "] ", so "[2024-05-01T10:00:00Z] started" gives
            // "started". Each journal line has to carry that separator for the cut to fall in the
            // right place.
            texts.push_back(line.substr(line.find("] ") + 2));
            start = end == std::string::npos ? contents.size() : end + 1;
        }
        return texts;
    }

    // Must stay declared before paths, which is built from its root: members are initialised in
    // the order of declaration. Being first, it is also destroyed last, after the journal and the
    // service that may hold files in it.
    TempDirectory dir;
    SystemPaths paths = SystemPaths::underRoot(dir.root());
    XrayService service;
    FakeRoutes routes;
    FakeProcesses processes;
    test::ManualClock clock;
    std::shared_ptr<FakeDNSStore> dnsStore = std::make_shared<FakeDNSStore>();
    // Serves here as an identity: it is the key in processes.running and the value of
    // state.process.
    std::shared_ptr<CoreProcess> xray = opaqueHandle<CoreProcess>();
    std::shared_ptr<CodedServiceJournal> journal;
    std::deque<Attempt> attempts;
    std::vector<CheckCall> calls;
    // A confirmed stop by default, so forget goes on to delete files. A test that wants the
    // refusal replaces it before the call.
    HelperResponse stopReply = expected(true, "Xray TUN отключён.", false);
    int stops = 0;
};

// While a core runs, the reply names the backend and ignores the journal. Otherwise it is the last
// usable journal line, or the ready text when there is none. An unconfirmed teardown outranks
// both.
TEST_F(StatusCommandsTest, StatusAnswersFromTheServiceStateAndTheJournal) {
    struct Row {
        const char* name;
        std::function<void(StatusCommandsTest&)> setUp;
        // No value means that the file does not exist, while an empty string means an existing
        // file of zero bytes.
        std::optional<std::string> journal;
        HelperResponse reply;
    };
    // The lengths place the 4096-byte window exactly. "head " and 5000 letters leave just letters
    // in it. In the row that begins inside a character, 2 + 4085 + 10 = 4097 bytes put its start
    // on the second byte of "Ж", so the whole tail is ill-formed and even the sound "last line" is
    // not used. A single bad byte after "good line" has the same effect.
    const std::vector<Row> rows = {
        {"idle without a journal", {}, std::nullopt, expected(true, "Системный компонент готов.", false)},
        {"idle with an empty journal", {}, "", expected(true, "Системный компонент готов.", false)},
        {"exited core: the last non-empty line, trimmed",
         [](StatusCommandsTest& t) { t.service.withState([&](XrayServiceState& s) { s.process = t.xray; }); },
         "[2024-05-01T10:00:00Z] started\n[2024-05-01T10:00:01Z] Failed to start: port in use \r\n\n  \n",
         expected(true, "[2024-05-01T10:00:01Z] Failed to start: port in use", false)},
        {"lines split at every line break", {}, "one\u2028two\rthree\u0085", expected(true, "three", false)},
        {"only the last 4096 bytes are read",
         {},
         "head " + std::string(5000, 'q'),
         expected(true, std::string(4096, 'q'), false)},
        {"a tail of only white space",
         {},
         std::string(5000, 'x') + "\n" + std::string(4096, ' '),
         expected(true, "Системный компонент готов.", false)},
        {"a tail that is not valid UTF-8 gives no line",
         {},
         "good line\n\xff\n",
         expected(true, "Системный компонент готов.", false)},
        {"a tail that begins inside a character gives no line",
         {},
         "Ж" + std::string(4085, 'z') + "\nlast line",
         expected(true, "Системный компонент готов.", false)},
        {"running Xray TUN", [](StatusCommandsTest& t) { t.runCore(ConnectionBackend::xrayTUN); }, "line",
         expected(true, "Xray TUN работает.", true)},
        {"running Xray + sing-box TUN", [](StatusCommandsTest& t) { t.runCore(ConnectionBackend::singBoxTUN); },
         std::nullopt, expected(true, "Xray + sing-box TUN работает.", true)},
        {"running system proxy", [](StatusCommandsTest& t) { t.runCore(ConnectionBackend::systemProxy); }, std::nullopt,
         expected(true, "Системный прокси работает.", true)},
        {"unconfirmed teardown, the core still running",
         [](StatusCommandsTest& t) {
             // The core runs and the flag is set, which shows that the flag wins over the usual
             // text for a running backend.
             t.runCore(ConnectionBackend::xrayTUN);
             t.service.withState([](XrayServiceState& s) { s.retirementUnconfirmed = true; });
         },
         "line", expected(false, "Остановка VPN не подтверждена. Повторите отключение.", true)},
        {"unconfirmed teardown, the core gone",
         [](StatusCommandsTest& t) {
             // No core is left here, yet the reply still says running: an unconfirmed stop is
             // reported as a VPN that may be up.
             t.service.withState([](XrayServiceState& s) { s.retirementUnconfirmed = true; });
         },
         "line", expected(false, "Остановка VPN не подтверждена. Повторите отключение.", true)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StatusCommandsTest& t = *this;
        // Replaces the whole state, so that a core, a backend or the unconfirmed flag from the row
        // before cannot decide this row's reply.
        t.service.withState([](XrayServiceState& s) { s = XrayServiceState{}; });
        t.processes.running.clear();
        // Removing a file that is not there is no error for std::filesystem::remove, so rows
        // without a journal need no special case.
        std::filesystem::remove(paths.helperStateDirectory / "xray.log");
        if (row.journal) {
            dir.writeFile(state("xray.log"), *row.journal);
        }
        // Rows that need no preparation hold an empty std::function, and calling that would throw.
        if (row.setUp) {
            row.setUp(t);
        }
        EXPECT_EQ(commands().status(), row.reply);
    }
}

// Both plants sit at the journal's own path. Opening a FIFO for reading can block until a writer
// comes, so a careless read would hang this test instead of failing it.
TEST_F(StatusCommandsTest, TheLastLineIsNeverReadThroughALinkOrFromAFifo) {
    dir.writeFile("outside/xray.log", "secret elsewhere\n");
    // The target holds a perfectly good line, so getting no value proves that the link was refused
    // and not that there was nothing to read.
    dir.plantSymlink(dir.path("outside/xray.log"), state("xray.log"));
    EXPECT_EQ(commands().lastCoreLogLine(), std::nullopt);
    // Removes the link itself, not its target, and frees the name for the FIFO.
    std::filesystem::remove(dir.path(state("xray.log")));
    dir.plantFIFO(state("xray.log"));
    EXPECT_EQ(commands().lastCoreLogLine(), std::nullopt);
}

// Each row starts from a whole session and then spoils it, so the refusal can be traced to that
// change. An unconfirmed teardown answers ok = false with running = true; the other refusals
// answer ok = true with running = false.
TEST_F(StatusCommandsTest, HealthRefusesEachBrokenPartOfTheSessionBeforeAnyCheck) {
    const std::string dnsNotReady = "Системный DNS VPN не готов. Требуется переподключение.";
    const std::string routesNotReady = "Маршруты VPN после сна не готовы.";
    struct Row {
        const char* name;
        ConnectionBackend backend;
        // Runs after runSession, on a session that would otherwise reach the HTTPS check.
        std::function<void(StatusCommandsTest&)> breakIt;
        HelperResponse reply;
    };
    const std::vector<Row> rows = {
        {"nothing running", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) { t.service.withState([](XrayServiceState& s) { s = XrayServiceState{}; }); },
         expected(true, "VPN не запущен.", false)},
        {"core gone", ConnectionBackend::xrayTUN, [](StatusCommandsTest& t) { t.processes.running.clear(); },
         expected(true, "VPN не запущен.", false)},
        {"unconfirmed teardown", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) {
             t.service.withState([](XrayServiceState& s) { s.retirementUnconfirmed = true; });
         },
         expected(false, "Остановка VPN не подтверждена. Проверка нового соединения недоступна.", true)},
        {"unconfirmed teardown with nothing running", ConnectionBackend::systemProxy,
         [](StatusCommandsTest& t) {
             t.service.withState([](XrayServiceState& s) {
                 // Clears the state first and sets the flag after it; in the other order the flag
                 // would be wiped. The row shows that the unconfirmed stop is reported even where
                 // nothing runs.
                 s = XrayServiceState{};
                 s.retirementUnconfirmed = true;
             });
         },
         expected(false, "Остановка VPN не подтверждена. Проверка нового соединения недоступна.", true)},
        {"no DNS lease", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) { t.service.withState([](XrayServiceState& s) { s.dnsLease.reset(); }); },
         expected(true, dnsNotReady, false)},
        {"DNS lease lost after wake", ConnectionBackend::singBoxTUN,
         [](StatusCommandsTest& t) { t.dnsStore->values["utun3"] = "SOMEONE-ELSE"; },
         expected(true, dnsNotReady, false)},
        {"tunnel gone", ConnectionBackend::xrayTUN, [](StatusCommandsTest& t) { t.routes.addresses.clear(); },
         expected(true, routesNotReady, false)},
        {"tunnel address on an interface that is no utun", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) { t.routes.tunnelOn("tun0"); }, expected(true, routesNotReady, false)},
        {"the IPv6 probe route leaves by the physical interface", ConnectionBackend::singBoxTUN,
         [](StatusCommandsTest& t) { t.routes.routes["2606:4700:4700::1111"] = "eth0"; },
         expected(true, routesNotReady, false)},
        {"no route to a probe destination", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) { t.routes.routes.erase("8.8.8.8"); }, expected(true, routesNotReady, false)},
        {"no health endpoint", ConnectionBackend::xrayTUN,
         [](StatusCommandsTest& t) { t.service.withState([](XrayServiceState& s) { s.coreHealthProxy.reset(); }); },
         expected(true, "Защищённая проверка VPN не готова.", false)},
        {"system proxy without its health endpoint", ConnectionBackend::systemProxy,
         [](StatusCommandsTest& t) { t.service.withState([](XrayServiceState& s) { s.coreHealthProxy.reset(); }); },
         expected(true, "Защищённая проверка VPN не готова.", false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service.withState([](XrayServiceState& s) { s = XrayServiceState{}; });
        // Drops the fixture's share of the old journal, as the line before drops the service's, so
        // the previous row's journal is let go before runSession opens the file again.
        journal.reset();
        processes.running.clear();
        // Undoes rows that cleared, moved or redirected routes, and sets the lookup count back to
        // zero as well.
        routes = FakeRoutes{};
        dnsStore->values.clear();
        runSession(row.backend);
        row.breakIt(*this);
        EXPECT_EQ(commands().health(), row.reply);
        // The list is not cleared between rows, so one check started by any refusal would make
        // this fail from then on.
        EXPECT_TRUE(calls.empty()) << "no HTTPS check";
        EXPECT_EQ(journalTexts(), std::vector<std::string>{}) << "no journal line";
    }
}

// A sound session gets exactly one check, with the session's own ports and password, and its
// details become the message. The tunnel's interface is handed over for the tunnel backends and
// left out for the system proxy.
TEST_F(StatusCommandsTest, HealthOfAWholeSessionRunsTheCheckOverItsTunnel) {
    struct Row {
        const char* name;
        ConnectionBackend backend;
        std::optional<std::string> interfaceName;
    };
    const std::vector<Row> rows = {
        {"Xray TUN", ConnectionBackend::xrayTUN, "utun3"},
        {"Xray + sing-box TUN", ConnectionBackend::singBoxTUN, "utun3"},
        // No lease, no tunnel: neither is asked for.
        {"system proxy", ConnectionBackend::systemProxy, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The process map needs no reset, because runSession enters the same core handle again.
        service.withState([](XrayServiceState& s) { s = XrayServiceState{}; });
        routes = FakeRoutes{};
        calls.clear();
        runSession(row.backend);
        attempts = {{outcome("capture ok\ntransport ok", true, {Path::capture, Path::transport}), 300ms}};
        EXPECT_EQ(commands().health(), expected(true, "capture ok\ntransport ok", true));
        // An ASSERT, since the lines below index calls[0] and must not run on an empty list.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].interfaceName, row.interfaceName);
        EXPECT_EQ(calls[0].capturePort, 10889);
        // The port and the password come from the CoreProxy that runSession stored in the service
        // state.
        EXPECT_EQ(calls[0].healthPort, 10890);
        EXPECT_EQ(calls[0].password, "session-password");
        // The first attempt is offered the whole time allowance of 4 seconds.
        EXPECT_DOUBLE_EQ(calls[0].timeoutSeconds, 4.0);
        if (row.backend == ConnectionBackend::systemProxy) {
            EXPECT_EQ(routes.lookups, 0);
        }
        // One line per row although the file is not deleted in between, so the journal opened by
        // runSession has to begin with an empty file.
        EXPECT_EQ(journalTexts(), std::vector<std::string>{"tunnel.health; ok=true; core-running=true; source=wake"});
    }
}

// The loop has 4 seconds on the manual clock. Each attempt is offered what is left, the details
// are joined with line feeds, and paths passed in different attempts are added together until both
// capture and transport are there.
TEST_F(StatusCommandsTest, TheCheckLoopRetriesUntilItPassesTheCoreExitsOrTimeRunsOut) {
    // Added as the last line of the message when no time is left for another attempt, and also
    // when the loop gives up after a failure in under 50 ms.
    const std::string deadline = "[Quenvar] HTTPS startup deadline exceeded.";
    // Added when a failed attempt finds the core gone. A passing attempt whose core has vanished
    // gets no such line, but still counts as failed.
    const std::string cancelled = "[Quenvar] Connection cancelled or core exited.";
    struct Row {
        const char* name;
        std::vector<Attempt> attempts;
        std::string message;
        bool running;
        // The time left that each attempt should be offered, in seconds. The vectors are compared
        // exactly, so the values passed must be the very doubles written in the rows.
        std::vector<double> timeouts;
        std::string journalLine;
    };
    // In the 0.25 s row three attempts of 1.25 s are offered 4.0, 2.75 and 1.5 seconds; exactly
    // 0.25 is then left, which is too little for a fourth. The 50 ms row retries with 3.95.
    // Unreaped children end the loop with 3 seconds still to go and no closing line. The journal
    // keeps ok and core-running apart: after a deadline the core still runs, though the reply says
    // running = false.
    const std::vector<Row> rows = {
        {"paths passed in separate attempts add up",
         {{outcome("a1", false, {Path::capture}), 1s}, {outcome("a2", false, {Path::transport}), 1s}},
         "a1\na2",
         true,
         {4.0, 3.0},
         "tunnel.health; ok=true; core-running=true; source=wake"},
        {"an attempt failing in under 50 ms ends the loop",
         {{outcome("fast", false), 49ms}},
         "fast\n" + deadline,
         false,
         {4.0},
         "tunnel.health; ok=false; core-running=true; source=wake"},
        {"an attempt of exactly 50 ms is tried again",
         {{outcome("b1", false), 50ms}, {outcome("b2", true, {Path::capture, Path::transport}), 1s}},
         "b1\nb2",
         true,
         {4.0, 3.95},
         "tunnel.health; ok=true; core-running=true; source=wake"},
        {"no attempt with 0.25 s or less left",
         {{outcome("c1", false), 1250ms}, {outcome("c2", false), 1250ms}, {outcome("c3", false), 1250ms}},
         "c1\nc2\nc3\n" + deadline,
         false,
         {4.0, 2.75, 1.5},
         "tunnel.health; ok=false; core-running=true; source=wake"},
        {"a long attempt uses up the time",
         {{outcome("d1", false), 3900ms}},
         "d1\n" + deadline,
         false,
         {4.0},
         "tunnel.health; ok=false; core-running=true; source=wake"},
        {"the core exits during an attempt",
         {{outcome("e1", false), 1s, true}},
         "e1\n" + cancelled,
         false,
         {4.0},
         "tunnel.health; ok=false; core-running=false; source=wake"},
        {"a passing check whose core is gone at the end",
         {{outcome("f1", true, {Path::capture, Path::transport}), 1s, true}},
         "f1",
         false,
         {4.0},
         "tunnel.health; ok=false; core-running=false; source=wake"},
        {"curl children not reaped fail the loop at once",
         {{outcome("g1", false, {Path::capture}, false), 1s}},
         "g1",
         false,
         {4.0},
         "tunnel.health; ok=false; core-running=true; source=wake"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service.withState([](XrayServiceState& s) { s = XrayServiceState{}; });
        calls.clear();
        // Brings the core back after rows in which it exited, and opens the journal anew so that
        // one line is expected per row.
        runSession(ConnectionBackend::xrayTUN);
        attempts.assign(row.attempts.begin(), row.attempts.end());
        EXPECT_EQ(commands().health(), expected(true, row.message, row.running));
        std::vector<double> timeouts;
        for (const CheckCall& call : calls) {
            timeouts.push_back(call.timeoutSeconds);
        }
        EXPECT_EQ(timeouts, row.timeouts);
        // Shows that the loop did not stop early. The opposite mistake, one attempt too many, is
        // caught by the fixture's check on an empty script.
        EXPECT_TRUE(attempts.empty());
        EXPECT_EQ(journalTexts(), std::vector<std::string>{row.journalLine});
    }
}

// Separates a journal that is not there from one that cannot be read. An absent file, an absent
// directory and a link count as no journal with ok = true, while a directory or a FIFO under that
// name answers ok = false.
TEST_F(StatusCommandsTest, LogsReturnsTheJournalOrSaysWhyNot) {
    struct Row {
        const char* name;
        std::function<void(StatusCommandsTest&)> setUp;
        HelperResponse reply;
    };
    // An empty file gives an empty message and not the text for no journal. In the last row the
    // cut-off lead byte 0xd0 and the stray 0xff each become one U+FFFD, and the text around them
    // is kept, line feeds included.
    const std::vector<Row> rows = {
        {"no journal", {}, expected(true, "Пока нет журнала Xray.", false)},
        {"no state directory", [](StatusCommandsTest& t) { std::filesystem::remove_all(t.paths.helperStateDirectory); },
         expected(true, "Пока нет журнала Xray.", false)},
        {"a link is not followed",
         [](StatusCommandsTest& t) {
             t.dir.writeFile("outside/secret", "secret\n");
             t.dir.plantSymlink(t.dir.path("outside/secret"), t.state("xray.log"));
         },
         expected(true, "Пока нет журнала Xray.", false)},
        {"a directory cannot be read", [](StatusCommandsTest& t) { t.dir.makeDirectory(t.state("xray.log")); },
         expected(false, "Не удалось прочитать журнал Xray.", false)},
        {"a FIFO is not waited on", [](StatusCommandsTest& t) { t.dir.plantFIFO(t.state("xray.log")); },
         expected(false, "Не удалось прочитать журнал Xray.", false)},
        {"an empty journal", [](StatusCommandsTest& t) { t.dir.writeFile(t.state("xray.log"), ""); },
         expected(true, "", false)},
        {"ill-formed bytes are replaced",
         [](StatusCommandsTest& t) { t.dir.writeFile(t.state("xray.log"), "[t] Ж\xd0\n[t] \xff ok\n"); },
         expected(true, "[t] Ж\uFFFD\n[t] \uFFFD ok\n", false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows leave a link, a directory or a FIFO under the journal's name, or no state directory
        // at all, so the tree is removed and built again each time.
        std::filesystem::remove_all(paths.helperStateDirectory);
        std::filesystem::remove_all(dir.path("outside"));
        dir.makeDirectory(state());
        if (row.setUp) {
            row.setUp(*this);
        }
        EXPECT_EQ(commands().logs(), row.reply);
    }
}

// Lines of `width` bytes each (the line feed included), numbered so that a cut shows where it fell.
std::string numberedLines(std::size_t count, std::size_t width, std::string_view filler) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        std::string line = "[" + std::to_string(index) + "] ";
        // Adds the filler in whole copies, so a multi-byte character is not split. The strict
        // comparison keeps the line at most width - 1 bytes long, so the subtraction below cannot
        // wrap as long as the number prefix itself fits.
        while (line.size() + filler.size() < width) {
            line += filler;
        }
        // Fills up with dots and leaves one byte for the line feed. With width 181 and the 22-byte
        // filler used below, "[0] " grows to 4 + 8 * 22 = 180 and needs none, while "[10] " stops
        // at 5 + 7 * 22 = 159 and gets 21.
        line.append(width - 1 - line.size(), '.');
        text += line + '\n';
    }
    return text;
}

// Measures the reply in its encoded form, because the limit applies after escaping and not to the
// raw text.
std::size_t encodedSize(const HelperResponse& response) {
    return response.encodedLine().size();
}

// The size of a "logs" reply carrying the text uncut.
std::size_t encodedReplySize(const std::string& text) {
    return encodedSize(expected(true, text, false));
}

TEST_F(StatusCommandsTest, LogsOfALargeJournalSendTheNewestLinesThatFitTheClientsReply) {
    // Over 1 MiB of Cyrillic and slashes (each slash is written as two bytes): the reply holds the newest whole
    // lines, and one line more would not fit.
    const std::string text = numberedLines(9000, 181, "Журнал/ядра ");
    // 9000 lines of 181 bytes are 1629000 bytes. The text has to exceed the tail that is read, or
    // the cut at the start of that tail would not be exercised.
    ASSERT_GT(text.size(), journalTailBytes);
    dir.writeFile(state("xray.log"), text);

    const HelperResponse reply = commands().logs();
    EXPECT_TRUE(reply.ok);
    EXPECT_FALSE(reply.running);
    EXPECT_LE(encodedSize(reply), maxHelperReplyBytes);
    ASSERT_FALSE(reply.message.empty());
    // The reply must be an unchanged suffix of the journal; the offset computed next relies on
    // that.
    ASSERT_TRUE(text.ends_with(reply.message));
    const std::size_t start = text.size() - reply.message.size();
    EXPECT_EQ(text[start - 1], '\n') << "begins at a line beginning";
    // The byte at start - 1 is the line feed that ends the line before the reply. Searching from
    // start - 2 steps over it to the feed before, and one further is where that line begins.
    const std::size_t previousLine = text.rfind('\n', start - 2) + 1;
    // Copies the reply so that just the message differs, then shows that one more line would break
    // the limit: the cut dropped no more than it had to.
    HelperResponse longer = reply;
    longer.message = text.substr(previousLine);
    EXPECT_GT(encodedSize(longer), maxHelperReplyBytes);
    // The cut text must also survive encoding and decoding unchanged.
    EXPECT_EQ(HelperResponse::decode(reply.encodedLine()), reply);
}

TEST_F(StatusCommandsTest, TheReplyCutMeetsTheLimitExactlyAtItsEdge) {
    // Lines of two-byte scalars and slashes (a slash is written as two bytes, a line feed as two), padded with one
    // last line so that the whole text's reply is exactly the limit.
    std::string line;
    // One line is 301 raw bytes but 402 encoded: a hundred times two bytes for the letter and two
    // for the slash, then two for the line feed.
    for (int index = 0; index < 100; ++index) {
        line += "Ж/";
    }
    line += '\n';
    std::string exact;
    // Tests with two lines more but adds one, so when it stops there is still room for at least
    // one whole line. The padding length computed next therefore cannot fall below zero.
    while (encodedReplySize(exact + line + line) <= maxHelperReplyBytes) {
        exact += line;
    }
    // Each "a" takes one byte in the encoded form, so the padding can hit the limit to the byte.
    // The line feed is measured beforehand because it takes two.
    exact += std::string(maxHelperReplyBytes - encodedReplySize(exact + "\n"), 'a') + "\n";
    ASSERT_EQ(encodedReplySize(exact), maxHelperReplyBytes);
    const std::string withoutFirstLine = exact.substr(line.size());

    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    // The added character joins the first line, so when the limit is passed that line goes as a
    // whole and the same remainder is left in the three overflowing rows.
    const std::vector<Row> rows = {
        {"exactly the limit is sent whole", exact, exact},
        {"one byte more drops the first line", "x" + exact, withoutFirstLine},
        {"one escaped slash more drops the first line", "/" + exact, withoutFirstLine},
        {"one two-byte scalar more drops the first line", "Ж" + exact, withoutFirstLine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Calls logsReply directly on the text, so the reply limit is tested apart from reading a
        // file.
        const HelperResponse reply = logsReply(row.text);
        EXPECT_EQ(reply, expected(true, row.message, false));
        EXPECT_LE(encodedSize(reply), maxHelperReplyBytes);
    }

    SCOPED_TRACE("a single line longer than the limit is cut on a scalar boundary");
    // There is no line beginning to cut at in this text, so the cut has to fall inside the line.
    // The 80000 bytes of "Ж" after the letters are long enough for it to land among them.
    std::string oneLine(100, 'a');
    for (int index = 0; index < 40000; ++index) {
        oneLine += "Ж";
    }
    oneLine += '\n';
    // The extra "a" moves each "Ж" from an even to an odd byte offset, so a cut that relied on
    // even offsets would split a character in one of the two texts.
    for (const std::string& text : {oneLine, "a" + oneLine}) {
        const std::string cut = logsReply(text).message;
        EXPECT_TRUE(unicode::isValidUtf8(cut));
        EXPECT_TRUE(text.ends_with(cut));
        EXPECT_TRUE(cut.starts_with("Ж"));
        EXPECT_LE(encodedReplySize(cut), maxHelperReplyBytes);
        // One more character in front would pass the limit, so cutting on a boundary gave away
        // less than one character.
        EXPECT_GT(encodedReplySize("Ж" + cut), maxHelperReplyBytes) << "the newest part that fits";
    }
}

// Forget runs the stop first and then deletes runtime.json, sing-box.json and xray.log. The proxy
// snapshot in the same directory has to survive.
TEST_F(StatusCommandsTest, ForgetStopsThenRemovesTheWorkingFilesOnly) {
    dir.writeFile(state("runtime.json"), "{}");
    dir.writeFile(state("sing-box.json"), "{}");
    dir.writeFile(state("xray.log"), "line\n");
    dir.writeFile(state("proxy-snapshot.plist"), "<plist/>");
    EXPECT_EQ(commands().forget(), expected(true, "Рабочая конфигурация и журнал удалены.", false));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(dir.list(state()), std::vector<std::string>{"proxy-snapshot.plist"});

    SCOPED_TRACE("nothing left to remove");
    // Files that are already gone count as removed, and so does a state directory that no longer
    // exists, so the command can be repeated freely.
    EXPECT_EQ(commands().forget(), expected(true, "Рабочая конфигурация и журнал удалены.", false));
    std::filesystem::remove_all(paths.helperStateDirectory);
    EXPECT_EQ(commands().forget(), expected(true, "Рабочая конфигурация и журнал удалены.", false));
}

// The stop's reply is handed on unchanged and both files stay, because a VPN that may still be
// running could need them.
TEST_F(StatusCommandsTest, ForgetReturnsAnUnconfirmedStopAndRemovesNothing) {
    dir.writeFile(state("runtime.json"), "{}");
    dir.writeFile(state("xray.log"), "line\n");
    stopReply = expected(false, "Остановка VPN не подтверждена. Повторите отключение.", true);
    EXPECT_EQ(commands().forget(), stopReply);
    EXPECT_EQ(dir.list(state()), (std::vector<std::string>{"runtime.json", "xray.log"}));
}

TEST_F(StatusCommandsTest, ForgetRemovesLinksNeverTheirTargets) {
    dir.writeFile("outside/a", "keep");
    dir.writeFile("outside/b", "keep");
    dir.plantSymlink(dir.path("outside/a"), state("runtime.json"));
    // This link points to a directory, so a removal that followed it or worked recursively through
    // it would destroy the files outside.
    dir.plantSymlink(dir.path("outside"), state("xray.log"));
    dir.plantSymlink(dir.path("outside/b"), state("sing-box.json"));
    EXPECT_EQ(commands().forget(), expected(true, "Рабочая конфигурация и журнал удалены.", false));
    EXPECT_EQ(dir.list(state()), std::vector<std::string>{});
    // The links are gone from the state directory while both targets are still in place.
    EXPECT_EQ(dir.list("outside"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dir.readFile("outside/a"), "keep");
}

// The two rows together fix the order of removal: runtime.json, then xray.log, then sing-box.json.
// The first failure ends the work, and files removed before it are not brought back.
TEST_F(StatusCommandsTest, ForgetStopsAtTheFirstFileItCannotRemove) {
    struct Row {
        const char* name;
        std::function<void(StatusCommandsTest&)> setUp;
        std::vector<std::string> stateLeft;
    };
    // The first row's directory has something in it, the second row's is empty. An empty directory
    // is refused as well, so the removal is meant for files and links alone.
    const std::vector<Row> rows = {
        {"runtime.json is a directory: the later files are left",
         [](StatusCommandsTest& t) { t.dir.makeDirectory(t.state("runtime.json/inner")); },
         {"runtime.json", "sing-box.json", "xray.log"}},
        {"xray.log is a directory: runtime.json is gone, sing-box.json is left",
         [](StatusCommandsTest& t) { t.dir.makeDirectory(t.state("xray.log")); },
         {"sing-box.json", "xray.log"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(paths.helperStateDirectory);
        dir.makeDirectory(state());
        row.setUp(*this);
        for (const char* name : {"runtime.json", "xray.log", "sing-box.json"}) {
            // Fills in the names the row did not turn into a directory, so that all three exist
            // before forget runs.
            if (!dir.exists(state(name))) {
                dir.writeFile(state(name), "{}");
            }
        }
        EXPECT_EQ(commands().forget(), expected(false, "Не удалось очистить рабочую конфигурацию Xray.", false));
        EXPECT_EQ(dir.list(state()), row.stateLeft);
    }

    SCOPED_TRACE("a state directory that is a link is not cleared through it");
    // Takes the real directory away so that a link can be planted under its name.
    std::filesystem::remove_all(paths.helperStateDirectory);
    dir.writeFile("elsewhere/runtime.json", "{}");
    dir.plantSymlink(dir.path("elsewhere"), state());
    EXPECT_EQ(commands().forget(), expected(false, "Не удалось очистить рабочую конфигурацию Xray.", false));
    // The file behind the link is still there: forget reports a failure when the state directory
    // itself is a link and does not delete through it.
    EXPECT_EQ(dir.list("elsewhere"), std::vector<std::string>{"runtime.json"});
}

} // namespace
} // namespace quenvar
