/*
 * Answers questions about routes, links and addresses from the kernel and keeps no state between
 * calls; each route or link query through libnl opens its own socket. A numeric destination goes
 * to lookUp(), which sends one request and lets onLookupReply() fill a LookupReply, while
 * "default" walks a dump of the IPv4 routes. Questions about one link's kind or type go through
 * fetchLink(), and LinuxNetworkLinks dumps the whole list. Deleters tie the C objects to smart
 * pointers, so early returns release them. For routes, an error looks the same to the caller as no
 * route.
 */
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"

#include <arpa/inet.h>
#include <exception>
#include <ifaddrs.h>
#include <limits>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace quenvar {
namespace {

// nl_socket_free also closes the descriptor, so a look-up that returns early leaves no socket
// open.
struct SocketFree {
    void operator()(nl_sock* socket) const noexcept { nl_socket_free(socket); }
};
struct MessageFree {
    void operator()(nl_msg* message) const noexcept { nlmsg_free(message); }
};
struct CacheFree {
    void operator()(nl_cache* cache) const noexcept { nl_cache_free(cache); }
};
struct LinkPut {
    void operator()(rtnl_link* link) const noexcept { rtnl_link_put(link); }
};
struct AddressesFree {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

using Socket = std::unique_ptr<nl_sock, SocketFree>;

// The kernel answers at once; the time-out only bounds a look-up if it ever does not.
constexpr timeval replyTimeout{2, 0};

// Null on any failure. The time-out is set before the socket is handed out, because callers then
// block in libnl's receive and would otherwise wait without limit for a silent kernel.
Socket connectRouting() {
    Socket socket(nl_socket_alloc());
    if (!socket || nl_connect(socket.get(), NETLINK_ROUTE) < 0) {
        return nullptr;
    }
    if (::setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &replyTimeout, sizeof replyTimeout) !=
        0) {
        return nullptr;
    }
    return socket;
}

// Interface indexes start at 1. A LookupReply starts at 0, so a reply without an output interface
// ends here as none. The name look-up can also fail when the link vanished after its route was
// read.
std::optional<std::string> nameOfIndex(int index) {
    if (index <= 0) {
        return std::nullopt;
    }
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        return std::nullopt;
    }
    return std::string(name);
}

// Only these deliver through an interface; unreachable, blackhole, prohibit and throw routes do not.
bool delivers(unsigned routeType) {
    return routeType == RTN_UNICAST || routeType == RTN_LOCAL;
}

// The starting values make an unanswered look-up fail: `seen` stays false, and RTN_UNSPEC does not
// pass delivers().
struct LookupReply {
    bool seen = false;
    unsigned type = RTN_UNSPEC;
    int outputIndex = 0;
};

// libnl calls this for each valid message received. `argument` is the LookupReply on lookUp()'s
// stack, which outlives the receive. A message of another type, or one too short for an rtmsg, is
// skipped and leaves the reply as it was.
int onLookupReply(nl_msg* message, void* argument) {
    auto* reply = static_cast<LookupReply*>(argument);
    nlmsghdr* header = nlmsg_hdr(message);
    if (header->nlmsg_type != RTM_NEWROUTE || !nlmsg_valid_hdr(header, sizeof(rtmsg))) {
        return NL_SKIP;
    }
    // The slots are indexed by attribute type from 0 to RTA_MAX, hence the one extra. Attributes
    // that are absent stay null.
    nlattr* attributes[RTA_MAX + 1] = {};
    if (nlmsg_parse(header, sizeof(rtmsg), attributes, RTA_MAX, nullptr) < 0) {
        return NL_SKIP;
    }
    const auto* route = static_cast<const rtmsg*>(nlmsg_data(header));
    reply->seen = true;
    reply->type = route->rtm_type;
    // The length is checked before four bytes are read. An index beyond int, such as 2147483648,
    // becomes 0, which nameOfIndex() turns into none.
    if (attributes[RTA_OIF] != nullptr && nla_len(attributes[RTA_OIF]) >= static_cast<int>(sizeof(std::uint32_t))) {
        const std::uint32_t index = nla_get_u32(attributes[RTA_OIF]);
        reply->outputIndex =
            index > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(index);
    }
    return NL_OK;
}

