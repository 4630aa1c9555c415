#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/ClientProcessCheck.h"
#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/ConsoleUser.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "helper/ClientAdmission.h"
#include "helper/HelperCommandHandler.h"
#include "helper/OperationsQueue.h"
#include "helper/XrayService.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <semaphore>

namespace quenvar {

// The listening socket could not be set up; the daemon exits with exitStatus().
class HelperSocketError : public Error {
public:
    enum class Code {
        create, // exit status 1
        bind,   // exit status 2, also for a path too long for sockaddr_un
        listen, // exit status 2
    };

    explicit HelperSocketError(Code code);

    Code code() const noexcept { return code_; }
    int exitStatus() const noexcept { return code_ == Code::create ? 1 : 2; }

private:
    Code code_;
};

struct HelperServerSettings {
    std::filesystem::path socketPath;
    std::filesystem::path clientCDHashFile;
    // The send time-out of each connection, and its receive limit: one for admission and the whole request.
    std::chrono::milliseconds connectionTimeout{std::chrono::seconds(10)};
};

// The helper's socket server: one request and one reply per connection, at most eight connections served at once,
// every command on the one operations queue.
class HelperServer {
public:
    static constexpr std::ptrdiff_t maxConnections = 8;
    // Callers beyond the eight in service wait here until a slot frees.
    static constexpr int listenBacklog = 8;

    HelperServer(HelperServerSettings settings, XrayService& service, OperationsQueue& queue,
                 HelperCommandHandler& commands, ConsoleUser& consoleUser, CodeIdentity& codeIdentity,
                 ClientProcessCheck& processCheck);
    // Waits for the connections still being served; run() must have returned.
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Removes whatever is at the socket path, then binds a new socket there, listens with a backlog of 8 and opens
    // the path to every local user (admission is decided per connection). Throws HelperSocketError.
    void listen();

    // The accept loop, on the calling thread. When accept fails (other than EINTR) it stops the VPN, closes the
    // listening socket and removes the socket path, then returns.
    void run();

    // Makes a blocked accept fail, so that run() winds up as after any accept failure.
    void shutdown() noexcept;

    // What SIGTERM does before the process exits: raises the cancellation generation (a running start gives up),
    // stops the VPN and removes the socket path. A teardown already under way is waited for (before and after the
    // stop), so the process never ends in the middle of one.
    void handleTerminationSignal() noexcept;

private:
    void serve(int socket, std::uint64_t generation);
    void startConnection(UniqueFd socket, std::uint64_t generation);
    void finishConnection() noexcept;
    void stopVPN() noexcept;
    // Returns once no teardown holds the service's retirement lock.
    void waitForTeardown() noexcept;

    HelperServerSettings settings_;
    XrayService& service_;
    OperationsQueue& queue_;
    HelperCommandHandler& commands_;
    ClientAdmission admission_;

    std::mutex listenerMutex_;
    UniqueFd listener_;

    std::counting_semaphore<maxConnections> slots_{maxConnections};
    // Connection threads are detached (the daemon may _exit while they run); the destructor waits for this count.
    std::mutex connectionsMutex_;
    std::condition_variable connectionsDone_;
    std::size_t liveConnections_ = 0;
};

} // namespace quenvar
