/*
 * Tests the helper's socket server from the client's side: Unix-domain connections carry JSON
 * command lines, and the replies are compared with the expected answers. A recording handler sits
 * behind the server's queue, so a test can see which commands got through, with what arguments and
 * in what order. The fixture lays out a temporary file tree, starts the accept loop on a thread of
 * its own and later stops and joins it. Hooks and promises hold a command open, which lets a test
 * look at the server while its queue is busy. Two tests fork, one to get a peer that is refused
 * and one to run the whole daemon and signal it.
 */
#include "helper/HelperServer.h"

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "helper/HelperDaemon.h"
#include "helper/HelperDispatch.h"
#include "helper/HelperMessages.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/PeerTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::TempDirectory;

// Used on both sides of the admission check: the fixture writes it to client.cdhash and
// PinnedCodeIdentity reports it for the caller, so the two agree.
constexpr std::string_view pinnedCDHash = "0123456789abcdef0123456789abcdef01234567";

// Gives the answer chosen at construction. startServer() passes the tests' own user id by default,
// so connections from this process come from the console user; nullopt means that nobody is at the
// console.
class FixedConsoleUser final : public ConsoleUser {
public:
    explicit FixedConsoleUser(std::optional<uid_t> uid)
        : uid_(uid) {}
    std::optional<uid_t> consoleUserId() noexcept override { return uid_; }

private:
    std::optional<uid_t> uid_;
};

// Every caller runs the pinned client, so the tests pass admission as root and as any other user alike.
class PinnedCodeIdentity final : public CodeIdentity {
public:
    std::optional<std::string> validCDHash(pid_t, int) noexcept override { return std::string(pinnedCDHash); }
};

// Every caller runs that client on its own.
class CleanClientProcess final : public ClientProcessCheck {
public:
    std::optional<ClientProcessFault> fault(int, pid_t, uid_t) noexcept override { return std::nullopt; }
};

// One recorded handler call. Fields that a command does not pass keep their defaults, and a
// generation of 0 is also what a fresh service starts with, so a zero here does not prove that a
// generation was passed.
struct Call {
    std::string command;
    std::optional<std::string> configBase64;
    std::uint64_t generation = 0;
    // The peer, for the protected session commands.
    uid_t uid = 0;
    pid_t pid = 0;
};

// Records every command and answers {ok true, "<command> handled"}; a test may replace the start.
class RecordingCommands final : public HelperCommandHandler {
public:
    // Called after the start is recorded and the mutex is released, so it may block while a test
    // reads calls(). It is read without the lock: set it before the server runs, or when no start
    // can be under way.
    std::function<HelperResponse(std::uint64_t generation)> onStart;
    // Runs after a stop is recorded, before it answers.
    std::function<void()> onStop;

    HelperResponse status() override { return record("status"); }
    HelperResponse health() override { return record("health"); }
    HelperResponse logs() override { return record("logs"); }
    HelperResponse forget() override { return record("forget"); }
    // Records before calling the hook, so a start that is still blocked in onStart already counts
    // in calls(). The hook's response replaces the default one.
    HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation) override {
        record("start", configBase64, generation);
        if (onStart) {
            return onStart(generation);
        }
        return handled("start");
    }
    HelperResponse stop() override {
        // The answer is fixed before the hook runs, so onStop can delay the stop but not change
        // its reply.
        HelperResponse response = record("stop");
        if (onStop) {
            onStop();
        }
        return response;
    }
    HelperResponse protectedBootstrap(const std::optional<std::string>& configBase64) override {
        return record("protected-bootstrap", configBase64);
    }
    HelperResponse protectedCommand(std::string_view command, const std::optional<std::string>& configBase64, uid_t uid,
                                    pid_t pid, std::uint64_t generation) override {
        return record(command, configBase64, generation, uid, pid);
    }
    // The arrival work, as "arrival <command>" calls of their own.
    void cancelProtectedForStop(const std::shared_ptr<NativeDesktopProtectedSession>&) override {
        std::lock_guard lock(mutex_);
        // Reads the generation at the moment of arrival, which lets a test prove that the raise
        // came before the cancel. Without a service the entry holds 0.
        arrivals_.push_back({"arrival stop", std::nullopt, service_ ? service_->cancellationGeneration() : 0});
    }
    void endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid) override {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({"arrival protected-end", configBase64, 0, uid, pid});
    }

    // Returns a copy made under the lock, so a test can examine it while connection and queue
    // threads go on appending.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    // Arrivals note the generation they see.
    XrayService* service_ = nullptr;

    static HelperResponse handled(std::string_view command) {
        HelperResponse response;
        response.ok = true;
        response.message = std::string(command) + " handled";
        return response;
    }

