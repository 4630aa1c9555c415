/*
 * Checks that writeAll and sendAll deliver every byte or return the errno of the write that
 * failed. The first test moves 1 MiB through a tiny pipe while the reading thread keeps signalling
 * the writer. The second is a table of descriptors that refuse data, and the last looks for a
 * SIGPIPE after a failed send. Signal actions belong to the whole process, so the tests save the
 * old one and put it back after their calls.
 */
#include "QuenvarCore/platform/WriteAll.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Each end closes on its own. Moving one member out of a temporary Pipe closes the other with it,
// which is how the table below gets a pipe with one end gone.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Empty but needed: the default action of SIGUSR1 ends the process, and an ignored signal would
// not interrupt a write.
void noteSignal(int) {}

// A one-page pipe and a writer thread that keeps being interrupted by a signal without SA_RESTART: the kernel hands
// back partial counts (and EINTR when nothing went yet), and every byte still arrives once and in order.
TEST(WriteAll, FinishesAcrossShortAndInterruptedWritesOfAPipe) {
    Pipe pipe = makePipe();
    // The call returns the new capacity, so success is any value from zero up. At 4096 bytes, 1
    // MiB has to pass in at least 256 fills.
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    struct sigaction interrupting {};
    interrupting.sa_handler = noteSignal;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

    std::string bytes(1 << 20, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // The quotient shifts the pattern as it goes: index 0 gives 0, but index 256 gives 1792 +
        // 1, which is 1 in a byte. Without it the bytes would repeat every 256, and a lost or
        // doubled block could go unseen.
        bytes[index] = static_cast<char>(index * 7 + index / 251);
    }
    std::atomic<bool> finished{false};
    int result = -1;
    std::thread writer([&] {
        result = writeAll(pipe.write.get(), bytes);
        finished = true;
    });
    std::string received;
    std::vector<char> buffer(1000);
    int signals = 0;
    while (received.size() < bytes.size()) {
        // The thread handle stays valid until the join below, even when the writer finishes just
        // after this check.
        if (!finished) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ++signals;
        }
        const ssize_t got = ::read(pipe.read.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(got, 0);
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Joined before the old action returns, since a signal still pending for the writer could then
    // meet the default action. The join also makes the plain int result readable here.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    // Reads of at most 1000 bytes need at least 1049 passes, and the writer cannot finish before
    // the last bytes fit in the pipe, so the count lies far above 100 unless the signalling
    // stopped early.
    EXPECT_GT(signals, 100);
    EXPECT_TRUE(received == bytes) << "the bytes arrived changed";
}

TEST(WriteAll, ReportsTheErrnoOfTheFailingWrite) {
    struct Row {
        const char* name;
        // A function, so each descriptor is made just before its row runs and closed after it.
        std::function<UniqueFd()> open;
        std::function<int(int, std::string_view)> write;
        std::string bytes;
        int result;
    };
    const auto writeAllTo = [](int fd, std::string_view bytes) {
        return writeAll(fd, bytes);
    };
    const auto sendAllTo = [](int fd, std::string_view bytes) {
        return sendAll(fd, bytes);
    };
    const auto readEndOfAPipe = [] {
        return makePipe().read;
    };
    const auto pipeWithoutReader = [] {
        return makePipe().write;
    };
    const auto socketWithoutPeer = [] {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ::close(fds[1]);
        return UniqueFd(fds[0]);
    };
    const auto deviceFull = [] {
        return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    };
    const auto closedDescriptor = [] {
        return UniqueFd();
    };
    // The last row also lacks a reader, yet expects ENOTSOCK: send turns down a descriptor that is
    // no socket before the missing reader matters.
    const std::vector<Row> rows = {
        {"nothing to write needs no descriptor", closedDescriptor, writeAllTo, "", 0},
        {"nothing to send needs no socket", closedDescriptor, sendAllTo, "", 0},
        {"a descriptor open for reading", readEndOfAPipe, writeAllTo, "x", EBADF},
        {"a closed descriptor", closedDescriptor, writeAllTo, "x", EBADF},
        {"a full device", deviceFull, writeAllTo, "x", ENOSPC},
        {"a pipe whose reader has gone", pipeWithoutReader, writeAllTo, "x", EPIPE},
        {"a socket whose peer has gone", socketWithoutPeer, sendAllTo, "x", EPIPE},
        {"send to a pipe", pipeWithoutReader, sendAllTo, "x", ENOTSOCK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd fd = row.open();
        EXPECT_EQ(row.write(fd.get(), row.bytes), row.result);
    }
}

// The programs ignore SIGPIPE, but sendAll must not depend on that: with the default action a signal would end the
// process, so none may even be raised.
TEST(WriteAll, SendToAPeerThatHasGoneRaisesNoSignal) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd socket(fds[0]);
    ::close(fds[1]);

    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previousMask;
    // SIGPIPE goes to the thread that writes, so blocking it here keeps a raised one pending,
    // where it can be seen, instead of letting it end the process.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, &previousMask), 0);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction previousAction {};
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previousAction), 0);

    const int result = sendAll(socket.get(), "hello");
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    // A pending signal is taken out before the mask is restored, or unblocking would deliver it.
    // The zero time-out keeps this from waiting.
    if (raised) {
        const timespec none{0, 0};
        ::sigtimedwait(&pipeSet, nullptr, &none);
    }
    ::sigaction(SIGPIPE, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(result, EPIPE);
    EXPECT_FALSE(raised);
}

} // namespace
} // namespace quenvar
