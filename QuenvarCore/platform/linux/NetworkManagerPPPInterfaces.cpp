/*
 * Asks NetworkManager over D-Bus which ppp links belong to its PPP, modem or Bluetooth devices.
 * Each query opens its own connection, lists the device paths, then reads each device's type and,
 * for those three types, its interface name. Names that start with "ppp" are collected. A device
 * that cannot be read is left out, and a failure to connect gives an empty set.
 */
#include "QuenvarCore/platform/linux/NetworkManagerPPPInterfaces.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <systemd/sd-bus.h>
#include <vector>

namespace quenvar {
namespace {

constexpr const char* service = "org.freedesktop.NetworkManager";
constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
constexpr const char* managerInterface = "org.freedesktop.NetworkManager";
constexpr const char* deviceInterface = "org.freedesktop.NetworkManager.Device";
// The inspection runs on the helper's queue: a hung NetworkManager must not hold it for sd-bus's 25 s default.
constexpr std::uint64_t callTimeoutMicroseconds = 2'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// sd_bus_error owns its strings until freed.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// Null on failure. With an explicit address the client flag must be set before the start, since it
// makes sd-bus register with the message bus; sd_bus_open_system does that itself.
Bus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&raw) < 0) {
            return nullptr;
        }
        return Bus(raw);
    }
    if (sd_bus_new(&raw) < 0) {
        return nullptr;
    }
    Bus bus(raw);
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_start(bus.get()) < 0) {
        return nullptr;
    }
    return bus;
}

std::vector<std::string> devicePaths(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, service, managerPath, managerInterface, "GetDevices", &error.error, &raw, "") < 0) {
        return {};
    }
    std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "o") < 0) {
        return {};
    }
    std::vector<std::string> paths;
    const char* path = nullptr;
    // Stops at the end of the array, at a read error or at the limit, and keeps the paths read so
    // far. `path` points into the reply, so each one is copied before the reply is released.
    while (paths.size() < NetworkManagerPPPInterfaces::maximumDevices &&
           sd_bus_message_read(reply.get(), "o", &path) > 0) {
        paths.emplace_back(path);
    }
    return paths;
}

// Empty for a failed read as well as for an empty property. sd-bus allocates the value and leaves
// freeing it to the caller.
std::string stringProperty(sd_bus* bus, const std::string& path, const char* name) {
    BusError error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, service, path.c_str(), deviceInterface, name, &error.error, &value) < 0 ||
        value == nullptr) {
        return {};
    }
    std::string text(value);
    std::free(value);
    return text;
}

} // namespace

NetworkManagerPPPInterfaces::NetworkManagerPPPInterfaces(std::string busAddress)
    : busAddress_(std::move(busAddress)) {}

// An empty set can mean no matching device, no bus or no answer from the service; the caller
// cannot tell which.
std::set<std::string> NetworkManagerPPPInterfaces::physicalPPPInterfaceNames() {
    try {
        Bus bus = connect(busAddress_);
        // Set before the first request, because it governs the method calls and property reads
        // made on this connection afterwards.
        if (!bus || sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds) < 0) {
            return {};
        }
        std::set<std::string> names;
        for (const std::string& path : devicePaths(bus.get())) {
            BusError error;
            std::uint32_t type = 0;
            if (sd_bus_get_property_trivial(bus.get(), service, path.c_str(), deviceInterface, "DeviceType",
                                            &error.error, 'u', &type) < 0) {
                // A device may vanish between the listing and this read; skipping it keeps the
                // results of the others.
                continue;
            }
            if (type != deviceTypePPP && type != deviceTypeModem && type != deviceTypeBluetooth) {
                continue;
            }
            // The IP interface is the kernel's PPP link; a PPPoE device may name it only as its interface.
            std::string name = stringProperty(bus.get(), path, "IpInterface");
            // A PPP device with IpInterface "eth0" and Interface "ppp0" yields "ppp0". A modem
            // with IpInterface "wwan0" gets no second try and is left out.
            if (!name.starts_with("ppp") && type == deviceTypePPP) {
                name = stringProperty(bus.get(), path, "Interface");
            }
            if (name.starts_with("ppp")) {
                // Two devices that name the same link leave one entry in the set.
                names.insert(std::move(name));
            }
        }
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace quenvar
