/*
 * Examines a running client process through procfs and returns the first fault it finds, or none
 * when the checks pass. `fault` opens the process directory once and hands that descriptor to four
 * helpers in turn: code mappings, status, start environment and descriptors. They open their files
 * relative to it, read them with the procfs functions and leave the text to the static parsers of
 * the class, which open no files and keep no state. When maps, status or environ cannot be opened
 * or read, the answer is `unreadable`, not a pass.
 */
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"

#include "QuenvarCore/platform/SocketPeer.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include <charconv>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

using Fault = ClientProcessFault;

// Descriptors of a client beyond this and it is not looked at further.
constexpr std::size_t maximumDescriptors = 65536;
// A status or fdinfo text is well under this; its fields of interest come first.
constexpr std::size_t procTextLimit = 65536;
// Enough of a maps line for its range, permissions, device and inode, and of an environment entry for its name.
constexpr std::size_t recordPrefixLimit = 256;
// A mapping that went between reading PID/maps and opening it in PID/map_files: the maps are read again, this many
// times at most.
constexpr int mapsAttempts = 3;

// An unsigned number in `base` filling the whole text.
std::optional<std::uint64_t> number(std::string_view text, int base) noexcept {
    std::uint64_t value = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    // Only a complete match counts: for "12x" `from_chars` stops before the x, so `end` is not the
    // end of the text, and a value beyond 64 bits sets `error`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The next field of a line up to `separator`, removed from the line; none when the separator is missing.
std::optional<std::string_view> take(std::string_view& line, char separator) noexcept {
    const std::size_t end = line.find(separator);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end + 1);
    return field;
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& one, const struct stat& other) noexcept {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Stats the files behind executable ranges through `map_files`. A foreign file ends the walk with
// a fault, while a vanished mapping restarts it with freshly read maps, since the old ranges no
// longer describe the process. If the last attempt still meets a change, the answer is
// `unreadable`.
std::optional<Fault> mappingFault(int process) {
    struct stat executable {};
    {
        const UniqueFd file(::openat(process, "exe", O_PATH | O_CLOEXEC));
        if (!file || ::fstat(file.get(), &executable) != 0) {
            return Fault::unreadable;
        }
    }
    const UniqueFd mapFiles(::openat(process, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mapFiles) {
        return Fault::unreadable;
    }
    for (int attempt = 0; attempt < mapsAttempts; ++attempt) {
        const UniqueFd maps(::openat(process, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!maps) {
            return Fault::unreadable;
        }
        // These start afresh with an attempt: an executable seen in an abandoned pass must not
        // count for the next one.
        std::optional<Fault> found;
        bool changed = false;
        bool executableMapped = false;
        // The callback returns false on a fault and on a change alike, and `forEachRecordPrefix`
        // reports true for both stops. `found` and `changed` tell them apart afterwards.
        const bool read = procfs::forEachRecordPrefix(maps.get(), '\n', recordPrefixLimit, [&](std::string_view line) {
            const std::optional<ProcClientProcessCheck::Mapping> mapping = ProcClientProcessCheck::parseMapsLine(line);
            if (!mapping) {
                found = Fault::unreadable;
                return false;
            }
            if (!mapping->executable) {
                return true;
            }
            const std::string name = ProcClientProcessCheck::mapFilesName(*mapping);
            // O_PATH: the file itself is reached through the mapping and stat'ed, never opened for reading.
            const UniqueFd file(::openat(mapFiles.get(), name.c_str(), O_PATH | O_CLOEXEC));
            if (!file) {
                if (errno != ENOENT) {
                    found = Fault::unreadable;
                    return false;
                }
                // No file behind an anonymous mapping, [vdso] or [vsyscall]; one with an inode went meanwhile.
                changed = changed || mapping->inode != 0;
                return !changed;
            }
            struct stat status {};
            if (::fstat(file.get(), &status) != 0) {
                found = Fault::unreadable;
                return false;
            }
            if (!isRootOwnedUnwritableFile(status)) {
                found = Fault::foreignCode;
                return false;
            }
            executableMapped = executableMapped || sameFile(status, executable);
            return true;
        });
        if (found) {
            return found;
        }
        if (!read) {
            return Fault::unreadable;
        }
        // Without a change the pass reached the end of the maps, so the executable must have
        // turned up by now.
        if (!changed) {
            return executableMapped ? std::nullopt : std::optional<Fault>(Fault::notLoaded);
        }
    }
    return Fault::unreadable;
}

std::optional<Fault> statusFault(int process, uid_t uid) {
    const UniqueFd file(::openat(process, "status", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat statusFile {};
    struct stat directory {};
    if (!file || ::fstat(file.get(), &statusFile) != 0 || ::fstat(process, &directory) != 0) {
        return Fault::unreadable;
    }
    const std::optional<std::string> text = procfs::readText(file.get(), procTextLimit);
    // A text that could not be read and a missing line both leave `tracer` empty, so `*text` below
    // is reached only when there is a text.
    const std::optional<std::uint64_t> tracer = text ? ProcClientProcessCheck::tracerPid(*text) : std::nullopt;
    if (!tracer) {
        return Fault::unreadable;
    }
    // A seccomp filter's installer may answer the client's system calls through a user notification, with
    // descriptors of its own among the results: as much a hold on the client as a tracer's. A kernel without seccomp
    // has no such line.
    const std::optional<std::string_view> seccomp = procfs::field(*text, "Seccomp");
    // The seccomp value is compared as text: anything but "0", such as "2" for filter mode, counts
    // as traced.
    if (*tracer != 0 || (seccomp && *seccomp != "0")) {
        return Fault::traced;
    }
    // The kernel gives a non-dumpable process's files to root, not its directory.
    if (directory.st_uid != uid || statusFile.st_uid != 0) {
        return Fault::dumpable;
    }
    return std::nullopt;
}

std::optional<Fault> environmentFault(int process) {
    const UniqueFd file(::openat(process, "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return Fault::unreadable;
    }
    bool loading = false;
    const bool read = procfs::forEachRecordPrefix(file.get(), '\0', recordPrefixLimit, [&](std::string_view entry) {
        // `loading` is overwritten by the next entry, which works only because a hit ends the
        // walk. With an empty environment it stays false.
        loading = ProcClientProcessCheck::isCodeLoadingVariable(entry);
        return !loading;
    });
    if (!read) {
        return Fault::unreadable;
    }
    return loading ? std::optional<Fault>(Fault::loaderVariable) : std::nullopt;
}

// Asks this side of the socket for the peer's inode, then searches the client's descriptors for
// it. One match without close-on-exec is a fault even when another match has the flag, so the loop
// goes on after a hit.
std::optional<Fault> endFault(int process, int socket) {
    const std::optional<ino_t> peer = unixPeerInode(socket);
    if (!peer) {
        return Fault::unreadable;
    }
    if (*peer == 0) {
        return Fault::endNotHeld;
    }
    const UniqueFd descriptors(::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd details(::openat(process, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors || !details) {
        return Fault::unreadable;
    }
    const std::optional<std::vector<std::string>> names =
        procfs::descriptorNames(descriptors.get(), maximumDescriptors);
    if (!names) {
        return Fault::unreadable;
    }
    bool held = false;
    // `readlinkat` adds no terminator and cuts longer targets. A socket link takes at most 8 + 20
    // + 1 = 29 characters, so it fits whole.
    char target[64];
    for (const std::string& name : *names) {
        const ssize_t length = ::readlinkat(descriptors.get(), name.c_str(), target, sizeof target);
        if (length < 0 || ProcClientProcessCheck::socketLinkInode(std::string_view(
                              target, static_cast<std::size_t>(length))) != static_cast<std::uint64_t>(*peer)) {
            continue; // closed meanwhile, or another file
        }
        const std::optional<std::string> fdinfo = procfs::readText(details.get(), name.c_str(), procTextLimit);
        const std::optional<std::uint64_t> flags = fdinfo ? ProcClientProcessCheck::fdinfoFlags(*fdinfo) : std::nullopt;
        // The link has already matched, so without its flags close-on-exec cannot be shown; this
        // is a fault, not a skip.
        if (!flags) {
            return Fault::unreadable;
        }
        // On x86 "02000002" contains the octal bit 02000000, `O_CLOEXEC`, and goes on; "02" gives
        // `endInherited`.
        if ((*flags & O_CLOEXEC) == 0) {
            return Fault::endInherited;
        }
        held = true;
    }
    return held ? std::nullopt : std::optional<Fault>(Fault::endNotHeld);
}

} // namespace

// The first fault ends the sequence, so later helpers are not asked. Building strings and vectors
// may throw when memory runs out; the catch turns that into `unreadable`, as an exception leaving
// a `noexcept` function would end the program.
std::optional<ClientProcessFault> ProcClientProcessCheck::fault(int socket, pid_t pid, uid_t uid) noexcept {
    try {
        if (pid <= 0) {
            return Fault::unreadable;
        }
        const std::string path = "/proc/" + std::to_string(pid);
        // The descriptor stays bound to this process: once it has ended and been reaped, lookups
        // through it fail even if its id is given to a new process.
        const UniqueFd process(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!process) {
            return Fault::unreadable;
        }
        if (std::optional<Fault> found = mappingFault(process.get())) {
            return found;
        }
        if (std::optional<Fault> found = statusFault(process.get(), uid)) {
            return found;
        }
        if (std::optional<Fault> found = environmentFault(process.get())) {
            return found;
        }
        if (std::optional<Fault> found = endFault(process.get(), socket)) {
            return found;
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return Fault::unreadable;
    }
}

bool ProcClientProcessCheck::isCodeLoadingVariable(std::string_view entry) noexcept {
    // The loader reads every entry beginning "LD_"; a bare name is refused like a variable.
    if (entry.starts_with("LD_")) {
        return true;
    }
    // Without an '=' `find` gives npos and the whole entry is the name. The match is exact:
    // "QT_PLUGIN_PATH=/x" is caught, "QT_PLUGIN_PATHS=/x" is not.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string_view variable : codeLoadingVariables) {
        if (name == variable) {
            return true;
        }
    }
    return false;
}

// For "00400000-00452000 r-xp 00002000 08:01 1234 /usr/bin/a" the result is start 0x400000, end
// 0x452000, executable, inode 1234. The calls to `take` must follow the order of the fields, as
// they consume the line. The path is not looked at, so a prefix cut inside it does no harm.
std::optional<ProcClientProcessCheck::Mapping> ProcClientProcessCheck::parseMapsLine(std::string_view line) noexcept {
    const std::optional<std::string_view> start = take(line, '-');
    const std::optional<std::string_view> end = take(line, ' ');
    const std::optional<std::string_view> permissions = take(line, ' ');
    const std::optional<std::string_view> offset = take(line, ' ');
    const std::optional<std::string_view> device = take(line, ' ');
    if (!start || !end || !permissions || !offset || !device) {
        return std::nullopt;
    }
    // The inode ends the line or is followed by the padding before a path.
    const std::string_view inode = line.substr(0, line.find(' '));
    std::string_view major = *device;
    // `take` removes the major number, so from here `major` holds the minor one: "08:01" leaves
    // "08" in `majorPart` and "01" in `major`.
    const std::optional<std::string_view> majorPart = take(major, ':');
    Mapping mapping;
    const std::optional<std::uint64_t> startValue = number(*start, 16);
    const std::optional<std::uint64_t> endValue = number(*end, 16);
    const std::optional<std::uint64_t> inodeValue = number(inode, 10);
    // Offset and device are parsed only to confirm the line's form; their values are dropped.
    if (!startValue || !endValue || *startValue >= *endValue || permissions->size() != 4 || !number(*offset, 16) ||
        !majorPart || !number(*majorPart, 16) || !number(major, 16) || !inodeValue) {
        return std::nullopt;
    }
    const std::string_view flags = *permissions;
    if ((flags[0] != 'r' && flags[0] != '-') || (flags[1] != 'w' && flags[1] != '-') ||
        (flags[2] != 'x' && flags[2] != '-') || (flags[3] != 'p' && flags[3] != 's')) {
        return std::nullopt;
    }
    mapping.start = *startValue;
    mapping.end = *endValue;
    mapping.executable = flags[2] == 'x';
    mapping.inode = *inodeValue;
    return mapping;
}

// PID/maps pads short addresses with zeros and PID/map_files does not, so the name is rebuilt from
// the numbers: 0x400000 and 0x452000 give "400000-452000".
std::string ProcClientProcessCheck::mapFilesName(const Mapping& mapping) {
    // Two 64-bit numbers take at most 16 digits each and the dash makes 33, so `to_chars` cannot
    // run out of room.
    char text[2 * 16 + 2];
    char* position = std::to_chars(text, text + 16, mapping.start, 16).ptr;
    *position++ = '-';
    position = std::to_chars(position, position + 16, mapping.end, 16).ptr;
    return std::string(text, position);
}

// Zero and none differ: zero means no tracer, none means that the text does not tell.
std::optional<std::uint64_t> ProcClientProcessCheck::tracerPid(std::string_view status) noexcept {
    const std::optional<std::string_view> value = procfs::field(status, "TracerPid");
    return value ? number(*value, 10) : std::nullopt;
}

std::optional<std::uint64_t> ProcClientProcessCheck::fdinfoFlags(std::string_view fdinfo) noexcept {
    const std::optional<std::string_view> value = procfs::field(fdinfo, "flags");
    return value ? number(*value, 8) : std::nullopt;
}

std::optional<std::uint64_t> ProcClientProcessCheck::socketLinkInode(std::string_view link) noexcept {
    constexpr std::string_view head = "socket:[";
    if (!link.starts_with(head) || !link.ends_with(']')) {
        return std::nullopt;
    }
    // For "socket:[4711]", 13 characters long, this takes 13 - 8 - 1 = 4 characters from position
    // 8. "socket:[]" leaves an empty text, which `number` refuses.
    return number(link.substr(head.size(), link.size() - head.size() - 1), 10);
}

} // namespace quenvar
