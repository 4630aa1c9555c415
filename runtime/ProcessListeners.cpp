/*
 * Finds the ports a process listens on by joining two views under /proc: the socket inodes behind
 * its descriptors and the kernel's socket tables, which give port, state and inode. The tables
 * cover the process's whole network namespace, so a row counts only when its inode is among the
 * process's own. The inodes are collected first, then the tables are filtered against them. A
 * malformed row is skipped, while an unreadable descriptor directory or IPv4 table voids the whole
 * result.
 */
#include "runtime/ProcessListeners.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include <array>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr unsigned tcpListening = 0x0A;
constexpr unsigned udpUnconnected = 0x07;
constexpr std::size_t maximumDescriptors = 8192;
constexpr std::size_t tableLimit = 4 * 1024 * 1024;

// The white-space separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        // The last field has no white space after it; find_first_of then gives npos, which min
        // turns into the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// At most 16 digits keeps the value within 64 bits: 16 hex digits just fill them. "2A8B" in base
// 16 runs 2, 42, 680, 10891.
std::optional<std::uint64_t> numberOf(std::string_view text, int base) {
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = base == 16 ? asciiHexValue(c) : (isAsciiDigit(c) ? c - '0' : -1);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

} // namespace

std::vector<SocketTableEntry> socketTableEntries(std::string_view table, unsigned state) {
    std::vector<SocketTableEntry> entries;
    while (!table.empty()) {
        const std::size_t end = std::min(table.find('\n'), table.size());
        const std::vector<std::string_view> fields = fieldsOf(table.substr(0, end));
        // The line is dropped before it is checked, so a skipped line still moves the loop on. The
        // min covers a last line without a newline, where end + 1 would pass the end of the text.
        table.remove_prefix(std::min(end + 1, table.size()));
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10 || !fields[0].ends_with(':')) {
            // The heading line goes here too, since its first field is not a row number ending in
            // a colon.
            continue;
        }
        const std::size_t colon = fields[1].rfind(':');
        const auto port = colon == std::string_view::npos ? std::nullopt : numberOf(fields[1].substr(colon + 1), 16);
        const auto socketState = numberOf(fields[3], 16);
        const auto inode = numberOf(fields[9], 10);
        if (!port || *port > 65535 || !socketState || *socketState != state || !inode) {
            continue;
        }
        entries.push_back({static_cast<std::uint16_t>(*port), *inode});
    }
    return entries;
}

std::optional<CoreListeners> processListeners(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::filesystem::path process = procRoot / std::to_string(pid);
    const UniqueFd descriptors(::open((process / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd network(::open((process / "net").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors || !network) {
        return std::nullopt;
    }
    const auto names = procfs::descriptorNames(descriptors.get(), maximumDescriptors);
    if (!names) {
        return std::nullopt;
    }
    std::set<std::uint64_t> inodes;
    // readlinkat neither terminates nor reports a cut-off target, so the view below uses the
    // returned length. A socket link, "socket:[" with at most 20 digits and "]", needs 29
    // characters.
    char target[64];
    for (const std::string& name : *names) {
        const ssize_t length = ::readlinkat(descriptors.get(), name.c_str(), target, sizeof target);
        if (length <= 0) {
            continue; // closed meanwhile
        }
        if (const auto inode =
                ProcClientProcessCheck::socketLinkInode(std::string_view(target, static_cast<std::size_t>(length)))) {
            inodes.insert(*inode);
        }
    }
    CoreListeners listeners;
    // Holding the port set by reference lets the IPv4 and IPv6 tables fill the same one; a port
    // open in both appears once.
    struct Table {
        const char* name;
        unsigned state;
        std::set<std::uint16_t>& ports;
    };
    const std::array<Table, 4> tables = {{{"tcp", tcpListening, listeners.tcp},
                                          {"tcp6", tcpListening, listeners.tcp},
                                          {"udp", udpUnconnected, listeners.udp},
                                          {"udp6", udpUnconnected, listeners.udp}}};
    for (const Table& table : tables) {
        // A kernel without IPv6 has no such tables.
        const std::optional<std::string> text = procfs::readText(network.get(), table.name, tableLimit);
        if (!text) {
            if (std::string_view(table.name).ends_with('6')) {
                continue;
            }
            // A missing IPv4 table makes the answer unknown; a partial set would look like closed
            // ports.
            return std::nullopt;
        }
        for (const SocketTableEntry& entry : socketTableEntries(*text, table.state)) {
            if (inodes.contains(entry.inode)) {
                table.ports.insert(entry.port);
            }
        }
    }
    return listeners;
}

} // namespace quenvar
