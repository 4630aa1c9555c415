#pragma once

#include "runtime/CoreDocuments.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// One socket of a kernel socket table (/proc/PID/net/tcp and the like): its local port and inode.
struct SocketTableEntry {
    std::uint16_t port = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const SocketTableEntry&, const SocketTableEntry&) = default;
};

// The entries of a socket table's text in the state given (0x0A: a listening TCP socket, 0x07: an unconnected UDP
// one), in order. Lines of another shape are skipped.
std::vector<SocketTableEntry> socketTableEntries(std::string_view table, unsigned state);

// The ports a process listens on itself: TCP sockets listening and UDP sockets bound, of IPv4 and IPv6, whose inode
// is one of the process's own descriptors. Another program on a port of the document does not count. None when the
// process's descriptors or tables cannot be read.
std::optional<CoreListeners> processListeners(pid_t pid, const std::filesystem::path& procRoot = "/proc");

} // namespace quenvar
