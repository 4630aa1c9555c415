/*
 * Uploads one prepared report on a worker thread and delivers the receipt, or the reason there is
 * none, through a future. submit starts the thread, which builds the HTTP request and passes it
 * through name look-up, TCP connection, TLS handshake, sending and receiving, in that order. The
 * network steps do not block in the socket calls: they wait in one poll loop that also watches the
 * deadline and an eventfd signalled by either stop token. A step that cannot go on throws, and the
 * worker turns the exception into one event line and one error for the caller.
 */
#include "QuenvarCore/diagnostics/SupportReportTransport.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/diagnostics/SupportReceiptReader.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;
using FailureCase = SupportReport::FailureCase;

// How an upload stopped short, with the step it was in; turned into the event line and the caller's error.
struct Interrupted {
    // The event line tells all three apart, but the caller sees two outcomes: failed and timedOut
    // both become Failure unavailable, cancelled becomes CancellationError.
    enum class Kind { failed, timedOut, cancelled };
    Kind kind;
    // Views a string literal, so it stays valid after the Upload that threw it is gone.
    std::string_view stage;
};

// A copy of one look-up result, large enough for IPv4 and IPv6 alike, so that the addrinfo list
// can be freed before connecting.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
};

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

std::vector<SocketAddress> socketAddresses(const addrinfo* list) {
    std::vector<SocketAddress> addresses;
    for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
        // A longer address would overrun the storage in the memcpy below, so it is passed over and
        // the rest of the list is still used.
        if (info->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(&address.storage, info->ai_addr, info->ai_addrlen);
        address.length = info->ai_addrlen;
        address.family = info->ai_family;
        addresses.push_back(address);
    }
    return addresses;
}

