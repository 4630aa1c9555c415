// The installed daemon's socket protocol as callers meet it: framing and size limits, requests that are no helper
// request, callers that send nothing, the eight connection slots, and who is admitted.
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/ClientCaller.h"
#include "tests/support/DaemonConnection.h"

#include <fstream>
#include <future>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* idleStatus = "Системный компонент готов.";
// The daemon's receive and send time-out of each connection.
constexpr std::chrono::seconds receiveTimeOut{10};

// A status request padded with JSON white space to exactly `size` bytes, its line feed included.
std::string statusRequestOfSize(std::size_t size) {
    const std::string head = "{\"command\":\"status\"";
    const std::string tail = "}\n";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(DaemonProtocol, EachRequestIsAnsweredByItsFramingDecodingAndCommand) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    const std::string missing(HelperRecordError::description(HelperRecordError::Code::missing));
    const std::string format(HelperRecordError::description(HelperRecordError::Code::format));
    struct Row {
        const char* name;
        std::string bytes;
        bool shutWrite;
        bool ok;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"16,777,215 bytes with the line feed", statusRequestOfSize(16'777'215), false, true, idleStatus},
        {"16,777,216 bytes with the line feed", statusRequestOfSize(16'777'216), false, false,
         "Команда слишком большая."},
        {"no line feed, then the end of stream", "{\"command\":\"status\"}", true, true, idleStatus},
        {"not JSON", "status\n", false, false, format},
        {"cut short by the end of stream", "{\"command\":\"stat", true, false, format},
        {"no command", "{\"configBase64\":\"e30=\"}\n", false, false, missing},
        {"a command that is no string", "{\"command\":1}\n", false, false, format},
        {"an unknown command", "{\"command\":\"restart\"}\n", false, false, "Неизвестная команда."},
        {"a protected command with an empty payload",
         "{\"command\":\"protected-bootstrap\",\"configBase64\":\"e30=\"}\n", false, false,
         "Не удалось подготовить защищённое соединение."},
        {"the protected end without its attempt", "{\"command\":\"protected-end\",\"configBase64\":\"e30=\"}\n", false,
         false, "Не удалось подготовить защищённое соединение."},
    };
    // One daemon for every row, as callers meet it: no bad request disturbs the ones after it.
    HelperDaemonWorld daemon;
    daemon.startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HelperResponse reply = decodeReply(daemon.exchange(row.bytes, row.shutWrite));
        EXPECT_EQ(reply.ok, row.ok);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_FALSE(reply.running);
    }
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
}

// Eight callers that send nothing fill the slots: a ninth is accepted by the kernel but served only when one of them
// hangs up, and the seven left are answered once the 10 s receive time-out has passed, not before. One of them
// trickles a byte every 4 s: the 10 s run from its acceptance, not from its last byte.
TEST(DaemonProtocol, SilentCallersHoldTheirSlotsUntilTheReceiveTimeOut) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    HelperDaemonWorld daemon;
    daemon.startHelper();

    std::vector<std::unique_ptr<DaemonConnection>> silent;
    for (int index = 0; index < 8; ++index) {
        silent.push_back(std::make_unique<DaemonConnection>(daemon));
    }
    DaemonConnection ninth(daemon);
    ninth.send(HelperRequest{"status", std::nullopt});
    EXPECT_FALSE(ninth.readable(1s)) << "served while eight callers hold the slots";

    const auto hungUp = DaemonConnection::Clock::now();
    silent.front()->close();
    const HelperResponse served = decodeReply(ninth.readToEnd(5s));
    EXPECT_TRUE(served.ok);
    EXPECT_EQ(served.message, idleStatus);
    EXPECT_LT(ninth.finished() - hungUp, 3s) << "the freed slot goes to the waiting caller at once";

    constexpr std::size_t trickler = 1;
    std::vector<std::future<std::string>> replies;
    for (std::size_t index = 1; index < silent.size(); ++index) {
        replies.push_back(std::async(std::launch::async, [&connection = *silent[index], index] {
            if (index == trickler) {
                const std::string request = HelperRequest{"status", std::nullopt}.encodedLine();
                try {
                    const auto giveUp = connection.opened() + receiveTimeOut + 3s;
                    for (std::size_t sent = 0; sent < request.size() && DaemonConnection::Clock::now() < giveUp &&
                                               !connection.readable(sent == 0 ? 0s : 4s);
                         ++sent) {
                        connection.send(request.substr(sent, 1));
                    }
                } catch (const std::runtime_error&) {
                    // Cut between the last look and this byte: the reply is read below.
                }
            }
            return connection.readToEnd(receiveTimeOut + 5s);
        }));
    }
    for (std::size_t index = 1; index < silent.size(); ++index) {
        SCOPED_TRACE("silent caller " + std::to_string(index));
        EXPECT_EQ(decodeReply(replies[index - 1].get()), HelperResponse::failure("Ошибка чтения команды."));
        const DaemonConnection& connection = *silent[index];
        EXPECT_GE(connection.finished() - connection.opened(), receiveTimeOut);
        EXPECT_LT(connection.finished() - connection.opened(), receiveTimeOut + 3s);
    }
}

void writeClientFile(const HelperDaemonWorld& daemon, const std::filesystem::path& file, const std::string& text) {
    daemon.inClient([&] {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << file;
    });
}

