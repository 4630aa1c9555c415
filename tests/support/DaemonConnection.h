#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "tests/support/HelperDaemonWorld.h"

#include <chrono>
#include <string>

namespace quenvar::test {

// A connection to the daemon's socket from the calling thread's namespaces; -1 with errno when there is none.
int connectToHelperSocket();

// One caller's connection to the daemon, made from the client namespaces and held for as long as the test wants:
// for callers that send late, send nothing, or wait behind others. Any thread may use it once it is open.
class DaemonConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the daemon's socket; throws std::runtime_error when it cannot.
    explicit DaemonConnection(const HelperDaemonWorld& daemon);

    // All of `bytes`; throws std::runtime_error when the daemon stops taking them.
    void send(const std::string& bytes);
    void shutWrite();
    // A request line as the application writes it.
    void send(const HelperRequest& request) { send(request.encodedLine()); }

    // Whether the daemon sent something or closed within `timeout`.
    bool readable(std::chrono::milliseconds timeout) const;
    // Everything the daemon sent until it closed or `timeout` passed; `finished()` says when the last of it came.
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Clock::time_point opened() const noexcept { return opened_; }
    Clock::time_point finished() const noexcept { return finished_; }

    void close() noexcept { socket_.reset(); }

private:
    UniqueFd socket_;
    Clock::time_point opened_;
    Clock::time_point finished_;
};

// The one reply line of `raw`; every reply of the daemon carries its version and nothing follows the line.
HelperResponse decodeReply(const std::string& raw);

} // namespace quenvar::test
