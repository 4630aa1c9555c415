#pragma once

#include <optional>
#include <sys/types.h>

namespace quenvar {

// Who sits at the machine: the helper admits a caller that is not root only when it is this user.
class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;

    // The console user's id; none when nobody is at the console or it cannot be told. Never throws.
    virtual std::optional<uid_t> consoleUserId() noexcept = 0;
};

} // namespace quenvar
