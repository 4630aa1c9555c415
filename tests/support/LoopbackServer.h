#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace quenvar::test {

// A TCP listener on 127.0.0.1 at an ephemeral port that runs `handler` for each accepted connection on a thread of
// its own. stop() (also run by the destructor) stops accepting, shuts every open connection down so that blocked reads
// return, requests stop on the handlers' token and joins all threads. The server owns and closes the sockets.
// Every test executable ignores SIGPIPE (tests/support/IgnoreSigpipe.cpp): a test client that goes away must not kill
// the test.
class LoopbackServer {
public:
    using Handler = std::function<void(int socket, std::stop_token stop)>;

    explicit LoopbackServer(Handler handler);
    // Listens at `address` (numeric IPv4 or IPv6) and `port` (0: an ephemeral one) instead, in the network namespace
    // of the calling thread: a server of the namespace world's internet side.
    LoopbackServer(Handler handler, const std::string& address, std::uint16_t port);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    void stop();

private:
    void acceptLoop();
    void serve(int socket);

    Handler handler_;
    int listener_ = -1;
    int wakeUp_ = -1;
    std::uint16_t port_ = 0;
    std::stop_source stopSource_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::set<int> openSockets_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

// Reads exactly `size` bytes; false at end of stream or on an error.
bool readExactly(int socket, void* buffer, std::size_t size);
// Writes all bytes without raising SIGPIPE; false on an error.
bool writeAll(int socket, const void* data, std::size_t size);

} // namespace quenvar::test
