#include "helper/HelperServer.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "helper/HelperConnection.h"
#include "helper/HelperDispatch.h"
#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
                           HelperCommandHandler& commands, ConsoleUser& consoleUser, CodeIdentity& codeIdentity)
    : settings_(std::move(settings))
    , service_(service)
    , queue_(queue)
    , commands_(commands)
    , admission_(settings_.clientCDHashFile, consoleUser, codeIdentity) {}

HelperServer::~HelperServer() {
    shutdown();
    std::list<std::thread> remaining;
    {
        std::lock_guard lock(connectionsMutex_);
        remaining.swap(connections_);
    }
    for (std::thread& connection : remaining) {
        connection.join();
    }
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
    if (::listen(socket.get(), maxConnections) != 0) {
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
        joinFinishedConnections();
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
    stopVPN();
    removeSocketPath(settings_.socketPath);
}

void HelperServer::startConnection(UniqueFd socket, std::uint64_t generation) {
    try {
        std::lock_guard lock(connectionsMutex_);
        connections_.emplace_back([this, fd = socket.get(), generation] {
            UniqueFd owned(fd);
            try {
                serve(owned.get(), generation);
            } catch (const std::exception& error) {
                DebugLog::error(DebugLog::Component::vpn, "helper-connection", error);
            }
            owned.reset();
            {
                std::lock_guard finishedLock(connectionsMutex_);
                finished_.push_back(std::this_thread::get_id());
            }
            slots_.release();
        });
        socket.release();
    } catch (const std::exception& error) {
        // No thread for this caller: it is dropped, the daemon goes on.
        DebugLog::error(DebugLog::Component::vpn, "helper-connection", error);
        slots_.release();
    }
}

void HelperServer::joinFinishedConnections() {
    std::list<std::thread> done;
    {
        std::lock_guard lock(connectionsMutex_);
        for (const std::thread::id id : finished_) {
            const auto found = std::find_if(connections_.begin(), connections_.end(),
                                            [id](const std::thread& thread) { return thread.get_id() == id; });
            if (found != connections_.end()) {
                done.splice(done.end(), connections_, found);
            }
        }
        finished_.clear();
    }
    for (std::thread& thread : done) {
        thread.join();
    }
}

void HelperServer::serve(int socket, std::uint64_t generation) {
    setConnectionTimeouts(socket, settings_.connectionTimeout);
    if (!admission_.admits(socket)) {
        writeResponse(HelperResponse::failure(std::string(HelperMessage::accessDenied)), socket);
        return;
    }
    HelperRequest request;
    try {
        request = HelperRequest::decode(readRequest(socket));
    } catch (const HelperFailure& failure) {
        writeResponse(HelperResponse::failure(failure.what()), socket);
        return;
    } catch (const HelperRecordError& error) {
        writeResponse(HelperResponse::failure(error.what()), socket);
        return;
    }
    if (request.command == HelperCommand::stop) {
        // Before the queue, so that a start that is queued or running sees it and gives up.
        service_.raiseCancellationGeneration();
    }
    const HelperResponse response =
        queue_.submitAndWait([&] { return dispatchHelperCommand(commands_, request, generation); });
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
