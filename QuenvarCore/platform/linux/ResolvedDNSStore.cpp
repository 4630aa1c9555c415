/*
 * Writes, checks and reverts one link's DNS settings in systemd-resolved over D-Bus. The store's
 * calls first turn the interface name into an index with linkIndex, then open a Bus of their own.
 * Reads ask the Manager for the link's object path and fetch properties from that object; changes
 * go to the Manager with the index. A step that fails leaves its error in the Bus status, which
 * the store copies to lastStatus_; success leaves lastStatus_ as it was. sessionServer and
 * sessionDomain supply both the values written and the values compared later, so the two cannot
 * drift apart.
 */
#include "QuenvarCore/platform/linux/ResolvedDNSStore.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <net/if.h>
#include <optional>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <vector>

namespace quenvar {
namespace {

constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* managerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* linkInterface = "org.freedesktop.resolve1.Link";

// One entry of resolved's "(iayqs)" server list: family, raw address bytes, port and server name.
// Equality covers all four fields, so an entry with the same address and port but another name
// counts as a different server.
struct DNSServer {
    int family = 0;
    std::vector<std::uint8_t> address;
    std::uint16_t port = 0;
    std::string name;
    bool operator==(const DNSServer&) const = default;
};

struct Domain {
    std::string name;
    bool routingOnly = false;
    bool operator==(const Domain&) const = default;
};

DNSServer sessionServer() {
    std::array<std::uint8_t, 4> bytes{};
    inet_pton(AF_INET, std::string(SessionDNSConfiguration::serverAddress).c_str(), bytes.data());
    return {AF_INET, {bytes.begin(), bytes.end()}, SessionDNSConfiguration::serverPort, ""};
}

// resolved spells the routing-only domain "~." as the domain "." with the routing-only flag.
Domain sessionDomain() {
    return {std::string(SessionDNSConfiguration::routingDomain.substr(1)), true};
}

} // namespace

// One connection for one call of the store; the error status of the last failed step is kept by the store.
struct ResolvedDNSStore::Bus {
    // Null once connecting has failed; linkPath and callManager test for that before using it.
    sd_bus* bus = nullptr;
    // Zero until a step fails, then a negative errno value. A later failure replaces an earlier
    // one.
    int status = 0;

