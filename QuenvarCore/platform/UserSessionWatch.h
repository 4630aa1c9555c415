#pragma once

#include <functional>
#include <memory>

namespace quenvar {

// A watch for users' login sessions: it calls back, on a thread of its own, each time a user's session may have
// appeared. Destroying it ends the watch and waits for a callback in progress, so a callback must not destroy it.
class UserSessionWatch {
public:
    virtual ~UserSessionWatch() = default;

    // False once the watch has ended on its own (its connection went away): a new one must be started.
    virtual bool watching() const noexcept = 0;
};

// Starts a watch that calls `appeared`; null when none can be started now.
using WatchUserSessions = std::function<std::unique_ptr<UserSessionWatch>(std::function<void()> appeared)>;

} // namespace quenvar