private:
    // Holds the lock just for the append and the answer; callers run their hooks after it returns.
    // Arrivals go to a separate list, so counting calls() counts what really ran as a command.
    HelperResponse record(std::string_view command, std::optional<std::string> configBase64 = std::nullopt,
                          std::uint64_t generation = 0, uid_t uid = 0, pid_t pid = 0) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(command), std::move(configBase64), generation, uid, pid});
        return handled(command);
    }

    // Guards both lists, which are filled from different threads: arrivals from connection
    // threads, calls from the queue. The hooks and service_ are not covered by it.
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Call> arrivals_;
};

// Throws std::system_error when the connection fails. The daemon test relies on that to retry
// until the child is listening.
UniqueFd connectTo(const std::filesystem::path& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = test::unixAddress(path);
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "connect " + path.string());
    }
    return socket;
}

// Loops because send may take just part of a large request, such as the 16 MiB ones. With
// MSG_NOSIGNAL a connection the server has closed gives an error, and so an exception, in place of
// a SIGPIPE that would end the test process.
void sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Returns at end of stream, so it needs the other side to close after its reply and has no time
// limit of its own. A read error also ends it, with whatever arrived before.
std::string readToEnd(int socket) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(socket, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return reply;
        }
        reply.append(buffer, static_cast<std::size_t>(count));
    }
}

// One reply line; every reply carries the helper's version.
HelperResponse decodeReply(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    HelperResponse response = HelperResponse::decode(line);
    EXPECT_EQ(response.version, "1.0.0-app14");
    EXPECT_EQ(response.controlBase64, std::nullopt);
    return response;
}

