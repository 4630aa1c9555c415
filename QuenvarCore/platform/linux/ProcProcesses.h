#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// What procfs shows of the system's processes, for finding processes that are not this program's children.
namespace procProcesses {

// The process ids /proc lists, in ascending order, without the caller's own.
std::vector<pid_t> list();

// The /proc/PID/exe link as the kernel renders it (" (deleted)" appended once the file was removed or replaced);
// none for a kernel thread, a zombie or a process that has gone.
std::optional<std::string> executable(pid_t pid);

// The real and effective user ids (the first two of /proc/PID/status's "Uid:" line); none when unreadable.
struct Account {
    uid_t real = 0;
    uid_t effective = 0;
    bool operator==(const Account&) const = default;
};
std::optional<Account> account(pid_t pid);

enum class Namespace { mount, network };
// Whether the process is in the caller's namespace of that kind; false when either cannot be read.
bool sharesNamespace(pid_t pid, Namespace kind);

// A pidfd of the process, taken before `matches` reads what procfs shows of it and kept only when `matches` holds
// and the process is still alive afterwards: so what `matches` read was this very process's, not that of a process
// that reused its id. Signals sent through the pidfd then reach only it.
std::optional<UniqueFd> pin(pid_t pid, const std::function<bool()>& matches);

// True while the process behind the pidfd has not ended (it need not be a child of the caller).
bool isAlive(int pidfd) noexcept;

} // namespace procProcesses

} // namespace quenvar
