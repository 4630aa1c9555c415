#pragma once

// Callers of the helper's socket made of the stand-in client (tests/support/standins/StandInClient.cpp): the
// trusted client itself, and the ways around admission that a program of the same user could try.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// The stand-in client and its LD_PRELOAD library as built; tests install copies where their checks want them.
std::filesystem::path standInClientProgram();
std::filesystem::path standInClientPreloadLibrary();

// The CDHash of a file as the helper computes it for a process running it (the first 20 bytes of SHA-256 in
// lower-case hexadecimal), computed here independently of the code under test.
std::string fileCDHash(const std::filesystem::path& file);

// How the caller reaches the socket.
enum class CallerForm {
    // The client connects, writes the request and reads the reply.
    client,
    // A process connects, writes the request, then execs the client with the connection still open (the client
    // reads the reply on it).
    execAfterConnect,
    // The client runs with `preload` in LD_PRELOAD, whose constructor connects, writes and reads the reply.
    preload,
    // A process connects on a close-on-exec descriptor and forks a writer that keeps the end, writes the request and
    // reads the reply; the process then execs the client, which holds no connection.
    forkedWriter,
};

struct CallerSetup {
    CallerForm form = CallerForm::client;
    std::filesystem::path client{}; // the installed stand-in client
    std::filesystem::path socket{};
    std::string request{}; // written as it is
    // Every process of the caller drops to this user first.
    std::optional<uid_t> uid{};
    // CallerForm::client: connect on a descriptor that an exec keeps.
    bool inheritable = false;
    // The client leaves itself dumpable (no prctl in main).
    bool dumpable = false;
    // CallerForm::client only: the client's parent, of the same user, holds it under PTRACE_SEIZE from before its
    // exec.
    bool traced = false;
    // The client runs under a seccomp filter (one that allows every call) that its parent installed before the exec.
    bool seccompFilter = false;
    std::filesystem::path preload{};
    // The library overwrites its LD_PRELOAD entry in the start environment before it connects.
    bool scrubPreload = false;
    // The client's whole environment besides what the form adds; empty by default.
    std::vector<std::string> environment{};
};

// One caller: its processes are forked in the calling thread's namespaces, in a process group of their own.
class ClientCaller {
public:
    // Returns once the caller is ready: connected, and the client running (past its prctl) with its request written
    // where the form has the client write it. Throws std::runtime_error when the caller does not get there within
    // `timeout`.
    explicit ClientCaller(const CallerSetup& setup, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Kills every process of the caller and reaps the first.
    ~ClientCaller();
    ClientCaller(const ClientCaller&) = delete;
    ClientCaller& operator=(const ClientCaller&) = delete;

    // The reply the caller read: up to its line feed, or what came until the other end closed or `timeout` passed.
    std::string reply(std::chrono::milliseconds timeout);

private:
    void endProcesses() noexcept;

    pid_t leader_ = -1;
    int output_ = -1;
};

} // namespace quenvar::test
