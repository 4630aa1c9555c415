/*
 * Serves a Unix stream socket with one accepting thread and one thread per connection, each
 * reading a single request line and passing it to the script. One mutex guards the journal, the
 * recorded requests, the open sockets and the thread list. Stopping sets a flag, shuts the open
 * sockets down and signals an eventfd that blocked threads poll beside their socket. The threads
 * are then joined before the descriptors they wait on are closed.
 */
#include "tests/support/FakeHelper.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace quenvar::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto pollStep = std::chrono::milliseconds(5);

[[noreturn]] void fail(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

// Waits until the socket or the wake-up descriptor is readable; false when the helper is being stopped.
bool waitReadable(int socket, int wakeUp) {
    // The wake-up descriptor is never read, so once written it stays readable and a single write
    // releases every waiting thread, including those that start waiting later.
    pollfd fds[2] = {{socket, POLLIN, 0}, {wakeUp, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Stopping wins when both descriptors are ready. A hang-up on the socket gives true, and
        // the caller's recv then reports the end.
        return ready > 0 && (fds[1].revents & POLLIN) == 0;
    }
}

} // namespace

void FakeHelperGate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

bool FakeHelperGate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string FakeHelperRequest::command() const {
    try {
        return HelperRequest::decode(line).command;
    } catch (const HelperRecordError&) {
        // A malformed line gives an empty command, so the journal entry still gets written, as
        // "received " with nothing after it.
        return {};
    }
}

std::optional<std::string> FakeHelperRequest::configBase64() const {
    try {
        return HelperRequest::decode(line).configBase64;
    } catch (const HelperRecordError&) {
        return std::nullopt;
    }
}

FakeHelperConnection::FakeHelperConnection(FakeHelper& helper, int socket, FakeHelperRequest request)
    : helper_(helper)
    , socket_(socket)
    , request_(std::move(request)) {}

void FakeHelperConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed client into an error return; otherwise SIGPIPE
        // would end the test process.
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return; // the client has gone; what it saw is the test's business
        }
        // The kernel may take only part: if 300 of 1000 bytes were sent, the loop goes on with the
        // remaining 700.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void FakeHelperConnection::reply(const HelperResponse& response) {
    // Noted first: once the bytes are out the client may look at the journal.
    helper_.note("replied " + request_.command());
    send(response.encodedLine());
}

void FakeHelperConnection::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline && !helper_.stopping()) {
        // Sleeps in short steps so that a stop is noticed soon. A pause of 12 ms takes about 5, 5
        // and 2 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(pollStep, deadline - Clock::now()));
    }
}

// Polls, because two independent conditions end the wait: the gate opening and the helper
// stopping.
void FakeHelperConnection::wait(FakeHelperGate& gate) {
    while (!gate.isOpen() && !helper_.stopping()) {
        std::this_thread::sleep_for(pollStep);
    }
}

void FakeHelperConnection::stallUntilClosed() {
    char buffer[4096];
    while (waitReadable(socket_, helper_.wakeUp_)) {
        // Further bytes from the client are read and dropped; only the end of the stream or an
        // error counts as closing.
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            helper_.note("closed " + request_.command());
            return;
        }
    }
}

FakeHelper::Script FakeHelper::answering(HelperResponse response) {
    return [response = std::move(response)](FakeHelperConnection& connection) {
        connection.reply(response);
    };
}

FakeHelper::FakeHelper(std::filesystem::path socketPath, Script script)
    : socketPath_(std::move(socketPath))
    , script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        fail("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path would leave no room for the terminating zero, hence >= and not >.
    if (socketPath_.native().size() >= sizeof address.sun_path) {
        throw std::runtime_error("fake helper socket path too long: " + socketPath_.string());
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.native().size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listener_, 64) != 0) {
        fail("listen");
    }
    wakeUp_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeUp_ < 0) {
        fail("eventfd");
    }
    // Started last, since the loop uses both descriptors at once. The socket is already listening,
    // so clients can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHelper::~FakeHelper() {
    // Must come before the close below: the threads poll the wake-up descriptor until they are
    // joined.
    stop();
    ::close(wakeUp_);
}

// Returns a copy taken under the lock, which stays valid while connections go on adding entries.
std::vector<FakeHelperRequest> FakeHelper::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeHelper::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::size_t FakeHelper::connectionCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FakeHelper::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void FakeHelper::note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
}

// A repeated call returns at the flag, so a test may stop the helper before the destructor does.
// It must not be called from a script, whose own thread it would try to join.
void FakeHelper::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        // Releases threads blocked in send or recv, which do not watch the wake-up descriptor.
        for (int socket : openSockets_) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp_, &one, sizeof one);
    if (acceptor_.joinable()) {
        // Once the acceptor has ended, no thread can be added, so the list taken below is
        // complete.
        acceptor_.join();
    }
    std::list<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // Moved out so the joins run without the mutex, which the serving threads need in order to
        // finish.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    ::close(listener_);
    std::error_code ignored;
    // The error code overload keeps a socket file that is already gone from raising an exception
    // out of the destructor.
    std::filesystem::remove(socketPath_, ignored);
}

void FakeHelper::acceptLoop() {
    while (waitReadable(listener_, wakeUp_)) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        const auto acceptedAt = Clock::now();
        // Held until the thread is stored. Either stop() finds this socket in the set and shuts it
        // down, or the flag is already set and the connection is dropped here.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(socket);
            return;
        }
        openSockets_.insert(socket);
        const std::size_t index = accepted_++;
        connections_.emplace_back([this, socket, index, acceptedAt] { serve(socket, index, acceptedAt); });
    }
}

void FakeHelper::serve(int socket, std::size_t index, Clock::time_point acceptedAt) {
    FakeHelperRequest request;
    request.connection = index;
    request.acceptedAt = acceptedAt;
    char buffer[65536];
    while (!request.complete && waitReadable(socket, wakeUp_)) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        const std::size_t newline = piece.find('\n');
        // Without a newline the position is npos and the whole piece is appended. With one, the
        // bytes after it are discarded: "abc\nxyz" adds "abc".
        request.line.append(piece.substr(0, newline));
        request.complete = newline != std::string_view::npos;
    }
    request.receivedAt = Clock::now();
    {
        std::lock_guard lock(mutex_);
        // Recorded before the script runs, so a test that has seen the reply also finds the
        // request. Incomplete requests are recorded too, but never reach the script.
        requests_.push_back(request);
        journal_.push_back("received " + request.command());
    }
    if (request.complete && !stopping()) {
        FakeHelperConnection connection(*this, socket, std::move(request));
        // Connections may run the same script object at the same time, so state it shares needs
        // its own locking.
        script_(connection);
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before the close: the number may be reused at once, and stop() would then shut
        // down an unrelated descriptor.
        openSockets_.erase(socket);
    }
    ::close(socket);
}

} // namespace quenvar::test
