/*
 * Feeds request bodies to the dispatcher, the answering side of the conversation, and compares the
 * frames it returns. One dispatcher carries one conversation: it holds to the first owner, expects
 * sequences from 1 and passes command and payload to the handler. Two endings are kept apart. A
 * request that breaks the rules throws and reaches no handler, while a handler that fails or
 * replies with too much still yields a frame, with status 30. After either, the dispatcher is
 * closed and the next request fails with cancelled.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeDispatcher.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using Command = NativeDesktopRuntimeCommand;
using IPC = NativeDesktopRuntimeIPC;

constexpr const char* owner = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* otherOwner = "9B2E7C1A-0D4F-4E8B-A6C3-5F1D2E3A4B5C";

std::string requestBody(const char* requestOwner, std::uint64_t sequence, Command command,
                        const std::string& payload = "") {
    // The dispatcher takes the body alone, so the first four bytes of the frame are cut off.
    return IPC::request(requestOwner, sequence, command, payload).substr(4);
}

struct Call {
    Command command;
    std::string payload;
};

// Answers `running` with "1" and records every call; fails when told to.
struct RecordingHandler {
    std::vector<Call> calls;
    bool fail = false;
    std::string reply = "1";

    NativeDesktopRuntimeDispatcher::Handler handler() {
        // The returned handler points back at this object, which must outlive it. The call is
        // recorded before the throw, so failed calls count too.
        return [this](Command command, const std::string& payload) {
            calls.push_back({command, payload});
            if (fail) {
                throw std::runtime_error("the core would not start");
            }
            return reply;
        };
    }
};

TEST(RuntimeDispatcher, AnswersEachRequestInTurnWithTheHandlersPayload) {
    NativeDesktopRuntimeDispatcher dispatcher;
    RecordingHandler handler;
    EXPECT_EQ(dispatcher.handle(requestBody(owner, 1, Command::running), handler.handler()),
              IPC::response(owner, 1, Command::running, 0, "1"));
    handler.reply = "";
    EXPECT_EQ(dispatcher.handle(requestBody(owner, 2, Command::closeCore, "3000"), handler.handler()),
              IPC::response(owner, 2, Command::closeCore, 0, ""));
    ASSERT_EQ(handler.calls.size(), 2u);
    EXPECT_EQ(handler.calls[1].command, Command::closeCore);
    EXPECT_EQ(handler.calls[1].payload, "3000");
    EXPECT_FALSE(dispatcher.isClosed());
}

TEST(RuntimeDispatcher, RefusedConversationsCloseAndAnswerNothingMore) {
    struct Row {
        const char* name;
        std::vector<std::string> bodies; // all but the last are accepted
        std::string outcome;
    };
    // The last row shows that keys differing only in case, api and Api, count as duplicates.
    const Row rows[] = {
        {"first sequence 2", {requestBody(owner, 2, Command::running)}, "format"},
        {"same sequence twice",
         {requestBody(owner, 1, Command::running), requestBody(owner, 1, Command::running)},
         "format"},
        {"sequence skipped",
         {requestBody(owner, 1, Command::running), requestBody(owner, 3, Command::running)},
         "format"},
        {"another owner",
         {requestBody(owner, 1, Command::running), requestBody(otherOwner, 2, Command::running)},
         "format"},
        {"malformed body", {"{\"api\":1}"}, "format"},
        {"payload breaking its rule",
         {R"({"api":1,"operation":"closeCore","owner":")" + std::string(owner) +
          R"(","payload":"MzAwMQ==","sequence":1})"},
         "format"},
        {"duplicate key", {R"({"api":1,"Api":1})"}, "ClientFailure.format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopRuntimeDispatcher dispatcher;
        RecordingHandler handler;
        // Comparing `index + 1` leaves the last body out without subtracting from an unsigned
        // size.
        for (std::size_t index = 0; index + 1 < row.bodies.size(); ++index) {
            dispatcher.handle(row.bodies[index], handler.handler());
        }
        const std::size_t acceptedCalls = handler.calls.size();
        EXPECT_EQ(outcomeOf([&] { dispatcher.handle(row.bodies.back(), handler.handler()); }), row.outcome);
        EXPECT_TRUE(dispatcher.isClosed());
        EXPECT_EQ(handler.calls.size(), acceptedCalls) << "the refused request reached the handler";
        EXPECT_EQ(outcomeOf([&] {
                      // The follow-up has the right owner and the next expected sequence, such as
                      // 2 after one accepted request, so only the closed state can be why it is
                      // refused.
                      dispatcher.handle(requestBody(owner, acceptedCalls + 1, Command::running), handler.handler());
                  }),
                  "cancelled");
    }
}

// A handler's failure doesn't escape as an exception: the caller gets a complete frame to send. A
// reply that is too long, 17 bytes for running or 4097 for control, is treated like a throw, and
// an empty payload goes out in its place.
TEST(RuntimeDispatcher, AFailedHandlerIsAnsweredWithStatus30AndClosesTheConversation) {
    struct Row {
        const char* name;
        Command command;
        std::string payload;
        bool fail;
        std::string reply;
    };
    const Row rows[] = {
        {"handler throws on runCore", Command::runCore, R"({"outbounds":[]})", true, ""},
        {"17 bytes for running", Command::running, "", false, std::string(17, '1')},
        {"4097 bytes for control", Command::control, R"({"op":"bootstrap"})", false, std::string(4097, 'e')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopRuntimeDispatcher dispatcher;
        RecordingHandler handler;
        handler.fail = row.fail;
        handler.reply = row.reply;
        const std::string frame = dispatcher.handle(requestBody(owner, 1, row.command, row.payload), handler.handler());
        EXPECT_EQ(frame, IPC::response(owner, 1, row.command, 30, ""));
        // Parsed as a client would, status 30 becomes unavailable; the handler's error text isn't
        // in the frame.
        EXPECT_EQ(outcomeOf([&] { IPC::parseResponse(frame.substr(4), owner, 1, row.command); }), "unavailable");
        EXPECT_TRUE(dispatcher.isClosed());
        EXPECT_EQ(outcomeOf([&] { dispatcher.handle(requestBody(owner, 2, Command::running), handler.handler()); }),
                  "cancelled");
        // The one call is the failed one; the request after it never got to the handler.
        EXPECT_EQ(handler.calls.size(), 1u);
    }
}

} // namespace
} // namespace quenvar::test