// The result of a name look-up that runs on a thread of its own: getaddrinfo can be neither cancelled nor bounded
// in time, so the upload waits for `done` with its deadline and leaves a late answer behind.
struct Lookup {
    // Guards `addresses`, which the look-up thread writes and the upload thread reads.
    std::mutex mutex;
    std::vector<SocketAddress> addresses;
    // Starts at zero, hence unreadable until notify adds one. It lives in the shared Lookup so
    // that a late answer still has an open descriptor to write to after the upload has given up.
    UniqueFd done{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Makes the eventfd readable for poll. The result can be ignored: a non-blocking eventfd refuses
// the write when its counter is full, and then it is readable already. Nothing here reads the
// counter back, so a signal stays visible to later waits.
void notify(int eventFd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(eventFd, &one, sizeof one);
}

class Upload {
public:
    // The deadline is fixed here and shared by all steps: with 25 seconds, a look-up that takes 10
    // leaves 15 for the rest. Both the settings and the descriptor are borrowed and must outlive
    // this object.
    Upload(const SupportReportTransport::Settings& settings, int cancelFd)
        : settings_(settings)
        , cancelFd_(cancelFd)
        , deadline_(Clock::now() + settings.deadline) {}

    // The order matters: connect fills socket_, handshake needs it to fill ssl_, and send and
    // receive work on ssl_.
    std::string run(std::string_view request) {
        connect(addresses());
        handshake();
        send(request);
        return receive();
    }

    // For exceptions that carry no stage of their own, such as those of the reply reader.
    std::string_view stage() const noexcept { return stage_; }

private:
    [[noreturn]] void fail() { throw Interrupted{Interrupted::Kind::failed, stage_}; }

    // Waits until the descriptor is ready for `events`; stops at the deadline and on cancellation.
    void waitFor(int fd, short events) {
        while (true) {
            // Rounded up so that 0.4 ms left still waits 1 ms; rounding down would give 0 and
            // report a timeout before the deadline.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (remaining.count() <= 0) {
                throw Interrupted{Interrupted::Kind::timedOut, stage_};
            }
            pollfd fds[2] = {{fd, events, 0}, {cancelFd_, POLLIN, 0}};
            // poll takes an int. A longer wait is cut to INT_MAX milliseconds, and the loop then
            // computes the remainder again.
            int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), INT_MAX));
            int ready = ::poll(fds, 2, timeout);
            // After EINTR both revents are still the zeros set above, so the checks below fall
            // through and the loop polls again with the time that is left.
            if (ready < 0 && errno != EINTR) {
                fail();
            }
            // Checked before the other descriptor, so cancellation wins when both are ready at
            // once.
            if (fds[1].revents != 0) {
                throw Interrupted{Interrupted::Kind::cancelled, stage_};
            }
            if (ready > 0 && fds[0].revents != 0) {
                return; // readiness, an error or a hang-up: the next call on the descriptor tells which
            }
        }
    }

    std::vector<SocketAddress> addresses() {
        stage_ = "lookup";
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = AF_UNSPEC;
        if (settings_.connectTo) {
            // Numeric host and port keep getaddrinfo from asking a name server, so this call can
            // run on the upload thread without the detour below.
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            addrinfo* list = nullptr;
            std::string port = std::to_string(settings_.connectTo->port);
            if (getaddrinfo(settings_.connectTo->ip.c_str(), port.c_str(), &hints, &list) != 0) {
                fail();
            }
            std::unique_ptr<addrinfo, AddressInfoDeleter> owned(list);
            return socketAddresses(list);
        }
        auto lookup = std::make_shared<Lookup>();
        if (!lookup->done) {
            fail();
        }
        hints.ai_flags = AI_NUMERICSERV;
        // The thread is detached and may outlive both the Upload and the transport, so it captures
        // copies and the shared Lookup, never `this` or a reference to the settings.
        std::thread([lookup, hints, resolve = settings_.lookup, host = settings_.host,
                     port = std::to_string(settings_.port)] {
            addrinfo* list = nullptr;
            std::vector<SocketAddress> found;
            int status =
                resolve ? resolve(host, port, hints, &list) : getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            if (status == 0) {
                std::unique_ptr<addrinfo, AddressInfoDeleter> owned(list);
                found = socketAddresses(list);
            }
            // The addresses are stored before the signal, so a woken upload finds them once it
            // gets the lock. A failed look-up signals too, with an empty list, on which connect
            // fails.
            std::lock_guard lock(lookup->mutex);
            lookup->addresses = std::move(found);
            notify(lookup->done.get());
        }).detach();
        waitFor(lookup->done.get(), POLLIN);
        std::lock_guard lock(lookup->mutex);
        return lookup->addresses;
    }

    // Tries the addresses in the resolver's order and keeps the first that connects. A refused
    // address leads to the next one, while a deadline or cancellation in waitFor throws and ends
    // the whole attempt.
    void connect(const std::vector<SocketAddress>& addresses) {
        stage_ = "connect";
        for (const SocketAddress& address : addresses) {
            // Non-blocking, so that connect and the later OpenSSL calls return instead of
            // stalling, and all waiting happens in waitFor.
            UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd) {
                continue;
            }
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
                if (errno != EINPROGRESS) {
                    continue;
                }
                waitFor(fd.get(), POLLOUT);
                // Writability says that the attempt has ended, not that it succeeded. SO_ERROR
                // holds the outcome: 0 when connected, otherwise an error such as ECONNREFUSED.
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                    continue;
                }
            }
            socket_ = std::move(fd);
            return;
        }
        fail();
    }

    // Waits as OpenSSL asks after a call that could not go on; false for any other outcome.
    bool waitAfter(int result) {
        // The direction comes from OpenSSL, not from the caller: a read may need the socket
        // writable and a write may need it readable. `result` must be that of the latest call on
        // ssl_.
        switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
            waitFor(socket_.get(), POLLIN);
            return true;
        case SSL_ERROR_WANT_WRITE:
            waitFor(socket_.get(), POLLOUT);
            return true;
        default:
            return false;
        }
    }

    void handshake() {
        stage_ = "tls";
        context_.reset(SSL_CTX_new(TLS_client_method()));
        if (!context_ || SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1) {
            fail();
        }
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        // Partial writes let the send loop move on; an end of stream without close_notify is judged by the reply's
        // own framing, which the reader checks.
        SSL_CTX_set_mode(context_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
        SSL_CTX_set_options(context_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        // A given authority file replaces the system's trust store; if it cannot be loaded the
        // upload fails rather than falling back to that store.
        int loaded =
            settings_.certificateAuthorities
                ? SSL_CTX_load_verify_locations(context_.get(), settings_.certificateAuthorities->c_str(), nullptr)
                : SSL_CTX_set_default_verify_paths(context_.get());
        if (loaded != 1) {
            fail();
        }
        ssl_.reset(SSL_new(context_.get()));
        // The host name serves twice: sent to the server so that it can choose its certificate,
        // and set as the name that certificate must match. SSL_set_fd does not take over the
        // descriptor, which stays with socket_.
        if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1 ||
            SSL_set_tlsext_host_name(ssl_.get(), settings_.host.c_str()) != 1 ||
            SSL_set1_host(ssl_.get(), settings_.host.c_str()) != 1) {
            fail();
        }
        // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
        SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        while (true) {
            int result = SSL_connect(ssl_.get());
            if (result == 1) {
                break;
            }
            if (!waitAfter(result)) {
                fail();
            }
        }
        if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
            fail();
        }
    }

    void send(std::string_view request) {
        stage_ = "send";
        while (!request.empty()) {
            // SSL_write takes an int, so one call offers at most 1 MiB and the cast cannot
            // overflow.
            int chunk = static_cast<int>(std::min<std::size_t>(request.size(), 1 << 20));
            // After a wait, neither the pointer nor the length has changed, which OpenSSL requires
            // when a write is retried. After a partial write the loop goes on with the remainder:
            // 16384 of 20000 bytes taken leaves 3616.
            int result = SSL_write(ssl_.get(), request.data(), chunk);
            if (result > 0) {
                request.remove_prefix(static_cast<std::size_t>(result));
            } else if (!waitAfter(result)) {
                fail();
            }
        }
    }

    // Hands the reader all bytes so far after each read, so a complete reply ends the upload
    // without waiting for the server to close.
    std::string receive() {
        stage_ = "receive";
        std::string received;
        char buffer[4096];
        while (true) {
            int result = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (result > 0) {
                received.append(buffer, static_cast<std::size_t>(result));
                // The reader may throw, and the event line then takes its stage from here;
                // "receive" is restored once it merely asks for more bytes.
                stage_ = "reply";
                if (auto receipt = SupportReceiptReader::read(received, false)) {
                    return *receipt;
                }
                stage_ = "receive";
                continue;
            }
            // Covers a close_notify and, through the option set in handshake, a connection that
            // ends without one.
            if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) {
                break;
            }
            if (!waitAfter(result)) {
                fail();
            }
        }
        stage_ = "reply";
        // With endOfStream true the reader gives a receipt or throws, so the optional is not empty
        // here.
        return *SupportReceiptReader::read(received, true);
    }

    const SupportReportTransport::Settings& settings_;
    int cancelFd_;
    Clock::time_point deadline_;
    std::string_view stage_ = "start";
    // Members are destroyed in reverse order, so ssl_ goes before the context and the socket it
    // uses.
    UniqueFd socket_;
    std::unique_ptr<SSL_CTX, SslContextDeleter> context_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

