/*
 * Identifies the process behind a connected Unix socket and lets a caller check later that it is
 * still the same one. readPeerCredentials gives its ids, openPeerPidfd a descriptor that pins the
 * process, and isPidfdAliveAs ties such a descriptor to a pid. unixPeerInode separately asks the
 * kernel's socket diagnostics for the inode of the socket at the other end. Failures come back as
 * an empty result or false, as the functions are noexcept.
 */
#include "QuenvarCore/platform/SocketPeer.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

// Linux 6.5 has it; Debian 12's glibc 2.36 headers do not.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quenvar {

// The kernel recorded these ids when the connection was set up, so they do not follow later
// changes in the peer.
std::optional<PeerCredentials> readPeerCredentials(int socket) noexcept {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
}

UniqueFd openPeerPidfd(int socket) noexcept {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
        return UniqueFd(pidfd);
    }
    // Only ENOPROTOOPT says that the kernel lacks the option. Other errors end here instead of
    // falling back to the weaker lookup by pid.
    if (errno != ENOPROTOOPT) {
        return {};
    }
    // A kernel older than 6.5: the pid is pinned only from now on, so a peer that exited after connecting and whose
    // id was reused in between is not told apart. The process checks that follow still see one process throughout.
    const std::optional<PeerCredentials> credentials = readPeerCredentials(socket);
    // The kernel reports pid 0 for a peer that is not visible in this pid namespace.
    if (!credentials || credentials->pid <= 0) {
        return {};
    }
    return UniqueFd(openPidfd(credentials->pid));
}

bool isPidfdAlive(int pidfd) noexcept {
    // The zero timeout makes this a snapshot that does not wait. A poll error or an event such as
    // POLLNVAL counts as not alive.
    pollfd watched{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A pidfd becomes readable when its process exits.
    return ready == 0;
}

bool isPidfdAliveAs(int pidfd, pid_t pid) noexcept {
    if (pid <= 0 || !isPidfdAlive(pidfd)) {
        return false;
    }
    try {
        const std::string fdinfo = "/proc/self/fdinfo/" + std::to_string(pidfd);
        const std::optional<std::string> text = procfs::readText(AT_FDCWD, fdinfo.c_str(), 4096);
        const std::optional<std::string_view> value = text ? procfs::field(*text, "Pid") : std::nullopt;
        // The whole value must be a number: "42x" stops at the x and is refused. An empty value
        // leaves 0, which cannot match because pid is positive here.
        pid_t seen = 0;
        return value &&
               std::from_chars(value->data(), value->data() + value->size(), seen).ptr ==
                   value->data() + value->size() &&
               seen == pid;
    } catch (...) {
        // Building the strings can throw, and an exception leaving a noexcept function would end
        // the program.
        return false;
    }
}

std::optional<ino_t> unixPeerInode(int socket) noexcept {
    struct stat status {};
    // The request carries a 32-bit inode; a larger number would be cut and could name another
    // socket.
    if (::fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_ino > std::numeric_limits<__u32>::max()) {
        return std::nullopt;
    }
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = AF_UNIX;
    // All state bits are set, so the socket's state does not filter the lookup. The NOCOOKIE
    // values below make the inode alone decide.
    query.request.udiag_states = ~0U;
    query.request.udiag_ino = static_cast<__u32>(status.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    // The kernel answers within the send: the reply is already queued, so nothing here waits.
    alignas(nlmsghdr) std::array<char, 8192> reply{};
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t length = 0;
    do {
        length = ::recvfrom(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                            &senderLength);
    } while (length < 0 && errno == EINTR);
    // Port id 0 is the kernel's own; a message from another netlink socket is refused.
    if (length < 0 || senderLength != sizeof sender || sender.nl_pid != 0) {
        return std::nullopt;
    }
    auto remaining = static_cast<unsigned int>(length);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    // A kernel error reply has another message type and so ends here too.
    if (!NLMSG_OK(header, remaining) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_seq != 1 ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
    }
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (message->udiag_family != AF_UNIX || message->udiag_ino != status.st_ino) {
        return std::nullopt;
    }
    // The attributes follow the message; without UNIX_DIAG_PEER the socket has no other end.
    std::size_t offset = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)));
    // With a 16-byte header and a 16-byte message, the attributes start at offset 32. A peer
    // attribute takes 8 bytes, 4 of header and 4 of inode, so the next would start at 40.
    while (offset + sizeof(nlattr) <= header->nlmsg_len) {
        nlattr attribute{};
        std::memcpy(&attribute, reply.data() + offset, sizeof attribute);
        // A length below the attribute header is refused, since a length of 0 would keep the loop
        // at the same offset forever.
        if (attribute.nla_len < sizeof(nlattr) || offset + attribute.nla_len > header->nlmsg_len) {
            return std::nullopt;
        }
        if ((attribute.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_PEER) {
            if (attribute.nla_len != NLA_HDRLEN + sizeof(__u32)) {
                return std::nullopt;
            }
            __u32 peer = 0;
            std::memcpy(&peer, reply.data() + offset + NLA_HDRLEN, sizeof peer);
            return static_cast<ino_t>(peer);
        }
        offset += NLA_ALIGN(attribute.nla_len);
    }
    // Zero means the query worked and found no peer, unlike an empty result, which means it
    // failed.
    return ino_t{0};
}

} // namespace quenvar
