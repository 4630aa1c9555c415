#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenvar::test {

// A reply with the helper's version and no control payload.
inline HelperResponse helperAnswer(bool ok, std::string message = {}, bool running = false) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    return response;
}

// A latch a script waits on until the test opens it (or the fake helper stops).
class FakeHelperGate {
public:
    void open();
    bool isOpen() const;

private:
    mutable std::mutex mutex_;
    bool open_ = false;
};

// One connection as the fake helper received it.
struct FakeHelperRequest {
    std::size_t connection = 0; // 0-based, in the order of acceptance
    std::string line;           // the bytes before the newline, or all that came before the client closed
    bool complete = false;      // a newline ended the request
    std::chrono::steady_clock::time_point acceptedAt;
    std::chrono::steady_clock::time_point receivedAt;

    // The decoded command; empty when the line is no request.
    std::string command() const;
    std::optional<std::string> configBase64() const;
};

class FakeHelper;

// What a script does with one request, on the connection's own thread. Every wait ends early when the fake helper
// stops.
class FakeHelperConnection {
public:
    const FakeHelperRequest& request() const noexcept { return request_; }

    // Sends bytes as they are (a reply may come in pieces, without a newline, or be no JSON at all).
    void send(std::string_view bytes);
    // Notes "replied <command>" and sends the record's line.
    void reply(const HelperResponse& response);
    void pause(std::chrono::milliseconds duration);
    void wait(FakeHelperGate& gate);
    // Answers nothing until the client gives up and closes its end; notes "closed <command>" then.
    void stallUntilClosed();

private:
    friend class FakeHelper;
    FakeHelperConnection(FakeHelper& helper, int socket, FakeHelperRequest request);

    FakeHelper& helper_;
    int socket_;
    FakeHelperRequest request_;
};

// A scripted helper daemon for the application's tests: a Unix stream socket at `socketPath` that serves each
// connection on a thread of its own, reads one request line, records it and hands it to the script. It keeps an
// ordered journal of what happened ("received start", "replied start", "closed health") with the time of each
// request. The default script answers every command ok, not running, with the helper's version.
class FakeHelper {
public:
    using Script = std::function<void(FakeHelperConnection& connection)>;

    explicit FakeHelper(std::filesystem::path socketPath, Script script = answering(helperAnswer(true)));
    ~FakeHelper();
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    static Script answering(HelperResponse response);

    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }
    std::vector<FakeHelperRequest> requests() const;
    std::vector<std::string> journal() const;
    std::size_t connectionCount() const;

    // Stops accepting, wakes every script, shuts the open connections down, joins every thread and removes the
    // socket file. Also run by the destructor.
    void stop();

private:
    friend class FakeHelperConnection;

    void acceptLoop();
    void serve(int socket, std::size_t index, std::chrono::steady_clock::time_point acceptedAt);
    void note(std::string entry);
    bool stopping() const;

    std::filesystem::path socketPath_;
    Script script_;
    int listener_ = -1;
    int wakeUp_ = -1;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::size_t accepted_ = 0;
    std::set<int> openSockets_;
    std::vector<FakeHelperRequest> requests_;
    std::vector<std::string> journal_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace quenvar::test