// True also when the other side has closed, since poll reports end of stream as an event too.
// False covers a time-out as well as an interrupted or failed poll; a timeout of 0 ms is a single
// look without waiting.
bool waitReadable(int socket, std::chrono::milliseconds timeout) {
    pollfd watched{socket, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

class HelperServerTest : public ::testing::Test {
protected:
    HelperServerTest()
        : paths_(SystemPaths::underRoot(dir_.root())) {
        // Connecting needs search permission on the directories leading to the socket. The
        // refused-caller test may connect from a child running as nobody, so the tree is opened to
        // other users.
        std::filesystem::permissions(dir_.root(), std::filesystem::perms(0755));
        dir_.makeDirectory("var", 0755);
        dir_.makeDirectory("var/run", 0755);
        dir_.makeDirectory("usr/local/libexec/org.quenvar.vpn", 0755);
        dir_.writeFile("usr/local/libexec/org.quenvar.vpn/client.cdhash", std::string(pinnedCDHash) + "\n", 0644);
        commands_.service_ = &service_;
    }

    // Must stop the loop before the members go: the thread uses the server and its collaborators,
    // and destroying a std::thread that is still joinable ends the program. It also covers tests
    // that leave early on a failed ASSERT.
    ~HelperServerTest() override { stopServer(); }

    // listen() runs on the calling thread before the loop's thread starts, so a test can connect
    // as soon as this returns, without retrying. Anything the loop reads unlocked, such as the
    // handler's hooks, is best set before this call.
    void startServer(std::chrono::milliseconds connectionTimeout = 5s, std::optional<uid_t> consoleUid = ::geteuid()) {
        consoleUser_ = std::make_unique<FixedConsoleUser>(consoleUid);
        server_ = std::make_unique<HelperServer>(
            HelperServerSettings{paths_.helperSocket, paths_.helperToolsDirectory / "client.cdhash", connectionTimeout},
            service_, queue_, commands_, *consoleUser_, codeIdentity_, processCheck_);
        server_->listen();
        loop_ = std::thread([this] { server_->run(); });
    }

    void stopServer() {
        // Makes a second call do nothing, as when a test stops the server itself and the
        // destructor then calls this again.
        if (server_) {
            // The order matters: shutdown makes run() return, join waits for that, and the server
            // may be destroyed just after it, because the thread works on that object.
            server_->shutdown();
            loop_.join();
            server_.reset();
        }
    }

    std::string exchange(std::string_view request, bool endOfStream = false) {
        const UniqueFd socket = connectTo(paths_.helperSocket);
        sendAll(socket.get(), request);
        // Closes the sending direction alone. The server sees the end of the request while the
        // reply can still be read from the same socket.
        if (endOfStream) {
            ::shutdown(socket.get(), SHUT_WR);
        }
        return readToEnd(socket.get());
    }

    HelperResponse call(std::string_view request, bool endOfStream = false) {
        return decodeReply(exchange(request, endOfStream));
    }

    // Declaration order counts here: paths_ is built from dir_.root(), so dir_ has to be
    // constructed first. The server is handed the service, queue, handler and checks, which stand
    // before it and so are destroyed after it.
    TempDirectory dir_;
    SystemPaths paths_;
    XrayService service_;
    OperationsQueue queue_;
    RecordingCommands commands_;
    PinnedCodeIdentity codeIdentity_;
    CleanClientProcess processCheck_;
    std::unique_ptr<FixedConsoleUser> consoleUser_;
    std::unique_ptr<HelperServer> server_;
    std::thread loop_;
};

TEST_F(HelperServerTest, DispatchesEachCommandToItsHandler) {
    startServer();
    struct Row {
        std::string_view request;
        std::string command;
        std::optional<std::string> configBase64;
    };
    // The rows also vary the form of the request: a null configBase64 counts as absent, an unknown
    // key is ignored, and the keys may come in either order.
    const std::vector<Row> rows = {
        {"{\"command\":\"status\"}\n", "status", std::nullopt},
        {"{\"command\":\"health\",\"configBase64\":null}\n", "health", std::nullopt},
        {"{\"command\":\"logs\",\"extra\":[1,2]}\n", "logs", std::nullopt},
        {"{\"command\":\"forget\"}\n", "forget", std::nullopt},
        {"{\"configBase64\":\"e30=\",\"command\":\"start\"}\n", "start", "e30="},
        {"{\"command\":\"stop\"}\n", "stop", std::nullopt},
        {"{\"command\":\"protected-bootstrap\",\"configBase64\":\"e30=\"}\n", "protected-bootstrap", "e30="},
        {"{\"command\":\"protected-begin\",\"configBase64\":\"e30=\"}\n", "protected-begin", "e30="},
        {"{\"command\":\"protected-operation\",\"configBase64\":\"e30=\"}\n", "protected-operation", "e30="},
        {"{\"command\":\"protected-end\",\"configBase64\":\"e30=\"}\n", "protected-end", "e30="},
        {"{\"command\":\"protected-configure\",\"configBase64\":\"e30=\"}\n", "protected-configure", "e30="},
        {"{\"command\":\"protected-confirm\"}\n", "protected-confirm", std::nullopt},
        // A line break inside the request is JSON white space; only the trailing one is framing.
        {"{\"command\":\n\"status\"}\n", "status", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Comparing with the count before the request shows that one request causes exactly one
        // handler call. The list grows from row to row, so the newest entry is the one to check.
        const std::size_t before = commands_.calls().size();
        const HelperResponse reply = call(row.request);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.message, row.command + " handled");
        const std::vector<Call> calls = commands_.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().command, row.command);
        EXPECT_EQ(calls.back().configBase64, row.configBase64);
        // Client and server share this process, so the peer's ids must be the test's own.
        if (row.command.starts_with("protected-") && row.command != "protected-bootstrap") {
            // The session commands carry the peer the socket named at admission.
            EXPECT_EQ(calls.back().uid, ::geteuid());
            EXPECT_EQ(calls.back().pid, ::getpid());
        }
    }
}

TEST_F(HelperServerTest, UnknownCommandsAnswerUnknownCommand) {
    startServer();
    // Names must match exactly: a capital letter, a trailing space, a bare prefix or the empty
    // string is not a command. The JSON around them is valid, so the failure comes from the lookup
    // and not from the decoder.
    const std::vector<std::string> commands = {
        "Status",
        "STOP",
        "start ",
        "",
        "restart",
        "Protected-begin",
        "protected-begin ",
        "protected",
        "protected-witness",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const HelperResponse reply = call("{\"command\":\"" + command + "\",\"configBase64\":\"e30=\"}\n");
        EXPECT_EQ(reply, HelperResponse::failure("Неизвестная команда."));
    }
    EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(HelperServerTest, RequestsThatAreNoHelperRequestAnswerTheDecoderText) {
    startServer();
    const std::string missing = "The data couldn\u2019t be read because it is missing.";
    const std::string format = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    struct Row {
        const char* name;
        std::string_view request;
        // Set for requests that hold no line break. Without the end of stream the server would go
        // on waiting for the rest and answer with the receive time-out instead of the decoder's
        // text.
        bool endOfStream;
        // An empty message marks a row whose request is to succeed.
        std::string message;
    };
    const std::vector<Row> rows = {
        {"not JSON", "status\n", false, format},
        {"an array", "[\"status\"]\n", false, format},
        {"cut short", "{\"command\":\"stat", true, format},
        {"nothing before the end of stream", "", true, format},
        {"two line breaks", "{\"command\":\"status\"}\n\n", false, ""},
        {"no command", "{\"configBase64\":\"e30=\"}\n", false, missing},
        {"command null", "{\"command\":null}\n", false, missing},
        {"command not a string", "{\"command\":1}\n", false, format},
        {"configBase64 not a string", "{\"command\":\"status\",\"configBase64\":true}\n", false, format},
        {"a key twice", "{\"command\":\"status\",\"command\":\"stop\"}\n", false, format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HelperResponse reply = call(row.request, row.endOfStream);
        if (row.message.empty()) {
            // One trailing line break is framing; the other is JSON white space.
            EXPECT_TRUE(reply.ok);
        } else {
            EXPECT_EQ(reply, HelperResponse::failure(row.message));
        }
    }
    // The one call is the status from the row with two line breaks; the rejected requests reached
    // no handler.
    EXPECT_EQ(commands_.calls().size(), 1u);
}

TEST_F(HelperServerTest, RequestWithoutTrailingLineBreakIsDecodedAtEndOfStream) {
    startServer();
    const HelperResponse reply = call("{\"command\":\"start\",\"configBase64\":\"e30=\"}", true);
    EXPECT_EQ(reply.message, "start handled");
    ASSERT_EQ(commands_.calls().size(), 1u);
    EXPECT_EQ(commands_.calls()[0].configBase64, "e30=");
}

TEST_F(HelperServerTest, SilentCallerIsAnsweredAfterTheReceiveTimeout) {
    startServer(300ms);
    // Taken before the connection exists, so the measured time cannot come out shorter than the
    // server's own wait.
    const auto begin = std::chrono::steady_clock::now();
    const UniqueFd socket = connectTo(paths_.helperSocket);
    const HelperResponse reply = decodeReply(readToEnd(socket.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_EQ(reply, HelperResponse::failure("Ошибка чтения команды."));
    EXPECT_TRUE(commands_.calls().empty());
}

// One limit for the whole request: a caller that trickles its bytes, each well within the per-read limit, is cut once
// the limit has passed since its connection was taken into service.
TEST_F(HelperServerTest, TricklingCallerIsCutAtTheTimeOutCountedFromItsAcceptance) {
    startServer(600ms);
    const std::string request = "{\"command\":\"status\"}\n";
    const auto begin = std::chrono::steady_clock::now();
    const UniqueFd socket = connectTo(paths_.helperSocket);
    try {
        // The first byte goes at once and the others 200 ms apart, which is within the 600 ms
        // limit for any single read. The request has 21 bytes, so sending it whole would take
        // about 4 s, more than the 3 s at which this loop gives up. Thus the request is never
        // completed, and the loop normally ends because the reply has become readable.
        for (std::size_t sent = 0; sent < request.size() && std::chrono::steady_clock::now() - begin < 3s &&
                                   !waitReadable(socket.get(), sent == 0 ? 0ms : 200ms);
             ++sent) {
            sendAll(socket.get(), request.substr(sent, 1));
        }
    } catch (const std::system_error&) {
        // Cut between the last look and this byte: the reply is read below.
    }
    const HelperResponse reply = decodeReply(readToEnd(socket.get()));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(reply, HelperResponse::failure("Ошибка чтения команды."));
    // The bounds tell the two ways of counting apart. A limit on the whole request cuts near 600
    // ms, while one restarted by each byte would not expire until after the trickling ended, at
    // about 3 s. The upper bound leaves 1 s for a slow machine.
    EXPECT_GE(elapsed, 600ms);
    EXPECT_LT(elapsed, 1600ms) << "cut while it still trickles";
    EXPECT_TRUE(commands_.calls().empty());
}

constexpr std::string_view startHead = "{\"command\":\"start\",\"configBase64\":\"";
constexpr std::string_view startTail = "\"}\n";

// A start request padded with base64 to an exact size, its line break included.
std::string startRequestOfSize(std::size_t size) {
    // The head takes 35 bytes and the tail 3, so a size of 16,777,215 gives 16,777,177 letters.
    // The size must be at least 38, since the unsigned subtraction would wrap below that.
    return std::string(startHead) + std::string(size - startHead.size() - startTail.size(), 'A') +
           std::string(startTail);
}

TEST_F(HelperServerTest, RequestsOf16MiBOrMoreAreRefused) {
    startServer();
    // One byte under 16 MiB, which is 16,777,216, with the line break counted in. This is the
    // largest request that still gets through; the next size up is refused.
    const std::string largest = startRequestOfSize(16'777'215);
    EXPECT_EQ(call(largest).message, "start handled");
    ASSERT_EQ(commands_.calls().size(), 1u);
    EXPECT_EQ(commands_.calls()[0].configBase64->size(), 16'777'215u - startHead.size() - startTail.size());

    EXPECT_EQ(call(startRequestOfSize(16'777'216)), HelperResponse::failure("Команда слишком большая."));
    // Without a line break the reading stops at the limit, not at the receive time-out.
    EXPECT_EQ(call(std::string(16'777'216, ' ')), HelperResponse::failure("Команда слишком большая."));
    // Still just the first request: neither refused one came as far as the handler.
    EXPECT_EQ(commands_.calls().size(), 1u);
}

TEST_F(HelperServerTest, NinthCallerIsServedWhenOneOfEightEnds) {
    // The long limit keeps the silent connections in service for the whole test. With a short one
    // they would time out and free a place, and the ninth caller would be served for the wrong
    // reason.
    startServer(30s);
    std::vector<UniqueFd> silent;
    for (int index = 0; index < 7; ++index) {
        silent.push_back(connectTo(paths_.helperSocket));
    }
    // With seven connections in service the eighth is served at once.
    EXPECT_EQ(call("{\"command\":\"status\"}\n").message, "status handled");
    silent.push_back(connectTo(paths_.helperSocket));

    // Connecting and sending succeed although no place is free: the kernel completes the
    // connection from the listen queue and buffers the request. So the check is for a missing
    // reply, not for a failed connect.
    const UniqueFd ninth = connectTo(paths_.helperSocket);
    sendAll(ninth.get(), "{\"command\":\"health\"}\n");
    EXPECT_FALSE(waitReadable(ninth.get(), 500ms));
    EXPECT_EQ(commands_.calls().size(), 1u);

    // Closing the client's end gives the server an end of stream on that connection, which frees
    // the place the ninth caller is waiting for.
    silent.front().reset();
    ASSERT_TRUE(waitReadable(ninth.get(), 5s));
    EXPECT_EQ(decodeReply(readToEnd(ninth.get())).message, "health handled");
}

TEST_F(HelperServerTest, StopArrivingDuringAStartMakesTheStartGiveUp) {
    std::promise<void> started;
    commands_.onStart = [&](std::uint64_t generation) {
        started.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Spins until the stop raises the generation. The deadline turns a missing raise into the
        // answer "not overtaken", so the test fails with a clear message and does not hang.
        while (service_.isCurrentGeneration(generation) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return HelperResponse::failure(service_.isCurrentGeneration(generation) ? "not overtaken"
                                                                                : "Подключение отменено.");
    };
    startServer();
    std::future<HelperResponse> start =
        std::async(std::launch::async, [&] { return call("{\"command\":\"start\",\"configBase64\":\"e30=\"}\n"); });
    // Waits until the start occupies the queue. Sent earlier, the stop could run first and there
    // would be no start under way for it to overtake.
    started.get_future().wait();

    // The stop waits in the queue behind the start, which sees the raised generation first.
    EXPECT_EQ(call("{\"command\":\"stop\"}\n").message, "stop handled");
    EXPECT_EQ(start.get(), HelperResponse::failure("Подключение отменено."));
    const std::vector<Call> calls = commands_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, "start");
    // The start was accepted at generation 0 and the stop raised it to 1, so 0 was no longer
    // current and the hook gave up.
    EXPECT_EQ(calls[0].generation, 0u);
    EXPECT_EQ(calls[1].command, "stop");
    EXPECT_EQ(service_.cancellationGeneration(), 1u);

    // A connection carries the generation of its acceptance.
    commands_.onStart = nullptr;
    // The hook had to be removed first, because its promise can be set just once and a second
    // start through it would throw.
    call("{\"command\":\"start\"}\n");
    EXPECT_EQ(commands_.calls().back().generation, 1u);
}

// The arrival work runs on the connection's thread while the queue is busy: a stop raises the generation and then
// cancels, a protected end of a peer whose pid is known runs the fast end; no other command does either.
TEST_F(HelperServerTest, StopAndProtectedEndDoTheirArrivalWorkBeforeTheQueue) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the queue until the test releases it. Whatever the handler records in the meantime
    // must therefore come from the connection threads.
    commands_.onStart = [&](std::uint64_t) {
        started.set_value();
        released.wait();
        return RecordingCommands::handled("start");
    };
    startServer();
    std::future<HelperResponse> start =
        std::async(std::launch::async, [&] { return call("{\"command\":\"start\"}\n"); });
    started.get_future().wait();

    std::vector<std::future<HelperResponse>> queued;
    // Sends a request on its own thread, since its reply cannot come before the release, and waits
    // until the total number of arrivals reaches arrivalsAfter. The request is captured by copy
    // because the thread outlives this call.
    const auto send = [&](std::string request, std::size_t arrivalsAfter) {
        queued.push_back(std::async(std::launch::async, [this, request] { return call(request); }));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (commands_.arrivals().size() < arrivalsAfter && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
    };
    send("{\"command\":\"protected-end\",\"configBase64\":\"eyJhIjoiYiJ9\"}\n", 1);
    // One arrival is already there, so this request and the status after it are not waited for. An
    // arrival they caused late would show in the final count, taken once their replies are in.
    send("{\"command\":\"protected-confirm\",\"configBase64\":\"e30=\"}\n", 1);
    send("{\"command\":\"status\"}\n", 1);
    // Waiting for the second arrival settles the order of the list: the protected end at index 0,
    // the stop at index 1.
    send("{\"command\":\"stop\"}\n", 2);
    const std::vector<Call> arrivals = commands_.arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].command, "arrival protected-end");
    EXPECT_EQ(arrivals[0].configBase64, "eyJhIjoiYiJ9");
    EXPECT_EQ(arrivals[0].uid, ::geteuid());
    EXPECT_EQ(arrivals[0].pid, ::getpid());
    EXPECT_EQ(arrivals[1].command, "arrival stop");
    EXPECT_EQ(arrivals[1].generation, 1u) << "the generation is raised before the cancel";
    EXPECT_EQ(commands_.calls().size(), 1u) << "nothing but the start has run on the queue yet";

    release.set_value();
    EXPECT_EQ(start.get().message, "start handled");
    for (std::future<HelperResponse>& reply : queued) {
        EXPECT_TRUE(reply.get().ok);
    }
    // Checked again after the replies, when the confirm and the status have been fully handled:
    // neither added an arrival.
    EXPECT_EQ(commands_.arrivals().size(), 2u);
}

// A process id the socket cannot tell (a peer in another pid namespace) names no session owner.
TEST(HelperDispatch, SessionCommandsWithoutThePeersProcessIdAreRefused) {
    RecordingCommands commands;
    for (const std::string_view command : helperCommands) {
        SCOPED_TRACE(command);
        // Calls the dispatch directly, with no server or socket, because a connection from this
        // process would carry a real process id. The 0 that ends the credentials is the unknown
        // pid; the last argument is the generation.
        const HelperResponse reply =
            dispatchHelperCommand(commands, {std::string(command), "e30="}, PeerCredentials{1000, 1000, 0}, 0);
        const bool sessionCommand = command.starts_with("protected-") && command != "protected-bootstrap";
        if (sessionCommand) {
            EXPECT_EQ(reply, HelperResponse::failure("Доступ запрещён."));
        } else {
            EXPECT_EQ(reply.message, std::string(command) + " handled");
        }
    }
    // The seven that ran are status, health, logs, forget, start, stop and protected-bootstrap;
    // the session commands were refused before the handler.
    EXPECT_EQ(commands.calls().size(), 7u);
}

// The peer is a child that drops to nobody when the tests run as root, so it is never admitted as root; it sends
// nothing, and its refusal comes long before the receive time-out.
TEST_F(HelperServerTest, RefusedCallerIsAnsweredAtOnceWithoutItsRequestBeingRead) {
    startServer(30s, std::nullopt);
    // The child has its own copy of memory, so it passes the reply back through this pipe and the
    // checks are made in the parent.
    int replyPipe[2];
    ASSERT_EQ(::pipe2(replyPipe, O_CLOEXEC), 0);
    // Prepared before the fork. The accept loop's thread is already running, and a fork copies
    // just the calling thread, so a lock another thread held would stay locked in the child. The
    // child therefore keeps to plain system calls and _exit.
    const sockaddr_un address = test::unixAddress(paths_.helperSocket);
    const bool dropToNobody = ::geteuid() == 0;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(replyPipe[0]);
        // Groups go first and the user id last: once the process is nobody, it has no right left
        // to change its groups.
        if (dropToNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(2);
        }
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(socket, buffer, sizeof buffer)) > 0) {
            if (::write(replyPipe[1], buffer, static_cast<std::size_t>(count)) != count) {
                ::_exit(4);
            }
        }
        ::_exit(count == 0 ? 0 : 5);
    }
    ::close(replyPipe[1]);
    // The parent has closed its own writing end, so this read ends when the child exits; with that
    // end open it would wait forever. Reading before waitpid also keeps the child from blocking on
    // a full pipe.
    const std::string reply = readToEnd(replyPipe[0]);
    ::close(replyPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's exit status names the step that failed: 2 dropping its rights, 3 connecting, 4
    // writing to the pipe, 5 reading the reply.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(decodeReply(reply), HelperResponse::failure("Доступ запрещён."));
    EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(HelperServerTest, SocketIsOpenToEveryUserAndReplacesAStaleFile) {
    // A plain file at the socket's path makes bind fail with "address in use", so the server has
    // to remove it before it can listen.
    dir_.writeFile("var/run/org.quenvar.vpn.helper.sock", "left behind", 0600);
    startServer();
    struct stat status {};
    ASSERT_EQ(::lstat(paths_.helperSocket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Linux asks for write permission on the socket file to connect. The file is open to all users
    // because callers are judged after they connect, which lets a refused one still get an answer.
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_TRUE(call("{\"command\":\"status\"}\n").ok);
}

TEST_F(HelperServerTest, AcceptLoopEndStopsTheVPNAndRemovesTheSocket) {
    startServer();
    stopServer();
    const std::vector<Call> calls = commands_.calls();
    // No client sent anything, so this single stop comes from the end of the accept loop itself.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "stop");
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths_.helperSocket)));
}

TEST_F(HelperServerTest, SocketThatCannotBeBoundExitsWithStatusTwo) {
    struct Row {
        const char* name;
        std::filesystem::path socket;
    };
    const std::vector<Row> rows = {
        {"missing directory", dir_.path("missing/helper.sock")},
        {"path too long for sockaddr_un", dir_.path(std::string(120, 's'))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedConsoleUser consoleUser(std::nullopt);
        HelperServer server({row.socket, dir_.path("client.cdhash")}, service_, queue_, commands_, consoleUser,
                            codeIdentity_, processCheck_);
        bool restored = false;
        // The restore callback has to run even though the server cannot listen: what an earlier
        // run left in place is put back before the daemon gives up with status 2.
        EXPECT_EQ(runHelperDaemon(server, [&] { restored = true; }), 2);
        EXPECT_TRUE(restored);
    }
    // The accept loop was not entered, so there was no stop at its end either.
    EXPECT_TRUE(commands_.calls().empty());
}

// Another teardown holding the service's retirement lock, on a thread of its own, from take() until release().
class TeardownUnderWay {
public:
    explicit TeardownUnderWay(std::mutex& retirementLock)
        : retirementLock_(retirementLock)
        , released_(release_.get_future().share()) {}
    // Releases before joining, since the holder thread waits for the release and the join would
    // not return. The thread is not joinable if take() was not called.
    ~TeardownUnderWay() {
        release();
        if (holder_.joinable()) {
            holder_.join();
        }
    }

    // Returns once the lock is held.
    void take() {
        std::promise<void> taken;
        std::future<void> held = taken.get_future();
        // The lock is taken on a separate thread because a std::mutex must be unlocked by the
        // thread that locked it, and it has to stay held while the test goes on. Call take() once
        // per object: assigning to a thread that is still joinable ends the program.
        holder_ = std::thread([this, &taken] {
            std::lock_guard lock(retirementLock_);
            taken.set_value();
            released_.wait();
        });
        held.wait();
    }
    void release() {
        // The test releases explicitly and the destructor does so again; setting a promise twice
        // would throw.
        std::call_once(releaseOnce_, [this] { release_.set_value(); });
    }

private:
    std::mutex& retirementLock_;
    // Must be declared before released_, whose initializer takes the future from this promise.
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag releaseOnce_;
    std::thread holder_;
};

// The process ends as soon as the SIGTERM handler returns, so the handler waits out a teardown under way: one from
// before the signal (its own stop comes after it), and one that took the lock just before its stop (which then
// answered at once).
TEST_F(HelperServerTest, TerminationWaitsForATeardownUnderWay) {
    struct Row {
        const char* name;
        bool takenDuringTheStop;
    };
    const std::vector<Row> rows = {
        {"a teardown from before the signal", false},
        {"a teardown that overtook the handler's stop", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Listening without an accept loop: the handler alone calls the stop.
        FixedConsoleUser consoleUser(std::nullopt);
        HelperServer server({paths_.helperSocket, paths_.helperToolsDirectory / "client.cdhash"}, service_, queue_,
                            commands_, consoleUser, codeIdentity_, processCheck_);
        server.listen();
        TeardownUnderWay teardown(service_.retirementLock());
        if (row.takenDuringTheStop) {
            // Takes the lock from inside the handler's stop, after it is recorded and before it
            // answers. When the stop returns, another teardown already holds the lock.
            commands_.onStop = [&teardown] {
                teardown.take();
            };
        } else {
            commands_.onStop = nullptr;
            teardown.take();
        }
        // The handler's list is shared by the rows: the first starts from 0 calls, the second from
        // the 1 that the first left behind.
        const std::size_t stopsBefore = commands_.calls().size();
        std::future<void> handled = std::async(std::launch::async, [&] { server.handleTerminationSignal(); });
        EXPECT_EQ(handled.wait_for(300ms), std::future_status::timeout) << "ended in the middle of a teardown";
        // Shows where the handler is waiting. With a teardown from before the signal it has not
        // called its stop yet; with one that overtook the stop it has, and waits afterwards.
        EXPECT_EQ(commands_.calls().size(), stopsBefore + (row.takenDuringTheStop ? 1 : 0));

        teardown.release();
        ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
        const std::vector<Call> calls = commands_.calls();
        ASSERT_EQ(calls.size(), stopsBefore + 1);
        EXPECT_EQ(calls.back().command, "stop");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths_.helperSocket)));
    }
    // The last hook refers to a teardown object that ended with its row, while the handler lives
    // on with the fixture.
    commands_.onStop = nullptr;
}