// The kernel's own look-up of one destination: the route a packet would take, policy rules included.
std::optional<std::string> lookUp(int family, const void* address, int length) {
    Socket socket = connectRouting();
    if (!socket) {
        return std::nullopt;
    }
    // The reply or the kernel's error is the whole answer: no acknowledgement is wanted.
    nl_socket_disable_auto_ack(socket.get());
    std::unique_ptr<nl_msg, MessageFree> message(nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_REQUEST));
    if (!message) {
        return std::nullopt;
    }
    rtmsg request{};
    request.rtm_family = static_cast<unsigned char>(family);
    // The whole address is the prefix: 4 bytes give 32 bits and 16 bytes give 128, so the question
    // is about a single host.
    request.rtm_dst_len = static_cast<unsigned char>(length * 8);
    request.rtm_flags = RTM_F_LOOKUP_TABLE;
    // The rtmsg has to follow the netlink header directly, with the attributes behind it, so these
    // two calls cannot change places.
    if (nlmsg_append(message.get(), &request, sizeof request, NLMSG_ALIGNTO) < 0 ||
        nla_put(message.get(), RTA_DST, length, address) < 0) {
        return std::nullopt;
    }
    // The callback writes here during the receive below, so it is installed before the request
    // goes out.
    LookupReply reply;
    if (nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, onLookupReply, &reply) < 0 ||
        nl_send_auto(socket.get(), message.get()) < 0) {
        return std::nullopt;
    }
    // An unreachable or prohibited destination comes back as the kernel's error.
    if (nl_recvmsgs_default(socket.get()) < 0 || !reply.seen || !delivers(reply.type)) {
        return std::nullopt;
    }
    return nameOfIndex(reply.outputIndex);
}

// The IPv4 default route of the main table with the lowest metric; the first one listed on a tie.
std::optional<std::string> defaultRouteInterface() {
    Socket socket = connectRouting();
    if (!socket) {
        return std::nullopt;
    }
    nl_cache* rawCache = nullptr;
    if (rtnl_route_alloc_cache(socket.get(), AF_INET, 0, &rawCache) < 0) {
        return std::nullopt;
    }
    // The cache owns the route objects and `best` only points into it, so the cache has to live
    // until the interface name is found.
    std::unique_ptr<nl_cache, CacheFree> cache(rawCache);
    rtnl_route* best = nullptr;
    for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr; object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        nl_addr* destination = rtnl_route_get_dst(route);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || destination == nullptr ||
            nl_addr_get_prefixlen(destination) != 0) {
            continue;
        }
        // The strict comparison keeps the earlier route on a tie: metrics 600, 100, 100 select the
        // second entry.
        if (best == nullptr || rtnl_route_get_priority(route) < rtnl_route_get_priority(best)) {
            best = route;
        }
    }
    // A lowest-metric default that does not deliver (unreachable, blackhole) wins the kernel's choice too.
    if (best == nullptr || !delivers(rtnl_route_get_type(best)) || rtnl_route_get_nnexthops(best) < 1) {
        return std::nullopt;
    }
    // For a route with several next hops, the first one alone names the interface.
    rtnl_nexthop* first = rtnl_route_nexthop_n(best, 0);
    return first == nullptr ? std::nullopt : nameOfIndex(rtnl_route_nh_get_ifindex(first));
}

// A kernel interface name: 1 to 15 bytes without a NUL.
bool isPlausibleName(std::string_view name) {
    return !name.empty() && name.size() < IF_NAMESIZE && name.find('\0') == std::string_view::npos;
}

// The kernel's record of one link (RTM_GETLINK); none when there is no such link.
std::unique_ptr<rtnl_link, LinkPut> fetchLink(std::string_view name) {
    if (!isPlausibleName(name)) {
        return nullptr;
    }
    Socket socket = connectRouting();
    if (!socket) {
        return nullptr;
    }
    rtnl_link* rawLink = nullptr;
    // Index 0 makes this a search by name. A string_view need not end in a NUL, so a temporary
    // string supplies one for the length of the call.
    if (rtnl_link_get_kernel(socket.get(), 0, std::string(name).c_str(), &rawLink) < 0 || rawLink == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<rtnl_link, LinkPut>(rawLink);
}

} // namespace

