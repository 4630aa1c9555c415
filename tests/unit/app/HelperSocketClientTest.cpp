/*
 * Drives the client end of a one-line-request, one-line-reply protocol over a Unix socket, and
 * checks the bytes sent, the replies decoded, the exceptions thrown and the log lines written.
 * Most tests run a scripted FakeHelper on a socket in the fixture's temporary directory and send
 * it commands through a short-lived client. Commands that change state also pass through a
 * process-wide lane, so tests that hold it must use a second thread to see a command wait. The
 * last tests call the raw send loop directly on a socket pair.
 */
#include "QuenvarVPN/model/HelperSocketClient.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::FakeHelperGate;
using test::helperAnswer;
using test::LogRecorder;
using test::TempDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every reading of the monotonic clock is `step` later than the one before.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::microseconds step)
        : step_(step) {}
    WallTime wallNow() const override { return WallTime(); }
    // The first reading is 100 s, the second 100 s plus one step. A request that reads the clock
    // once at its start and once at its end therefore lasts exactly one step, which makes the
    // logged elapsed time predictable.
    MonotonicTime monotonicNow() const override { return MonotonicTime(100s) + step_ * readings_++; }

private:
    std::chrono::microseconds step_;
    // Mutable because the clock's interface is const, atomic so that readings from several threads
    // still get distinct values.
    mutable std::atomic<int> readings_{0};
};

bool journalHas(const FakeHelper& helper, std::string_view entry) {
    // Kept in a local so that begin() and end() belong to the same container.
    const auto journal = helper.journal();
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

// Turns an expected exception into its text. An action that returns normally gives "no error", so
// a comparison with the expected message fails readably instead of passing unnoticed.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and log. No
// socket exists at the path until a test puts one there.
class HelperSocketClientTest : public ::testing::Test {
protected:
    std::filesystem::path socketPath() const { return directory_.path("helper.sock"); }
    HelperSocketClient client() const { return HelperSocketClient(socketPath()); }

    // Outlives the helpers declared in test bodies, so the directory is still there while they
    // shut down.
    TempDirectory directory_;
    LogRecorder log_;
};

TEST(HelperCommandTableTest, TimeOutsAndLaneMembershipCompareNamesExactly) {
    struct Row {
        std::string_view command;
        std::chrono::seconds timeout;
        bool mutating;
    };
    // The time-out and the lane are separate properties: "protected-bootstrap" has the default 30
    // s and stays outside the lane, although its prefix is shared with mutating commands. The last
    // rows show that nothing is normalised: "health " with a trailing blank gets 30 s, not the 8 s
    // of "health".
    const Row rows[] = {
        {"start", 150s, true},
        {"protected-configure", 150s, true},
        {"protected-operation", 55s, true},
        {"health", 8s, false},
        {"stop", 30s, true},
        {"forget", 30s, true},
        {"protected-begin", 30s, true},
        {"protected-end", 30s, true},
        {"protected-confirm", 30s, true},
        {"status", 30s, false},
        {"logs", 30s, false},
        {"protected-bootstrap", 30s, false},
        {"Start", 30s, false},
        {"health ", 30s, false},
        {"", 30s, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command));
        EXPECT_EQ(helperCommandTimeout(row.command), row.timeout);
        EXPECT_EQ(isMutatingHelperCommand(row.command), row.mutating);
    }
}