// The daemon runs in a forked child, as it runs in its own process: SIGTERM blocked before its threads start.
// The child's stop handler writes the generation it saw, so the test sees the raise that comes before it.
TEST(HelperDaemon, SigtermStopsTheVPNRemovesTheSocketAndExitsZero) {
    TempDirectory dir;
    dir.makeDirectory("var/run", 0755);
    const SystemPaths paths = SystemPaths::underRoot(dir.root());
    const std::filesystem::path stopped = dir.path("stopped");
    const std::filesystem::path standardError = dir.path("stderr");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // New threads inherit the mask of the thread that creates them, so blocking here covers
        // the queue and the server too. In a thread with SIGTERM unblocked, the default action
        // would end the process without a stop.
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        // Standard error goes to a file so that the parent can compare the daemon's exact words
        // after it has ended.
        const int errors = ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) {
            ::_exit(3);
        }
        try {
            // RecordingCommands would not do here: its lists would stay in the child's memory.
            // This handler leaves its trace in a file that the parent can read.
            class StopRecorder final : public HelperCommandHandler {
            public:
                StopRecorder(XrayService& service, std::filesystem::path marker)
                    : service_(service)
                    , marker_(std::move(marker)) {}
                HelperResponse status() override { return RecordingCommands::handled("status"); }
                HelperResponse health() override { return RecordingCommands::handled("health"); }
                HelperResponse logs() override { return RecordingCommands::handled("logs"); }
                HelperResponse forget() override { return RecordingCommands::handled("forget"); }
                HelperResponse start(const std::optional<std::string>&, std::uint64_t) override {
                    return RecordingCommands::handled("start");
                }
                HelperResponse stop() override {
                    // The temporary stream closes at the end of this statement, so the file is
                    // complete before the stop answers.
                    std::ofstream(marker_) << "generation=" << service_.cancellationGeneration();
                    return RecordingCommands::handled("stop");
                }
                HelperResponse protectedBootstrap(const std::optional<std::string>&) override {
                    return RecordingCommands::handled("protected-bootstrap");
                }
                HelperResponse protectedCommand(std::string_view command, const std::optional<std::string>&, uid_t,
                                                pid_t, std::uint64_t) override {
                    return RecordingCommands::handled(command);
                }
                void cancelProtectedForStop(const std::shared_ptr<NativeDesktopProtectedSession>&) override {}
                void endProtectedNow(const std::optional<std::string>&, uid_t, pid_t) override {}

            private:
                XrayService& service_;
                std::filesystem::path marker_;
            };
            XrayService service;
            OperationsQueue queue;
            StopRecorder commands(service, stopped);
            FixedConsoleUser consoleUser(std::nullopt);
            PinnedCodeIdentity codeIdentity;
            CleanClientProcess processCheck;
            HelperServer server({paths.helperSocket, paths.helperToolsDirectory / "client.cdhash"}, service, queue,
                                commands, consoleUser, codeIdentity, processCheck);
            // The throwing callback checks that a failed restore is reported and does not keep the
            // daemon from serving. On SIGTERM the process is expected to end inside this call with
            // status 0; if the call returned, the child would exit with 10 or more, and the parent
            // could tell the difference.
            const int status = runHelperDaemon(server, [] { throw std::runtime_error("no saved proxy"); });
            ::_exit(10 + status);
        } catch (...) {
            ::_exit(4);
        }
    }

    // Served before the signal, so the signal meets a running daemon.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string reply;
    // The child needs time to reach listen(), and until then connecting fails; such a failure is
    // retried after a short pause.
    while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            const UniqueFd socket = connectTo(paths.helperSocket);
            sendAll(socket.get(), "{\"command\":\"status\"}\n");
            reply = readToEnd(socket.get());
        } catch (const std::system_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(decodeReply(reply).message, "status handled");

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    pid_t waited = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so a 0 after the loop means the
    // time ran out.
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Kills and reaps the child before failing, so that no daemon or zombie process outlives the
    // test.
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the daemon did not exit after SIGTERM";
    }
    // False if a signal ended the child, as when SIGTERM met its default action instead of the
    // daemon's handling.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.helperSocket)));
    // A fresh service starts at generation 0, so 1 means it was raised exactly once before the
    // stop ran.
    EXPECT_EQ(dir.readFile("stopped"), "generation=1");
    // Compares the whole file: the failed restore is the one thing the daemon may print, at its
    // start as well as on the signal.
    EXPECT_EQ(dir.readFile("stderr"), "Quenvar: could not restore its saved system proxy settings.\n");
}

} // namespace
} // namespace quenvar
