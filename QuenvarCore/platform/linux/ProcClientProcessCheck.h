#pragma once

#include "QuenvarCore/platform/ClientProcessCheck.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The client checks on Linux, all read through one /proc/PID directory descriptor, in this order:
// - every executable mapping of a file (resolved through PID/map_files, never by the path text of PID/maps) is a
//   regular file owned by root and not writable by group or others, and one of them is the executable itself;
// - "TracerPid:" and "Seccomp:" of PID/status are 0 (no tracer, no seccomp filter);
// - PID/status is root's while PID itself is the user's: the kernel's sign of a non-dumpable process;
// - the start environment (PID/environ) sets no variable of `codeLoadingVariables` and none beginning "LD_";
// - the other end of the socket (sock_diag) is a "socket:[inode]" link in PID/fd, and every descriptor that holds it
//   is close-on-exec (O_CLOEXEC in the "flags:" of PID/fdinfo/FD).
// The executable's mapping comes before the descriptors on purpose: an exec closes the close-on-exec descriptors
// before it maps the new program, so a process seen with its program mapped no longer holds what it had before.
class ProcClientProcessCheck final : public ClientProcessCheck {
public:
    // Variables by which the loader or the client's libraries (Qt, QML, glibc's iconv, GIO) load code; any name
    // beginning "LD_" counts too, whether or not the loader honours it today.
    static constexpr std::array<std::string_view, 6> codeLoadingVariables = {
        "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH",
        "GCONV_PATH",     "GIO_EXTRA_MODULES",
    };

    std::optional<ClientProcessFault> fault(int socket, pid_t pid, uid_t uid) noexcept override;

    // True when an entry of a start environment ("NAME=value", or a bare name) sets a code-loading variable.
    static bool isCodeLoadingVariable(std::string_view entry) noexcept;

    // One line of PID/maps as far as the check needs it.
    struct Mapping {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool executable = false;
        std::uint64_t inode = 0;
    };
    // The range, permissions and inode of a maps line ("start-end perms offset major:minor inode [path]"); none when
    // the line has another form.
    static std::optional<Mapping> parseMapsLine(std::string_view line) noexcept;
    // The name of the mapping in PID/map_files: the range in lower-case hexadecimal without leading zeros.
    static std::string mapFilesName(const Mapping& mapping);

    // The tracer's process id from a status text; none without a well-formed "TracerPid:" line.
    static std::optional<std::uint64_t> tracerPid(std::string_view status) noexcept;
    // The octal "flags:" of an fdinfo text; none without a well-formed line.
    static std::optional<std::uint64_t> fdinfoFlags(std::string_view fdinfo) noexcept;
    // The inode of a "socket:[inode]" descriptor link; none for any other link.
    static std::optional<std::uint64_t> socketLinkInode(std::string_view link) noexcept;
};

} // namespace quenvar