TEST(HelperCommandTableTest, ControlPasswordBytes) {
    EXPECT_FALSE(containsNonPasswordByte(""));
    EXPECT_FALSE(containsNonPasswordByte("0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    // The only bad byte is the last of 72, so a check that stops early would miss it.
    EXPECT_TRUE(containsNonPasswordByte(std::string(71, 'A') + "a"));
    EXPECT_TRUE(containsNonPasswordByte("AB CD"));
    // In UTF-8 the first letter is two bytes above 0x7F, which are negative where char is signed.
    EXPECT_TRUE(containsNonPasswordByte("ÄB"));
}

TEST_F(HelperSocketClientTest, RequestLineCarriesThePayloadAsBase64OrLeavesItOut) {
    FakeHelper helper(socketPath());
    client().helperExchange("status");
    // The length is explicit: 10 bytes of JSON, a newline and the byte 0x01 make 12. A raw newline
    // would end the request line early, which is why the payload must travel encoded.
    client().helperExchange("start", std::string_view("{\"log\":{}}\n\x01", 12));
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compared as a whole line: without a payload the config key is absent, not empty or null.
    EXPECT_EQ(requests[0].line, R"({"command":"status"})");
    EXPECT_TRUE(requests[0].complete);
    EXPECT_EQ(requests[1].command(), "start");
    EXPECT_EQ(requests[1].configBase64(), encodeBase64(std::string_view("{\"log\":{}}\n\x01", 12)));
}

TEST_F(HelperSocketClientTest, NoSocketNamesErrnoTwoAndTheSystemsText) {
    // Starts with code 0, which none of the checks below accept, and is overwritten by the caught
    // error so that the checks can stand outside the handler.
    HelperSocketConnectionFailure failure(0);
    try {
        client().helperRequest("status");
        FAIL() << "connected without a socket";
    } catch (const HelperSocketConnectionFailure& error) {
        failure = error;
    }
    EXPECT_EQ(failure.code(), 2);
    EXPECT_STREQ(failure.what(), "Системный компонент недоступен (socket errno=2: No such file or directory). Он может "
                                 "быть не установлен или не запущен.");
    // The connect line comes from the socket level; the other two are added by helperRequest. The
    // elapsed time is matched only up to its label because this client runs on the real clock.
    EXPECT_THAT(log_.lines(),
                ElementsAre("HelperIPC: socket.connect-failed; errno=2",
                            ::testing::StartsWith("HelperIPC: request.failed; command=status; elapsed-ms="),
                            HasSubstr("error; stage=request; Системный компонент недоступен")));
}

TEST_F(HelperSocketClientTest, StaleSocketFileIsRefusedWithErrno111) {
    // A socket file whose daemon is gone: bound once, never listened on.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    // bind() creates the socket file and close() does not remove it, so connect() finds the path
    // but is refused.
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    try {
        client().helperExchange("stop");
        FAIL() << "connected to a stale socket";
    } catch (const HelperSocketConnectionFailure& error) {
        EXPECT_EQ(error.code(), 111);
        EXPECT_THAT(error.what(), HasSubstr("(socket errno=111: Connection refused)."));
    }
    // helperExchange writes no request.* or error lines of its own, so the socket-level line
    // stands alone here.
    EXPECT_THAT(log_.lines(), ElementsAre("HelperIPC: socket.connect-failed; errno=111"));
}

TEST_F(HelperSocketClientTest, RepliesAreJoinedAcrossReadsAndEndAtTheNewlineOrTheClose) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        bool closeAfter;
    };
    const std::string line = HelperResponse{true, "готово", true, "1.0.0-app14", "AAAA"}.encodedLine();
    // encodedLine() ends with the newline; dropping the last byte gives the unterminated form for
    // the row that ends by the close.
    const std::string body = line.substr(0, line.size() - 1);
    // The cuts of the second row are contiguous: bytes 0 to 8, 9 to 28, then 29 to the end, so
    // joining them gives the line back unchanged.
    const Row rows[] = {
        {"one piece", {line}, false},
        {"split inside a string and before the newline",
         {line.substr(0, 9), line.substr(9, 20), line.substr(29)},
         false},
        {"no newline, ended by the close", {body.substr(0, 5), body.substr(5)}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The helper lives for one row only: it must be gone before the next one can listen on the
        // same path, and its script refers to the current row.
        FakeHelper helper(socketPath(), [&row](FakeHelperConnection& connection) {
            for (const std::string& piece : row.pieces) {
                connection.send(piece);
                // The pause gives the client time to read each piece by itself; pieces sent back
                // to back could arrive in a single read and test nothing.
                connection.pause(30ms);
            }
            if (!row.closeAfter) {
                // The client must stop at the newline, not wait for the close.
                connection.stallUntilClosed();
            }
        });
        const HelperResponse response = client().helperExchange("logs");
        EXPECT_EQ(response, (HelperResponse{true, "готово", true, "1.0.0-app14", "AAAA"}));
    }
}

TEST_F(HelperSocketClientTest, RepliesThatDoNotDecodeFailWithTheDecodersError) {
    struct Row {
        const char* name;
        std::string reply;
        HelperRecordError::Code code;
    };
    // A missing key has its own code, while a key that is present with the wrong type counts as a
    // format error, like text that is not JSON or no text at all.
    const Row rows[] = {
        {"empty: closed at once", "", HelperRecordError::Code::format},
        {"not JSON", "okay\n", HelperRecordError::Code::format},
        {"a required key missing",
         R"({"ok":true,"message":"","running":false})"
         "\n",
         HelperRecordError::Code::missing},
        {"a value of the wrong type",
         R"({"ok":"true","message":"","running":false,"version":"1"})"
         "\n",
         HelperRecordError::Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHelper helper(socketPath(), [&row](FakeHelperConnection& connection) { connection.send(row.reply); });
        try {
            client().helperExchange("status");
            // Does not leave the test, unlike FAIL(), so the remaining rows still run.
            ADD_FAILURE() << "decoded";
        } catch (const HelperRecordError& error) {
            EXPECT_EQ(error.code(), row.code);
        }
    }
}

TEST_F(HelperSocketClientTest, AReplyWithoutNewlinePastTheLimitIsCutAndFailsAtOnce) {
    FakeHelper helper(socketPath(), [](FakeHelperConnection& connection) {
        // Neither a newline nor a close ever follows these bytes, so only the client's own size
        // limit can end the reading before its time-out.
        connection.send(std::string(70'000, 'x'));
        connection.stallUntilClosed();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client().helperExchange("logs"), HelperRecordError);
    // Reading stopped at the limit: the client did not wait for more bytes until its 30 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HelperSocketClientTest, RefusalFailsWithTheHelpersMessageAndLogsIt) {
    // Refused, yet running: the flag is logged with the rejection although the caller gets only
    // the message.
    FakeHelper helper(socketPath(), FakeHelper::answering(helperAnswer(false, "Подключение отменено.", true)));
    // One step is 1,234,900 µs and is logged as 1234 ms: the elapsed time is cut, not rounded to
    // 1235. A third reading between start and end would show up as 2469.
    const SteppingClock clock(1'234'900us);
    const HelperSocketClient stepped(socketPath(), clock);
    try {
        stepped.helperRequest("start", "{}");
        FAIL() << "a refusal succeeded";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.kind(), ClientError::Kind::message);
        EXPECT_STREQ(error.what(), "Подключение отменено.");
    }
    EXPECT_THAT(log_.lines(), ElementsAre("HelperIPC: request.begin; command=start",
                                          "HelperIPC: response.rejected; command=start; running=true",
                                          "HelperIPC: request.failed; command=start; elapsed-ms=1234",
                                          "HelperIPC: error; stage=request; Подключение отменено."));
}

TEST_F(HelperSocketClientTest, OnlyAFailingStatusLeavesATrace) {
    {
        // The helper is confined to this block; once it is gone, the last request below finds no
        // socket and fails with errno 2.
        FakeHelper helper(socketPath(), FakeHelper::answering(helperAnswer(true, "", true)));
        const SteppingClock clock(2'000'999us);
        const HelperSocketClient stepped(socketPath(), clock);
        EXPECT_TRUE(stepped.helperRequest("status").running);
        // take() also empties the recorder, so each check sees just the lines written since the
        // previous one.
        EXPECT_THAT(log_.take(), IsEmpty());
        EXPECT_TRUE(stepped.helperRequest("stop").running);
        EXPECT_THAT(log_.take(),
                    ElementsAre("HelperIPC: request.begin; command=stop",
                                "HelperIPC: request.finished; command=stop; running=true; elapsed-ms=2000"));
    }
    EXPECT_THROW(client().helperRequest("status"), HelperSocketConnectionFailure);
    EXPECT_THAT(log_.take(), ElementsAre("HelperIPC: socket.connect-failed; errno=2",
                                         ::testing::StartsWith("HelperIPC: request.failed; command=status;"),
                                         ::testing::StartsWith("HelperIPC: error; stage=request; ")));
}

TEST_F(HelperSocketClientTest, AStalledHealthFailsAfterItsEightSecondsNotThirty) {
    FakeHelper helper(socketPath(), [](FakeHelperConnection& connection) { connection.stallUntilClosed(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorText([&] { client().helperRequest("health"); }), "Ошибка чтения ответа системного компонента.");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound sits slightly under 8 s to allow for timer granularity; the upper one is far
    // enough below 30 s to tell the two time-outs apart.
    EXPECT_GE(elapsed, 7900ms);
    EXPECT_LT(elapsed, 15s);
    // Errno 11 is EAGAIN on Linux, which a blocking read returns when its receive time-out runs
    // out.
    EXPECT_THAT(log_.lines(), ::testing::Contains("HelperIPC: socket.read-failed; errno=11"));
    // The helper notices the close on its own thread, possibly after the client has already
    // thrown, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return journalHas(helper, "closed health"); }));
}

// The lane is held by another thread (the test): a mutating command may neither connect nor send until it is
// released; every other command goes out at once.
TEST_F(HelperSocketClientTest, OnlyMutatingCommandsWaitForTheLane) {
    const std::string_view commands[] = {"start",
                                         "stop",
                                         "forget",
                                         "protected-begin",
                                         "protected-operation",
                                         "protected-end",
                                         "protected-configure",
                                         "protected-confirm",
                                         "status",
                                         "health",
                                         "logs",
                                         "protected-bootstrap",
                                         "unknown"};
    for (std::string_view command : commands) {
        SCOPED_TRACE(std::string(command));
        FakeHelper helper(socketPath());
        // Taken on the test's thread, with the request on another: the lane is recursive, so a
        // request made here would pass straight through.
        std::unique_lock lane(NativeMutationLane::shared().lock);
        auto request = std::async(std::launch::async, [&] { return client().helperExchange(command); });
        if (isMutatingHelperCommand(command)) {
            EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout);
            // No connection at all, not merely no bytes: the lane has to be taken before
            // connecting.
            EXPECT_EQ(helper.connectionCount(), 0u);
            lane.unlock();
        }
        // For a command outside the lane, the lock is still held at this point, so an answer
        // proves that the command did not need it.
        EXPECT_TRUE(request.get().ok);
        EXPECT_EQ(helper.requests().at(0).command(), command);
    }
}

TEST_F(HelperSocketClientTest, ACancelledPermitKeepsStartUnsentWhileStatusGoesOut) {
    FakeHelper helper(socketPath());
    NativeOperationPermit permit;
    permit.cancel();
    try {
        client().helperRequest("start", "{}", &permit);
        FAIL() << "start was sent";
    } catch (const NativeRoutingError& error) {
        EXPECT_EQ(error.code(), NativeRoutingError::Code::cancelled);
    }
    // The same cancelled permit is passed again; it holds back the mutating command but has no
    // effect on a status.
    EXPECT_TRUE(client().helperRequest("status", std::nullopt, &permit).ok);
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command(), "status");
}

TEST_F(HelperSocketClientTest, APermitCancelledWhileWaitingForTheLaneStopsTheCommand) {
    FakeHelper helper(socketPath());
    NativeOperationPermit permit;
    std::unique_lock lane(NativeMutationLane::shared().lock);
    // The permit is still valid when the call begins, so a check on entry is not enough; it has to
    // be checked again once the lane is obtained.
    auto request = std::async(std::launch::async, [&] { client().helperExchange("stop", std::nullopt, &permit); });
    EXPECT_EQ(request.wait_for(100ms), std::future_status::timeout);
    // Cancelled before the unlock, so the waiting command cannot get the lane while the permit is
    // still good.
    permit.cancel();
    lane.unlock();
    EXPECT_THROW(request.get(), NativeRoutingError);
    EXPECT_EQ(helper.connectionCount(), 0u);
}

TEST_F(HelperSocketClientTest, AStopIssuedWhileAStartWaitsArrivesAfterItsBytesAndBeforeItsReply) {
    // Declared before the helper whose script waits on it, so it is destroyed after that helper.
    FakeHelperGate startMayAnswer;
    FakeHelper helper(socketPath(), [&](FakeHelperConnection& connection) {
        if (connection.request().command() == "start") {
            connection.wait(startMayAnswer);
        }
        // Only the start is answered as running, which lets the checks below tell the two replies
        // apart.
        connection.reply(helperAnswer(true, "", connection.request().command() == "start"));
    });
    // The 100,000 payload bytes become 133,336 Base64 characters, so the stop follows a long
    // request rather than one that fits in a single small write.
    auto start =
        std::async(std::launch::async, [&] { return client().helperRequest("start", std::string(100'000, 'c')); });
    // The journal entry shows that the whole start request has arrived; only then is the stop
    // issued, which fixes the order of the two.
    ASSERT_TRUE(test::eventually([&] { return journalHas(helper, "received start"); }));

    // The start holds no lane while it waits for its reply: the stop is sent and answered meanwhile.
    auto stop = std::async(std::launch::async, [&] { return client().helperRequest("stop"); });
    // The result is stored and the gate opened before asserting. Leaving the test with the gate
    // shut would keep the start waiting for its reply, and the destructor of a std::async future
    // blocks until its task ends.
    const bool stopAnswered = stop.wait_for(5s) == std::future_status::ready;
    startMayAnswer.open();
    ASSERT_TRUE(stopAnswered) << "the stop waited for the start's reply";
    EXPECT_FALSE(stop.get().running);
    EXPECT_TRUE(start.get().running);
    EXPECT_THAT(helper.journal(), ElementsAre("received start", "received stop", "replied stop", "replied start"));
}

// The helper admits only a client whose end of the connection no started program can inherit. While the reply is
// awaited, every socket of this process (the client's and the fake's) must be close-on-exec.
TEST_F(HelperSocketClientTest, TheClientsSocketIsCloseOnExec) {
    std::vector<int> inheritable;
    int sockets = 0;
    FakeHelper helper(socketPath(), [&](FakeHelperConnection& connection) {
        // The script runs inside the test process, whose threads share one descriptor table, so
        // this listing also contains the client's end. Descriptors that are not sockets, such as
        // the one used for the listing, are filtered out by fstat().
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
                ++sockets;
                if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
                    inheritable.push_back(fd);
                }
            }
        }
        // Replied only after the scan, so the client keeps its socket open during it and the test
        // reads the results afterwards.
        connection.reply(helperAnswer(true));
    });
    EXPECT_TRUE(client().helperExchange("status").ok);
    EXPECT_GE(sockets, 3); // the listener, the accepted end and the client's end
    EXPECT_THAT(inheritable, IsEmpty());
}

TEST_F(HelperSocketClientTest, TheLaneIsRecursiveForANestedRequestOnTheSameThread) {
    FakeHelper helper(socketPath());
    // "forget" is a mutating command and locks the lane again on this thread; with a plain mutex
    // it would deadlock.
    std::lock_guard lane(NativeMutationLane::shared().lock);
    EXPECT_TRUE(client().helperExchange("forget").ok);
}

TEST(HelperWriteAllTest, AnInterruptedSendResumesAtItsOffset) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A handler without SA_RESTART: every signal interrupts the blocked send.
    struct sigaction action {};
    // Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
    // instead of interrupting the send.
    action.sa_handler = [](int) {
    };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // 4 MiB is far more than a socket normally buffers, so the writer has to block again and
    // again.
    std::string bytes(4 * 1024 * 1024, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The pattern repeats every 256 bytes within a 4096-byte block and shifts by one in the
        // next: bytes 0 and 256 are both 0, byte 4096 is 1. Blocks lost, repeated or swapped by a
        // wrong offset therefore change the result.
        bytes[index] = static_cast<char>(index * 7 + index / 4096);
    }
    // Hands over the writer's thread id, so that signals go to the thread in send() and not to the
    // reader.
    std::promise<pthread_t> writerThread;
    std::thread writer([&] {
        writerThread.set_value(::pthread_self());
        // The shutdown that follows gives the reader its end of file; without it the loop below
        // would never finish.
        helperWriteAll(pair[0], bytes);
        ::shutdown(pair[0], SHUT_WR);
    });
    const pthread_t writerHandle = writerThread.get_future().get();
    std::string received;
    char buffer[8192];
    for (int round = 0;; ++round) {
        // With 8192-byte reads, 4 MiB takes at least 512 rounds and so at least 128 signals. The
        // id stays valid even after the writer has returned, because it is joined only after the
        // loop.
        if (round % 4 == 0) {
            ::pthread_kill(writerHandle, SIGUSR1);
        }
        const ssize_t got = ::read(pair[1], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
        // A short rest now and then lets the buffer fill up, so that signals find the writer
        // blocked rather than copying.
        if (round % 64 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Joined before the old handler is restored: a late signal must not meet the default action.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(pair[0]);
    ::close(pair[1]);
    // A plain truth check keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

TEST(HelperWriteAllTest, APeerThatHasGoneFailsTheSendWithoutSignal) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // With the default action a SIGPIPE would end this test process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    // The failed send must surface as an exception; if it raised SIGPIPE, the process would end
    // here.
    EXPECT_EQ(errorText([&] { helperWriteAll(pair[0], "{}\n"); }), "Ошибка отправки команды системному компоненту.");
    std::signal(SIGPIPE, previous);
    // With no bytes there is nothing to send, so the missing peer goes unnoticed.
    EXPECT_NO_THROW(helperWriteAll(pair[0], ""));
    ::close(pair[0]);
}

} // namespace
} // namespace quenvar
