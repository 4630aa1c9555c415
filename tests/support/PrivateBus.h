#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// A dbus-daemon of the test's own on a socket path, ended (with what it activated) when the object goes. A session
// bus uses the system's session configuration, so dconf is activated on it with the daemon's environment; an open
// bus lets any connection own any name, as a stand-in of the system bus for services the tests play (logind).
// Started in the calling thread's namespaces, as `uid` and `gid` when given. Throws std::runtime_error when the bus
// does not come up.
class PrivateBus {
public:
    enum class Kind { session, open };

    PrivateBus(Kind kind, std::filesystem::path socket, std::vector<std::string> environment,
               std::optional<uid_t> uid = std::nullopt, gid_t gid = 0);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address() const { return "unix:path=" + socket_.string(); }
    pid_t pid() const noexcept { return pid_; }

private:
    std::filesystem::path socket_;
    std::filesystem::path configuration_; // beside the socket until the bus has read it
    pid_t pid_ = -1;
};

// A connection to the bus at `address` that owns org.freedesktop.login1 and announces users and sessions as logind
// does, or, as an impostor, sends the same signals without the name.
class LogindStandIn {
public:
    LogindStandIn(const std::string& address, bool ownName = true);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    void announceSession(const std::string& id);
    void announceUser(uid_t uid);

private:
    struct Bus;
    Bus* bus_;
};

} // namespace quenvar::test