    // Client mode has to be chosen before the start, because it makes sd-bus send the Hello
    // message a bus daemon expects first. On failure the unref returns null, which marks the
    // connection as unusable and is harmless to release again in the destructor.
    explicit Bus(const std::string& address) {
        int result = sd_bus_new(&bus);
        if (result >= 0) {
            result = sd_bus_set_address(bus, address.c_str());
        }
        if (result >= 0) {
            result = sd_bus_set_bus_client(bus, 1);
        }
        if (result >= 0) {
            result = sd_bus_start(bus);
        }
        if (result < 0) {
            status = result;
            bus = sd_bus_flush_close_unref(bus);
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Returns false so that a caller can record the error and return in one expression. A
    // non-negative result becomes -EIO, which keeps a failure from looking like status 0.
    bool fail(int result) {
        status = result < 0 ? result : -EIO;
        return false;
    }

    // Asks the Manager for the object path of a link index. With no connection it returns nothing
    // and leaves the connect error in status.
    std::optional<std::string> linkPath(int index) {
        if (bus == nullptr) {
            return std::nullopt;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result =
            sd_bus_call_method(bus, service, managerPath, managerInterface, "GetLink", &error, &reply, "i", index);
        std::optional<std::string> path;
        const char* text = nullptr;
        if (result >= 0 && (result = sd_bus_message_read(reply, "o", &text)) >= 0) {
            // The text points into the reply, so it is copied before the reply is released.
            path = text;
        } else {
            fail(result);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return path;
    }

    // Needs a path from linkPath, which also proves that the connection exists, as bus is not
    // tested here. The result is the whole list or nothing: an empty list is a valid answer, but
    // an error in any entry discards the entries read before it.
    std::optional<std::vector<DNSServer>> servers(const std::string& path) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::optional<std::vector<DNSServer>> found;
        int result =
            sd_bus_get_property(bus, service, path.c_str(), linkInterface, "DNSEx", &error, &reply, "a(iayqs)");
        std::vector<DNSServer> list;
        if (result >= 0) {
            result = sd_bus_message_enter_container(reply, 'a', "(iayqs)");
        }
        // Entering a struct gives a positive value for an entry, 0 at the end of the array and a
        // negative value on error. A normal end therefore leaves result at 0, and a break below
        // leaves it negative.
        while (result >= 0 && (result = sd_bus_message_enter_container(reply, 'r', "iayqs")) > 0) {
            DNSServer server;
            const void* bytes = nullptr;
            std::size_t size = 0;
            const char* name = nullptr;
            std::int32_t family = 0;
            if ((result = sd_bus_message_read(reply, "i", &family)) < 0 ||
                (result = sd_bus_message_read_array(reply, 'y', &bytes, &size)) < 0 ||
                (result = sd_bus_message_read(reply, "qs", &server.port, &name)) < 0 ||
                (result = sd_bus_message_exit_container(reply)) < 0) {
                break;
            }
            server.family = family;
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            // The address bytes also belong to the reply and are copied while it is still held.
            server.address.assign(first, first + size);
            server.name = name != nullptr ? name : "";
            list.push_back(std::move(server));
        }
        if (result >= 0) {
            found = std::move(list);
        } else {
            fail(result);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return found;
    }

    // Same contract as servers: a path from linkPath is required, and a read error yields nothing
    // instead of a partial list.
    std::optional<std::vector<Domain>> domains(const std::string& path) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::optional<std::vector<Domain>> found;
        int result = sd_bus_get_property(bus, service, path.c_str(), linkInterface, "Domains", &error, &reply, "a(sb)");
        std::vector<Domain> list;
        if (result >= 0) {
            result = sd_bus_message_enter_container(reply, 'a', "(sb)");
        }
        const char* name = nullptr;
        // sd-bus stores a D-Bus boolean through an int pointer; a C++ bool here would be too small
        // for the write.
        int routingOnly = 0;
        while (result >= 0 && (result = sd_bus_message_read(reply, "(sb)", &name, &routingOnly)) > 0) {
            list.push_back({name, routingOnly != 0});
        }
        if (result >= 0) {
            found = std::move(list);
        } else {
            fail(result);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return found;
    }

    // Sends one Manager call built by `append` after the link index; true when resolved accepted it.
    template <typename Append>
    bool callManager(const char* method, int index, Append&& append) {
        if (bus == nullptr) {
            return false;
        }
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int result = sd_bus_message_new_method_call(bus, &call, service, managerPath, managerInterface, method);
        if (result >= 0) {
            result = sd_bus_message_append(call, "i", index);
        }
        if (result >= 0) {
            // `append` returns a negative errno value to stop the call before it is sent. A method
            // with no further arguments can simply return 0.
            result = append(call);
        }
        if (result >= 0) {
            // A timeout of 0 selects sd-bus's default, so the call blocks until a reply, an error
            // or that limit.
            result = sd_bus_call(bus, call, 0, &error, &reply);
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
        return result >= 0 || fail(result);
    }
};

ResolvedDNSStore::ResolvedDNSStore(std::string busAddress, InterfaceIndex interfaceIndex)
    : busAddress_(std::move(busAddress))
    , interfaceIndex_(std::move(interfaceIndex)) {
    // An empty function means the caller gave no lookup of its own. if_nametoindex gives 0 for an
    // unknown name, which linkIndex treats as no device.
    if (!interfaceIndex_) {
        interfaceIndex_ = [](const std::string& name) {
            return static_cast<int>(if_nametoindex(name.c_str()));
        };
    }
}

// Callers must stop on a result of 0 or less; lastStatus_ is already set to ENODEV by then.
int ResolvedDNSStore::linkIndex(const SessionDNSKey& key) {
    int index = interfaceIndex_(key.interfaceName);
    if (index <= 0) {
        lastStatus_ = ENODEV;
    }
    return index;
}

bool ResolvedDNSStore::hasValue(const SessionDNSKey& key) {
    int index = linkIndex(key);
    if (index <= 0) {
        return false;
    }
    Bus bus(busAddress_);
    std::optional<std::string> path = bus.linkPath(index);
    std::optional<std::vector<DNSServer>> servers = path ? bus.servers(*path) : std::nullopt;
    if (bus.status != 0) {
        lastStatus_ = bus.status;
    }
    // A failed query also gives false, with its error in lastStatus_.
    return servers && !servers->empty();
}

bool ResolvedDNSStore::addTemporaryValue(const SessionDNSKey& key) {
    int index = linkIndex(key);
    if (index <= 0) {
        return false;
    }
    Bus bus(busAddress_);
    const DNSServer server = sessionServer();
    const Domain domain = sessionDomain();
    // The three calls run in order and the first refusal skips the rest: server, then routing
    // domain, then default route.
    bool accepted = bus.callManager("SetLinkDNSEx", index, [&](sd_bus_message* call) {
        int result = sd_bus_message_open_container(call, 'a', "(iayqs)");
        if (result >= 0) {
            // The containers nest as array, then struct, and must be closed in the reverse order.
            // The array holds exactly one server.
            result = sd_bus_message_open_container(call, 'r', "iayqs");
        }
        if (result >= 0) {
            result = sd_bus_message_append(call, "i", server.family);
        }
        if (result >= 0) {
            result = sd_bus_message_append_array(call, 'y', server.address.data(), server.address.size());
        }
        if (result >= 0) {
            result = sd_bus_message_append(call, "qs", server.port, server.name.c_str());
        }
        if (result >= 0) {
            result = sd_bus_message_close_container(call);
        }
        return result >= 0 ? sd_bus_message_close_container(call) : result;
    }) && bus.callManager("SetLinkDomains", index, [&](sd_bus_message* call) {
        // The 1 is the number of array elements that follow. The flag is passed as an int because
        // sd-bus reads a boolean argument as one.
        return sd_bus_message_append(call, "a(sb)", 1, domain.name.c_str(), static_cast<int>(domain.routingOnly));
    }) && bus.callManager("SetLinkDefaultRoute", index, [](sd_bus_message* call) {
        return sd_bus_message_append(call, "b", 1);
    });
    if (!accepted) {
        // Saved before the revert, because a failing RevertLink would overwrite bus.status and
        // hide the original cause.
        lastStatus_ = bus.status;
        // Whatever part was set goes again, so that nothing stays behind.
        bus.callManager("RevertLink", index, [](sd_bus_message*) { return 0; });
    }
    return accepted;
}

bool ResolvedDNSStore::holdsSessionValue(const SessionDNSKey& key) {
    int index = linkIndex(key);
    if (index <= 0) {
        return false;
    }
    Bus bus(busAddress_);
    std::optional<std::string> path = bus.linkPath(index);
    std::optional<std::vector<DNSServer>> servers = path ? bus.servers(*path) : std::nullopt;
    // Each read depends on the one before it, so a failed step leaves the later ones empty and the
    // comparison false.
    std::optional<std::vector<Domain>> domains = servers ? bus.domains(*path) : std::nullopt;
    if (bus.status != 0) {
        lastStatus_ = bus.status;
    }
    // Both lists must hold exactly one entry, the session's. A second server or domain added by
    // someone else makes this false. The default route is not part of the comparison.
    return servers && domains && *servers == std::vector<DNSServer>{sessionServer()} &&
           *domains == std::vector<Domain>{sessionDomain()};
}

void ResolvedDNSStore::removeValue(const SessionDNSKey& key) {
    int index = linkIndex(key);
    if (index <= 0) {
        return;
    }
    Bus bus(busAddress_);
    // RevertLink drops the link's per-link settings as a whole, without first checking that they
    // are still the session's.
    if (!bus.callManager("RevertLink", index, [](sd_bus_message*) { return 0; })) {
        lastStatus_ = bus.status;
    }
}

} // namespace quenvar
