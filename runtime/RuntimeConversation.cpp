/*
 * Serves framed requests from one descriptor and answers on another, strictly one at a time:
 * header, body, dispatch, response, then the next header. Both reads go through one helper that
 * polls the input together with an eventfd written by the stop callback, so a stop request ends a
 * wait that has no timeout. The dispatcher lives as long as the conversation, so its closed state
 * carries over from one request to the loop's exit.
 */
#include "runtime/RuntimeConversation.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/WriteAll.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quenvar {
namespace {

enum class ReadResult { complete, endOfInput, stopped, broken };

// An eventfd that turns readable at the stop request, so that a poll on the input wakes for it.
class StopWake {
public:
    explicit StopWake(std::stop_token stop)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , callback_(std::move(stop), [this] {
            // An eventfd takes writes of exactly 8 bytes. Nothing reads it back, so it stays
            // readable and each later poll returns at once too.
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
        }) {}

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
    // Declared after fd_ on purpose: with a stop already requested the callback runs inside this
    // constructor and needs the descriptor, and on destruction it is deregistered before the
    // descriptor closes.
    std::stop_callback<std::function<void()>> callback_;
};

ReadResult readExactly(int input, char* data, std::size_t size, const StopWake& wake, const std::stop_token& stop) {
    while (size > 0) {
        pollfd entries[2] = {{input, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, wake.fd() >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadResult::broken;
        }
        // Tested before the input, so that a stop wins over a request already waiting in the pipe.
        if (stop.stop_requested()) {
            return ReadResult::stopped;
        }
        // Any event counts, not just POLLIN: on a hang-up or an error the read below tells which
        // it is.
        if (entries[0].revents == 0) {
            continue;
        }
        const ssize_t count = ::read(input, data, size);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count == 0) {
            return ReadResult::endOfInput;
        }
        if (count < 0) {
            return ReadResult::broken;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return ReadResult::complete;
}

ConversationEnd endOf(ReadResult result) {
    switch (result) {
    case ReadResult::endOfInput:
        return ConversationEnd::endOfInput;
    case ReadResult::stopped:
        return ConversationEnd::stopped;
    case ReadResult::broken:
    // Callers ask only about reads that fell short, so this case just keeps the switch exhaustive.
    case ReadResult::complete:
        break;
    }
    return ConversationEnd::brokenPipe;
}

} // namespace

ConversationEnd runConversation(int input, int output, std::stop_token stop,
                                const NativeDesktopRuntimeDispatcher::Handler& handler) {
    const StopWake wake(stop);
    NativeDesktopRuntimeDispatcher dispatcher;
    for (;;) {
        char header[4];
        if (const ReadResult read = readExactly(input, header, sizeof header, wake, stop);
            read != ReadResult::complete) {
            return endOf(read);
        }
        std::string body;
        try {
            body.resize(NativeDesktopRuntimeIPC::frameLength(std::string_view(header, sizeof header),
                                                             NativeDesktopRuntimeIPC::maxFrameLength));
        } catch (...) {
            return ConversationEnd::refusedRequest;
        }
        if (const ReadResult read = readExactly(input, body.data(), body.size(), wake, stop);
            read != ReadResult::complete) {
            return endOf(read);
        }
        std::string response;
        try {
            response = dispatcher.handle(body, handler);
        } catch (...) {
            return ConversationEnd::refusedRequest;
        }
        if (writeAll(output, response) != 0) {
            return ConversationEnd::brokenPipe;
        }
        // Looked at only after the write, so that the failing command still gets its answer.
        if (dispatcher.isClosed()) {
            return ConversationEnd::failedHandler;
        }
    }
}

} // namespace quenvar