std::optional<std::string> LinuxRouteInspector::routeInterface(std::string_view destination) {
    try {
        if (destination == "default") {
            return defaultRouteInterface();
        }
        // Text longer than the longest IPv6 notation is refused before it is copied. A NUL inside
        // would end the text early for inet_pton, so an address followed by a NUL and more text
        // would pass as the address alone.
        if (destination.size() > INET6_ADDRSTRLEN || destination.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string text(destination);
        // Numeric addresses only: a host name would need the resolver, which no look-up here may use.
        if (text.find(':') != std::string::npos) {
            in6_addr address{};
            // inet_pton takes no scope suffix, so "fe80::1%eth0" gives none.
            if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
                return std::nullopt;
            }
            return lookUp(AF_INET6, &address, sizeof address);
        }
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
            return std::nullopt;
        }
        return lookUp(AF_INET, &address, sizeof address);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns the first interface in getifaddrs order that carries the address; the state of the link
// plays no part.
std::optional<std::string> LinuxRouteInspector::interfaceName(std::string_view ipv4Address) {
    try {
        const std::string text(ipv4Address);
        in_addr wanted{};
        // inet_aton is more lenient than the inet_pton used for routes: "127.1" is read as
        // 127.0.0.1.
        if (text.find('\0') != std::string::npos || inet_aton(text.c_str(), &wanted) == 0) {
            return std::nullopt;
        }
        ifaddrs* rawList = nullptr;
        if (getifaddrs(&rawList) != 0) {
            return std::nullopt;
        }
        std::unique_ptr<ifaddrs, AddressesFree> list(rawList);
        for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
            // An interface without an address is listed with a null ifa_addr, and the cast below
            // is valid only for AF_INET entries.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
                continue;
            }
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // Both values are in network byte order, so they compare without conversion.
            if (address->sin_addr.s_addr == wanted.s_addr) {
                return std::string(entry->ifa_name);
            }
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns 0, which is no valid index, both for an implausible name and for one the kernel does not
// know.
unsigned LinuxRouteInspector::interfaceIndex(std::string_view name) {
    if (!isPlausibleName(name)) {
        return 0;
    }
    char text[IF_NAMESIZE] = {};
    // copy() writes no terminator; the zeroed array supplies it. isPlausibleName() has limited the
    // name to 15 bytes, which leaves room for it.
    name.copy(text, name.size());
    return if_nametoindex(text);
}

// Empty both for a link without a kind and for one that could not be read. linkType() tells these
// apart, as it gives none for the second.
std::string LinuxRouteInspector::linkKind(std::string_view name) {
    try {
        const auto link = fetchLink(name);
        if (!link) {
            return {};
        }
        // The kind string belongs to the link object, so it is copied before `link` is released.
        const char* kind = rtnl_link_get_type(link.get());
        return kind == nullptr ? std::string() : std::string(kind);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<unsigned> LinuxRouteInspector::linkType(std::string_view name) {
    try {
        const auto link = fetchLink(name);
        if (!link) {
            return std::nullopt;
        }
        return rtnl_link_get_arptype(link.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<NetworkLink>> LinuxNetworkLinks::links() {
    try {
        Socket socket = connectRouting(); // the receive time-out bounds the dump at 2 s
        if (!socket) {
            return std::nullopt;
        }
        nl_cache* rawCache = nullptr;
        if (rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &rawCache) < 0 || rawCache == nullptr) {
            return std::nullopt;
        }
        const std::unique_ptr<nl_cache, CacheFree> cache(rawCache);
        // An empty vector means the dump worked but held no usable link; none means there was no
        // dump.
        std::vector<NetworkLink> result;
        for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr;
             object = nl_cache_get_next(object)) {
            auto* link = reinterpret_cast<rtnl_link*>(object);
            const char* name = rtnl_link_get_name(link);
            const int index = rtnl_link_get_ifindex(link);
            if (name == nullptr || index <= 0) {
                continue;
            }
            // Both flags are needed: a port that is switched on but has no cable normally has
            // IFF_UP without IFF_RUNNING, and so yields false.
            const unsigned flags = rtnl_link_get_flags(link);
            result.push_back({name, static_cast<unsigned>(index), (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0});
        }
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quenvar
