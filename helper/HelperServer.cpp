#include "helper/HelperServer.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "helper/HelperConnection.h"
#include "helper/HelperDispatch.h"
#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quenvar {
namespace {

std::string_view socketErrorText(HelperSocketError::Code code) {
    switch (code) {
    case HelperSocketError::Code::create:
        return "The helper socket could not be created.";
    case HelperSocketError::Code::bind:
        return "The helper socket could not be bound to its path.";
    case HelperSocketError::Code::listen:
        break;
    }
    return "The helper socket could not listen.";
}

void removeSocketPath(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

} // namespace

HelperSocketError::HelperSocketError(Code code)
    : Error(std::string(socketErrorText(code)))
    , code_(code) {}

HelperServer::HelperServer(HelperServerSettings settings, XrayService& service, OperationsQueue& queue,
                           HelperCommandHandler& commands, ConsoleUser& consoleUser, CodeIdentity& codeIdentity,
                           ClientProcessCheck& processCheck)
    : settings_(std::move(settings))
    , service_(service)
    , queue_(queue)
    , commands_(commands)
    , admission_(settings_.clientCDHashFile, consoleUser, codeIdentity, processCheck) {}

HelperServer::~HelperServer() {
    shutdown();
    std::unique_lock lock(connectionsMutex_);
    connectionsDone_.wait(lock, [this] { return liveConnections_ == 0; });
}

void HelperServer::listen() {
    const std::string& path = settings_.socketPath.native();
    removeSocketPath(settings_.socketPath);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throw HelperSocketError(HelperSocketError::Code::create);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refused rather than cut short: a shortened path would be another file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw HelperSocketError(HelperSocketError::Code::bind);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw HelperSocketError(HelperSocketError::Code::bind);
    }
    if (::listen(socket.get(), listenBacklog) != 0) {
        throw HelperSocketError(HelperSocketError::Code::listen);
    }
    ::chmod(path.c_str(), 0666);
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(socket);
}

void HelperServer::run() {
    int listener = -1;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_.get();
    }
    for (;;) {
        UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const std::uint64_t generation = service_.cancellationGeneration();
        slots_.acquire();
        startConnection(std::move(accepted), generation);
    }
    stopVPN();
    {
        std::lock_guard lock(listenerMutex_);
        listener_.reset();
    }
    removeSocketPath(settings_.socketPath);
}

void HelperServer::shutdown() noexcept {
    std::lock_guard lock(listenerMutex_);
    if (listener_) {
        ::shutdown(listener_.get(), SHUT_RDWR);
    }
}

void HelperServer::handleTerminationSignal() noexcept {
    service_.raiseCancellationGeneration();
    // A teardown already under way (a stop, or a start giving up) would make this stop answer at once: the process
    // must not end halfway through it, with a core, tunnel or DNS lease left behind.
    waitForTeardown();
    stopVPN();
    // One that took the retirement lock just before this stop did.
    waitForTeardown();
    removeSocketPath(settings_.socketPath);
}

void HelperServer::waitForTeardown() noexcept {
    std::lock_guard teardown(service_.retirementLock());
}

void HelperServer::startConnection(UniqueFd socket, std::uint64_t generation) {
    {
        std::lock_guard lock(connectionsMutex_);
        ++liveConnections_;
    }
    try {
        std::thread([this, fd = socket.get(), generation] {
            UniqueFd owned(fd);
            try {
                serve(owned.get(), generation);
            } catch (const std::exception& error) {
                DebugLog::error(DebugLog::Component::vpn, "helper-connection", error);
            }
            owned.reset();
            slots_.release();
            finishConnection();
        }).detach();
        socket.release();
    } catch (const std::exception& error) {
        // No thread for this caller: it is dropped, the daemon goes on.
        DebugLog::error(DebugLog::Component::vpn, "helper-connection", error);
        slots_.release();
        finishConnection();
    }
}

// The thread's last touch of the server: once the count is down the destructor may go on.
void HelperServer::finishConnection() noexcept {
    std::lock_guard lock(connectionsMutex_);
    --liveConnections_;
    connectionsDone_.notify_all();
}

void HelperServer::serve(int socket, std::uint64_t generation) {
    // The receive limit covers admission and the whole request; it starts when the connection is taken into service,
    // so a caller that waited for a free slot keeps all of it.
    const auto deadline = std::chrono::steady_clock::now() + settings_.connectionTimeout;
    setConnectionTimeouts(socket, settings_.connectionTimeout);
    // The peer is read once: the protected commands are bound to the uid and pid admitted here.
    const std::optional<PeerCredentials> peer = admission_.admittedPeer(socket);
    if (!peer) {
        writeResponse(HelperResponse::failure(std::string(HelperMessage::accessDenied)), socket);
        return;
    }
    HelperRequest request;
    try {
        request = HelperRequest::decode(readRequest(socket, deadline));
    } catch (const HelperFailure& failure) {
        writeResponse(HelperResponse::failure(failure.what()), socket);
        return;
    } catch (const HelperRecordError& error) {
        writeResponse(HelperResponse::failure(error.what()), socket);
        return;
    }
    // Before the queue, so that a command that is queued or running sees it and gives up: a start at its next check
    // of the generation, a protected command blocked in a runtime exchange within one poll slice.
    if (request.command == HelperCommand::stop) {
        commands_.cancelProtectedForStop(service_.raiseGenerationForStop());
    } else if (request.command == HelperCommand::protectedEnd && peer->pid > 0) {
        commands_.endProtectedNow(request.configBase64, peer->uid, peer->pid);
    }
    const HelperResponse response =
        queue_.submitAndWait([&] { return dispatchHelperCommand(commands_, request, *peer, generation); });
    writeResponse(response, socket);
}

void HelperServer::stopVPN() noexcept {
    try {
        commands_.stop();
    } catch (const std::exception& error) {
        DebugLog::error(DebugLog::Component::vpn, "helper-stop", error);
    }
}

} // namespace quenvar