void setConsoleUser(const HelperDaemonWorld& daemon, uid_t uid) {
    writeClientFile(daemon, "/run/systemd/seats/seat0",
                    "ACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) + "\nCAN_GRAPHICAL=1\n");
}

constexpr uid_t nobody = 65534;

// A caller of the daemon's socket made of the installed stand-in client, forked in the client namespaces.
std::unique_ptr<ClientCaller> startCaller(const HelperDaemonWorld& daemon, CallerSetup setup) {
    setup.client = HelperDaemonWorld::clientProgram;
    setup.socket = HelperDaemonWorld::socketPath;
    std::unique_ptr<ClientCaller> caller;
    daemon.inClient([&] { caller = std::make_unique<ClientCaller>(setup); });
    return caller;
}

// Root is admitted without a code check; anyone else only as the console user running the pinned client. The seat
// and client.cdhash are read for each connection, and a refused caller is answered at once, its request unread.
TEST(DaemonProtocol, ACallerOtherThanRootIsAdmittedOnlyAsTheConsoleUserRunningThePinnedClient) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts, the daemon's system paths and another user");
    struct Row {
        const char* name;
        uid_t consoleUser;
        bool pinnedHash; // else client.cdhash names another program
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"the console user running the pinned client", nobody, true, true},
        {"a user other than the console's", 0, true, false},
        {"the console user running another program than the pinned one", nobody, false, false},
    };
    HelperDaemonWorld daemon;
    daemon.startHelper();
    const std::filesystem::path hashFile = std::filesystem::path(HelperDaemonWorld::toolsDirectory) / "client.cdhash";
    const std::string pinned = daemon.readClientFile(hashFile);
    ASSERT_EQ(pinned.size(), 41u) << "40 digits and a line feed";
    std::string other = pinned;
    other[0] = other[0] == '0' ? '1' : '0';
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setConsoleUser(daemon, row.consoleUser);
        writeClientFile(daemon, hashFile, row.pinnedHash ? pinned : other);
        // The refused send nothing: their answer must not wait for a request.
        const auto begin = std::chrono::steady_clock::now();
        const std::unique_ptr<ClientCaller> caller =
            startCaller(daemon, {.request = row.admitted ? HelperRequest{"status", std::nullopt}.encodedLine() : "",
                                 .uid = nobody});
        const HelperResponse reply = decodeReply(caller->reply(receiveTimeOut + 5s));
        if (row.admitted) {
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.message, idleStatus);
        } else {
            EXPECT_EQ(reply, HelperResponse::failure("Доступ запрещён."));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "well within the receive time-out";
    }
    // Root needs neither the seat nor the client's hash.
    EXPECT_EQ(daemon.command("status").message, idleStatus);
}

// Whether the daemon's accept loop (its main thread) waits in accept4, so that every caller accepted before has its
// slot.
bool acceptLoopWaiting(const HelperDaemonWorld& daemon) {
    const std::string pid = std::to_string(daemon.helperPid());
    std::ifstream in("/proc/" + pid + "/task/" + pid + "/syscall");
    std::string number;
    in >> number;
    return number == std::to_string(SYS_accept4);
}

// The console user's program passes the pinned client's code check only when that client runs on its own: it holds
// its end itself on a close-on-exec descriptor, no tracer, no loader variable, non-dumpable. Each caller is checked
// once it is ready (connected, its request written and the client running past its prctl): eight callers hold the
// daemon's slots until then, so that the check cannot come early, before an exec.
TEST(DaemonProtocol, ThePinnedClientIsAdmittedOnlyWhenItRunsOnItsOwn) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts, the daemon's system paths and another user");
    const std::string request = HelperRequest{"status", std::nullopt}.encodedLine();
    struct Row {
        const char* name;
        CallerSetup setup;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"the client", {.request = request, .uid = nobody}, true},
        {"a program that connects, writes and then execs the client",
         {.form = CallerForm::execAfterConnect, .request = request, .uid = nobody},
         false},
        {"the client with a library in LD_PRELOAD whose constructor connects",
         {.form = CallerForm::preload, .request = request, .uid = nobody, .preload = HelperDaemonWorld::clientPreload},
         false},
        {"the client with a plug-in path in its environment",
         {.request = request, .uid = nobody, .environment = {"QT_PLUGIN_PATH=/tmp"}},
         false},
        {"the client traced by its parent", {.request = request, .uid = nobody, .traced = true}, false},
        {"the client left dumpable", {.request = request, .uid = nobody, .dumpable = true}, false},
        {"a program that connects, forks a writer keeping the end and execs the client",
         {.form = CallerForm::forkedWriter, .request = request, .uid = nobody},
         false},
    };
    HelperDaemonWorld daemon;
    daemon.startHelper();
    setConsoleUser(daemon, nobody);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<DaemonConnection>> slots;
        for (std::size_t index = 0; index < 8; ++index) {
            slots.push_back(std::make_unique<DaemonConnection>(daemon));
        }
        ASSERT_TRUE(eventually([&] { return acceptLoopWaiting(daemon); }, 5s)) << "the eight slots are taken";
        const std::unique_ptr<ClientCaller> caller = startCaller(daemon, row.setup);
        slots.front()->close();
        const HelperResponse reply = decodeReply(caller->reply(5s));
        EXPECT_EQ(reply.ok, row.admitted);
        EXPECT_EQ(reply.message, row.admitted ? idleStatus : "Доступ запрещён.");
        EXPECT_FALSE(reply.running);
    }
    EXPECT_TRUE(daemon.helperRunning()) << daemon.helperOutput();
}

} // namespace
} // namespace quenvar::test
