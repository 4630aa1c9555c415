/*
 * Starts a dbus-daemon of the test's own and provides a client that sends logind's signals over a
 * bus. The bus constructor forks the daemon and returns once its socket exists, so a client can be
 * made right afterwards; the destructor ends and reaps it. The logind client connects by address,
 * may claim logind's name, and follows each signal with a blocking call, so an announcement has
 * passed through the bus when the method returns.
 */
#include "tests/support/PrivateBus.h"

#include "tests/support/Eventually.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <stdexcept>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

// Lets every user connect, own any name and send to any destination, so a test process can claim a
// name such as org.freedesktop.login1 without an installed policy.
std::string openConfiguration(const std::filesystem::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

PrivateBus::PrivateBus(Kind kind, std::filesystem::path socket, std::vector<std::string> environment,
                       std::optional<uid_t> uid, gid_t gid)
    : socket_(std::move(socket)) {
    // --nofork keeps the daemon the direct child, so pid_ is the process to signal and wait for.
    std::vector<std::string> arguments = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile"};
    if (kind == Kind::session) {
        arguments.push_back("--session");
        arguments.push_back("--address=" + address());
    } else {
        configuration_ = socket_.string() + ".conf";
        std::ofstream(configuration_) << openConfiguration(socket_);
        arguments.push_back("--config-file=" + configuration_.string());
    }
    // Everything the child uses is made before the fork: after it only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    // argv and envp point into these strings, so neither vector of strings may change before the
    // exec.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("private bus: fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // Everything from descriptor 3 up is closed after the redirection, so the daemon holds
        // none of the test's sockets or pipes open.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        // The signal mask survives fork and exec; with SIGTERM still blocked from the calling
        // thread, the daemon would not end and the destructor would wait forever.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups. setgroups also drops the supplementary groups inherited from the test.
        if (uid && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    bool exited = false;
    eventually(
        [&] {
            // A successful waitpid reaps the child, so `exited` also records that pid_ must not be
            // signalled any more. It ends the wait early when the daemon fails at start-up.
            exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            return exited || std::filesystem::exists(socket_);
        },
        std::chrono::seconds(10));
    std::error_code ignored;
    if (!configuration_.empty()) {
        std::filesystem::remove(configuration_, ignored); // read at start-up, never again
    }
    // The destructor does not run when a constructor throws, so a daemon that is still running is
    // killed and reaped here.
    if (exited || !std::filesystem::exists(socket_)) {
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        throw std::runtime_error("private bus: dbus-daemon did not listen on " + socket_.string());
    }
}

// Touches no path: the object may go on a thread outside the namespaces it was made in. dbus-daemon removes its
// socket itself when it ends on SIGTERM.
PrivateBus::~PrivateBus() {
    // The wait makes sure the daemon is gone on return. The check matters because kill with -1
    // would signal every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace {

// A call to the bus itself after a signal: once it is answered, the bus has routed the signal, so whatever is sent
// afterwards reaches a receiver after it.
void roundTrip(sd_bus* bus) {
    sd_bus_message* reply = nullptr;
    // Emitting a signal may only queue it; this call waits for its reply and messages leave in
    // order, so the signal goes out first. A failed call is ignored.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, &reply, "") >= 0) {
        sd_bus_message_unref(reply);
    }
}

} // namespace

struct LogindStandIn::Bus {
    sd_bus* bus = nullptr;
};

// Each step runs only if the ones before succeeded, so `result` ends up holding the first negative
// errno. Without `ownName` the object is an ordinary client that emits the same signals but does
// not hold logind's name.
LogindStandIn::LogindStandIn(const std::string& address, bool ownName)
    : bus_(new Bus) {
    int result = sd_bus_new(&bus_->bus);
    if (result >= 0) {
        result = sd_bus_set_address(bus_->bus, address.c_str());
    }
    if (result >= 0) {
        // Makes sd_bus_start introduce the connection to the bus with Hello, which has to happen
        // before a name can be requested.
        result = sd_bus_set_bus_client(bus_->bus, 1);
    }
    if (result >= 0) {
        result = sd_bus_start(bus_->bus);
    }
    if (result >= 0 && ownName) {
        result = sd_bus_request_name(bus_->bus, "org.freedesktop.login1", 0);
    }
    // The destructor will not run after this throw, so the connection and its holder are released
    // here.
    if (result < 0) {
        sd_bus_flush_close_unref(bus_->bus);
        delete bus_;
        throw std::runtime_error(std::string("logind stand-in: ") + std::strerror(-result));
    }
}

LogindStandIn::~LogindStandIn() {
    sd_bus_flush_close_unref(bus_->bus);
    delete bus_;
}

void LogindStandIn::announceSession(const std::string& id) {
    // The id becomes the last part of an object path, so it may hold only letters, digits and
    // underscores: "3" gives /org/freedesktop/login1/session/3.
    const std::string path = "/org/freedesktop/login1/session/" + id;
    sd_bus_emit_signal(bus_->bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionNew", "so",
                       id.c_str(), path.c_str());
    roundTrip(bus_->bus);
}

void LogindStandIn::announceUser(uid_t uid) {
    // User 1000 becomes /org/freedesktop/login1/user/_1000.
    const std::string path = "/org/freedesktop/login1/user/_" + std::to_string(uid);
    // "uo" makes the variadic call read a 32-bit unsigned integer and then an object path, hence
    // the explicit cast.
    sd_bus_emit_signal(bus_->bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "UserNew", "uo",
                       static_cast<std::uint32_t>(uid), path.c_str());
    roundTrip(bus_->bus);
}

} // namespace quenvar::test
