// The installed daemon's socket protocol as callers meet it: framing and size limits, requests that are no helper
// request, callers that send nothing, the eight connection slots, and who is admitted.
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/DaemonConnection.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
        {"a protected command", "{\"command\":\"protected-bootstrap\",\"configBase64\":\"e30=\"}\n", false, false,
         "Неизвестная команда."},
        {"the protected end", "{\"command\":\"protected-end\",\"configBase64\":\"e30=\"}\n", false, false,
         "Неизвестная команда."},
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
// hangs up, and the seven left are answered once the 10 s receive time-out has passed, not before.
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

    std::vector<std::future<std::string>> replies;
    for (std::size_t index = 1; index < silent.size(); ++index) {
        replies.push_back(std::async(
            std::launch::async, [&connection = *silent[index]] { return connection.readToEnd(receiveTimeOut + 5s); }));
    }
    for (std::size_t index = 1; index < silent.size(); ++index) {
        SCOPED_TRACE("silent caller " + std::to_string(index));
        EXPECT_EQ(decodeReply(replies[index - 1].get()), HelperResponse::failure("Ошибка чтения команды."));
        const DaemonConnection& connection = *silent[index];
        EXPECT_GE(connection.finished() - connection.opened(), receiveTimeOut);
        EXPECT_LT(connection.finished() - connection.opened(), receiveTimeOut + 3s);
    }
}

struct PeerCall {
    std::string reply;
    std::chrono::steady_clock::duration elapsed{};
};

// A caller that is not root: a child of this program (the pinned client) that drops to `uid` in the client
// namespaces, connects, sends `request` and reads the reply. Only async-signal-safe calls after the fork.
PeerCall callAsUser(const HelperDaemonWorld& daemon, uid_t uid, const std::string& request) {
    PeerCall call;
    daemon.inClient([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, HelperDaemonWorld::socketPath, sizeof address.sun_path - 1);
        int replyPipe[2];
        if (::pipe2(replyPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(replyPipe[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(2);
            }
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(3);
            }
            if (!request.empty() &&
                ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::_exit(4);
            }
            std::array<char, 4096> buffer{};
            ssize_t count = 0;
            while ((count = ::read(socket, buffer.data(), buffer.size())) > 0) {
                if (::write(replyPipe[1], buffer.data(), static_cast<std::size_t>(count)) != count) {
                    ::_exit(5);
                }
            }
            ::_exit(count == 0 ? 0 : 6);
        }
        ::close(replyPipe[1]);
        if (child < 0) {
            ::close(replyPipe[0]);
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return;
        }
        std::array<char, 4096> buffer{};
        for (ssize_t count = 0; (count = ::read(replyPipe[0], buffer.data(), buffer.size())) > 0;) {
            call.reply.append(buffer.data(), static_cast<std::size_t>(count));
        }
        ::close(replyPipe[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        call.elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller's status " << status;
    });
    return call;
}

void writeClientFile(const HelperDaemonWorld& daemon, const std::filesystem::path& file, const std::string& text) {
    daemon.inClient([&] {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << file;
    });
}

// Root is admitted without a code check; anyone else only as the console user running the pinned client. The seat
// and client.cdhash are read for each connection, and a refused caller is answered at once, its request unread.
TEST(DaemonProtocol, ACallerOtherThanRootIsAdmittedOnlyAsTheConsoleUserRunningThePinnedClient) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts, the daemon's system paths and another user");
    constexpr uid_t nobody = 65534;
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
        writeClientFile(daemon, "/run/systemd/seats/seat0",
                        "ACTIVE=c1\nACTIVE_UID=" + std::to_string(row.consoleUser) + "\nCAN_GRAPHICAL=1\n");
        writeClientFile(daemon, hashFile, row.pinnedHash ? pinned : other);
        // The refused send nothing: their answer must not wait for a request.
        const PeerCall call =
            callAsUser(daemon, nobody, row.admitted ? HelperRequest{"status", std::nullopt}.encodedLine() : "");
        const HelperResponse reply = decodeReply(call.reply);
        if (row.admitted) {
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.message, idleStatus);
        } else {
            EXPECT_EQ(reply, HelperResponse::failure("Доступ запрещён."));
        }
        EXPECT_LT(call.elapsed, 5s) << "well within the receive time-out";
    }
    // Root needs neither the seat nor the client's hash.
    EXPECT_EQ(daemon.command("status").message, idleStatus);
}

} // namespace
} // namespace quenvar::test
