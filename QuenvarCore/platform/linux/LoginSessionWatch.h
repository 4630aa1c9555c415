#pragma once

#include "QuenvarCore/platform/UserSessionWatch.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenvar {

// When logind announces a user (UserNew) or a session (SessionNew) on the system bus, the user's own session bus
// comes up only a moment later: each announcement calls back at once and again after each of these delays.
inline const std::vector<std::chrono::milliseconds> loginSessionFollowUps = {
    std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10), std::chrono::seconds(30)};

// Watches logind's announcements on the system bus at `busAddress` (only those sent by org.freedesktop.login1 itself)
// on a thread of its own. Null when the bus cannot be reached or refuses the match.
std::unique_ptr<UserSessionWatch>
watchLoginSessions(const std::string& busAddress, std::function<void()> appeared,
                   std::vector<std::chrono::milliseconds> followUps = loginSessionFollowUps);

} // namespace quenvar
