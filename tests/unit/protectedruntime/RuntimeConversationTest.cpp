/*
 * Runs the conversation loop on a thread of its own over two real pipes and checks what it answers
 * and how it ends. A test writes request frames into one pipe, the loop passes each accepted
 * command to a handler and writes response frames to the other, and the loop's result comes back
 * through a future. The output pipe is read to its end, so a conversation must be over, or be
 * about to end, before its output is collected.
 */
#include "runtime/RuntimeConversation.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using Command = NativeDesktopRuntimeCommand;
using IPC = NativeDesktopRuntimeIPC;

constexpr const char* owner = "0D3B7E4A-1C2F-4E5D-8A9B-0C1D2E3F4A5B";

// The helper's end of the two pipes and the conversation running on the runtime's end.
class Conversation {
public:
    // An empty handler is replaced by one that answers "1" to every command. The thread starts
    // last, because it uses the descriptors, the stop source and the handler of this object.
    explicit Conversation(NativeDesktopRuntimeDispatcher::Handler handler = {})
        : handler_(handler ? std::move(handler) : [](Command, const std::string&) { return std::string("1"); }) {
        int input[2];
        int output[2];
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        toRuntime_.reset(input[1]);
        fromRuntime_.reset(output[0]);
        runtimeInput_.reset(input[0]);
        runtimeOutput_.reset(output[1]);
        ended_ = std::async(std::launch::async, [this] {
            const ConversationEnd end =
                runConversation(runtimeInput_.get(), runtimeOutput_.get(), stop_.get_token(), handler_);
            runtimeOutput_.reset(); // the helper's read sees the end
            return end;
        });
    }
    // The stop comes before the wait, or a conversation still waiting for a request would block
    // the destructor. The wait keeps the members alive for as long as the thread uses them. Once
    // endWithin() has taken the result the future is no longer valid, and there is nothing left to
    // wait for.
    ~Conversation() {
        stop_.request_stop();
        if (ended_.valid()) {
            ended_.wait();
        }
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::write(toRuntime_.get(), bytes.data(), bytes.size()), bytes.size());
    }
    void closeInput() { toRuntime_.reset(); }
    void closeOutput() { fromRuntime_.reset(); }
    void stop() { stop_.request_stop(); }
    // Everything the runtime wrote until it closed its output.
    std::string output() {
        std::string all;
        char buffer[4096];
        ssize_t count;
        // read returns 0 only after the thread has closed its write end, so this call blocks for
        // as long as the conversation runs.
        while ((count = ::read(fromRuntime_.get(), buffer, sizeof buffer)) > 0) {
            all.append(buffer, static_cast<std::size_t>(count));
        }
        return all;
    }
    // An empty result leaves the future as it was, and the caller may ask again. A returned end
    // uses the future up, so no further call may follow it.
    std::optional<ConversationEnd> endWithin(std::chrono::milliseconds wait) {
        if (ended_.wait_for(wait) != std::future_status::ready) {
            return std::nullopt;
        }
        return ended_.get();
    }

private:
    NativeDesktopRuntimeDispatcher::Handler handler_;
    UniqueFd toRuntime_;
    UniqueFd fromRuntime_;
    UniqueFd runtimeInput_;
    UniqueFd runtimeOutput_;
    std::stop_source stop_;
    std::future<ConversationEnd> ended_;
};

std::string runningRequest(std::uint64_t sequence) {
    return IPC::request(owner, sequence, Command::running, "");
}

// Four bytes, the most significant first: 100 becomes 00 00 00 64 and 10,000,001 becomes 00 98 96
// 81.
std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

TEST(RuntimeConversation, AnswersEachRequestInTurnUntilTheInputEnds) {
    Conversation conversation;
    // Both frames arrive in one write, so the loop has to separate them by their lengths.
    conversation.send(runningRequest(1) + runningRequest(2));
    conversation.closeInput();
    EXPECT_EQ(conversation.endWithin(2s), ConversationEnd::endOfInput);
    EXPECT_EQ(conversation.output(),
              IPC::response(owner, 1, Command::running, 0, "1") + IPC::response(owner, 2, Command::running, 0, "1"));
}

// Nothing but frames leaves the runtime: a refused request is not answered at all, a failed command only with its
// status-30 frame, and either ends the conversation.
TEST(RuntimeConversation, ARefusedRequestOrAFailedCommandEndsIt) {
    struct Row {
        const char* name;
        std::string bytes;
        ConversationEnd end;
        std::string output;
    };
    // The two bad lengths are refused from the header alone, since no body follows them. In the
    // last row a valid second request is already queued behind the failing one, and the expected
    // output shows that it gets no answer.
    const std::vector<Row> rows = {
        {"a length of 0", header(0), ConversationEnd::refusedRequest, ""},
        {"a length over 10,000,000", header(10'000'001), ConversationEnd::refusedRequest, ""},
        {"a body that is not a request", header(7) + "garbage", ConversationEnd::refusedRequest, ""},
        {"a first sequence of 2", runningRequest(2), ConversationEnd::refusedRequest, ""},
        {"a command that fails", IPC::request(owner, 1, Command::witness, "") + runningRequest(2),
         ConversationEnd::failedHandler, IPC::response(owner, 1, Command::witness, 30, "")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Conversation conversation([](Command command, const std::string&) -> std::string {
            if (command == Command::witness) {
                throw std::runtime_error("not measured");
            }
            return "1";
        });
        conversation.send(row.bytes);
        // The input is still open here, so the end must come from the refusal or the failure and
        // not from the end of the input.
        EXPECT_EQ(conversation.endWithin(2s), row.end);
        EXPECT_EQ(conversation.output(), row.output);
    }
}

TEST(RuntimeConversation, AStopEndsTheWaitForARequestAtOnce) {
    Conversation conversation;
    // The header announces 100 bytes and 12 follow, so the loop is stopped in the middle of a
    // body.
    conversation.send(header(100) + "half a frame");
    EXPECT_FALSE(conversation.endWithin(100ms));
    conversation.stop();
    EXPECT_EQ(conversation.endWithin(100ms), ConversationEnd::stopped);
}

// A helper that went away: the write fails with EPIPE (SIGPIPE is ignored in every test program, as in the runtime)
// and the conversation ends rather than the process.
TEST(RuntimeConversation, AHelperThatWentAwayEndsItWithABrokenPipe) {
    Conversation conversation;
    // The read end closes before the request is sent, so the loop's first response already meets a
    // broken pipe.
    conversation.closeOutput();
    conversation.send(runningRequest(1));
    EXPECT_EQ(conversation.endWithin(2s), ConversationEnd::brokenPipe);
}

} // namespace
} // namespace quenvar::test