// The Host header names the port when it is not 443, as in "example.com:8443". Content-Length
// counts the body's bytes, which follow the blank line unchanged.
std::string request(const SupportReportTransport::Settings& settings, std::string_view body) {
    std::string host = settings.port == 443 ? settings.host : settings.host + ":" + std::to_string(settings.port);
    std::string head;
    head.append("POST ").append(SupportReportTransport::requestPath).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(host).append("\r\n");
    head.append("Content-Type: application/json\r\n");
    head.append("Accept: application/json\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    return head.append(body);
}

std::string milliseconds(Clock::time_point start) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

SupportReportTransport::Settings SupportReportTransport::Settings::standard() {
    Settings settings;
    settings.host = ServiceEndpoints::standard().supportHost;
    return settings;
}

SupportReportTransport::SupportReportTransport(Event event)
    : SupportReportTransport(std::move(event), Settings::standard()) {}

SupportReportTransport::SupportReportTransport(Event event, Settings settings)
    : event_(std::move(event))
    , settings_(std::move(settings)) {}

// Destroying worker_ requests a stop and joins the thread. The stop reaches the upload through
// ownStop and wakes its poll. A thread cannot join itself, so the uploader must not be destroyed
// from its own event callback.
SupportReportTransport::~SupportReportTransport() = default;

std::future<std::string> SupportReportTransport::submit(SupportReport::Prepared report, std::stop_token stop) {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    // The exchange lets one caller through even when several submit at once. The flag is never
    // reset, so a retry after a failure needs a new uploader.
    if (submitted_.exchange(true)) {
        promise.set_exception(std::make_exception_ptr(SupportReport::Failure(FailureCase::invalid)));
        return future;
    }
    // jthread passes its own stop token as the argument, separate from the caller's `stop`; the
    // lambda is mutable because upload settles the promise it holds.
    worker_ = std::jthread([this, report = std::move(report), stop = std::move(stop), promise = std::move(promise)](
                               std::stop_token ownStop) mutable { upload(report, stop, ownStop, promise); });
    return future;
}

// Settles the promise once on each path, and emits the end line first, so the event callback has
// returned before the future becomes ready.
void SupportReportTransport::upload(const SupportReport::Prepared& report, std::stop_token callerStop,
                                    std::stop_token ownStop, std::promise<std::string>& promise) {
    auto start = Clock::now();
    auto emit = [this](const std::string& line) {
        if (!event_) {
            return;
        }
        try {
            event_(line);
        } catch (...) {
            // A progress line must not change how the upload ends.
        }
    };
    // A peer that closes early must not raise SIGPIPE in the process: blocked here, a pending one is dropped when
    // this thread ends.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    // Turns stop requests into something poll can wait for. Declared before the callbacks so that
    // they are destroyed first; their destructors wait for a callback running on another thread,
    // which could otherwise notify a closed descriptor.
    UniqueFd cancelled(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancelled) {
        emit("support.upload; result=failed; stage=start; ms=" + milliseconds(start));
        promise.set_exception(std::make_exception_ptr(SupportReport::Failure(FailureCase::unavailable)));
        return;
    }
    // If the stop was already requested, the callback runs at once inside this constructor. A stop
    // that comes after the check below is seen by the next waitFor.
    std::stop_callback onCallerStop(callerStop, [&] { notify(cancelled.get()); });
    std::stop_callback onOwnStop(ownStop, [&] { notify(cancelled.get()); });
    if (callerStop.stop_requested() || ownStop.stop_requested()) {
        emit("support.upload; result=cancelled; stage=start; ms=0");
        promise.set_exception(std::make_exception_ptr(CancellationError()));
        return;
    }

    emit("support.upload; stage=start; bytes=" + std::to_string(report.body.size()));
    // Starts the deadline, and stands outside the try block so that the handlers can still ask for
    // its stage.
    Upload upload(settings_, cancelled.get());
    try {
        // The request string is a temporary that lives until run returns, long enough for the view
        // that send works through.
        std::string receipt = upload.run(request(settings_, report.body));
        emit("support.upload; result=ok; ms=" + milliseconds(start));
        promise.set_value(std::move(receipt));
    } catch (const Interrupted& interrupted) {
        std::string stage(interrupted.stage);
        switch (interrupted.kind) {
        case Interrupted::Kind::cancelled:
            emit("support.upload; result=cancelled; stage=" + stage + "; ms=" + milliseconds(start));
            promise.set_exception(std::make_exception_ptr(CancellationError()));
            break;
        case Interrupted::Kind::timedOut:
            emit("support.upload; result=timeout; stage=" + stage + "; ms=" + milliseconds(start));
            promise.set_exception(std::make_exception_ptr(SupportReport::Failure(FailureCase::unavailable)));
            break;
        case Interrupted::Kind::failed:
            emit("support.upload; result=failed; stage=" + stage + "; ms=" + milliseconds(start));
            promise.set_exception(std::make_exception_ptr(SupportReport::Failure(FailureCase::unavailable)));
            break;
        }
    } catch (const SupportReport::Failure& failure) {
        bool limited = failure.failureCase() == FailureCase::rateLimited;
        emit(std::string("support.upload; result=") + (limited ? "rate-limited" : "failed") +
             "; stage=" + std::string(upload.stage()) + "; ms=" + milliseconds(start));
        // Passes on the reader's own exception, so rateLimited reaches the caller as such.
        promise.set_exception(std::current_exception());
    } catch (...) {
        // Any other exception, such as a failed allocation, reaches the caller as unavailable
        // instead of escaping the thread, which would terminate the process.
        emit("support.upload; result=failed; stage=" + std::string(upload.stage()) + "; ms=" + milliseconds(start));
        promise.set_exception(std::make_exception_ptr(SupportReport::Failure(FailureCase::unavailable)));
    }
    ERR_clear_error();
}

} // namespace quenvar
