#include "QuenvarCore/platform/linux/NetworkManagerPPPInterfaces.h"

#include "tests/support/TempDirectory.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quenvar {
namespace {

// A dbus-daemon of the test's own on a socket in a temporary directory.
class PrivateBus {
public:
    // Returns only once the daemon accepts connections. Its standard output is a pipe, and the
    // constructor reads from it until the address line is complete, so no test has to retry its
    // connection.
    PrivateBus() {
        address_ = "unix:path=" + (directory_.root() / "bus").string();
        int output[2];
        // Both ends close on exec. The copy that dup2 puts on standard output does not inherit
        // that flag, so it is the only end the daemon keeps.
        if (::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string addressArgument = "--address=" + address_;
        std::vector<std::string> words{"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                       "--print-address", addressArgument};
        // These pointers refer to the text inside words, which must not be changed or destroyed
        // before the spawn. The null pointer at the end marks where the arguments stop.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, "/usr/bin/dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // The parent's copy of the write end is closed by now. Otherwise the read below would
        // never see the end of the pipe if the daemon exited without printing anything.
        if (spawned != 0) {
            ::close(output[0]);
            throw std::runtime_error("dbus-daemon cannot be started");
        }
        // The daemon prints its address once it listens.
        char byte = 0;
        // Stops at the newline, at the end of the pipe or on an error; the text itself is dropped
        // because the address was chosen above.
        while (::read(output[0], &byte, 1) == 1 && byte != '\n') {
        }
        ::close(output[0]);
    }
    // Waiting after the signal reaps the child and ensures it is gone before the directory with
    // its socket is removed. A constructor that throws skips this destructor, so kill() never
    // receives the initial -1, which would address every process it may signal.
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    test::TempDirectory directory_;
    std::string address_;
    pid_t pid_ = -1;
};

// One device as the bus shows it: its object path and the three property values the getters below
// hand out.
struct StandInDevice {
    std::string path;
    std::uint32_t type;
    std::string interface;
    std::string ipInterface;
};

// sd-bus passes the pointer registered with the object, moved by the offset in the table. The
// offset is 0, so data is the device itself. The other two getters work the same way, and a
// negative result from the append becomes an error reply.
int deviceType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<StandInDevice*>(data)->type);
}
int deviceInterface(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<StandInDevice*>(data)->interface.c_str());
}
int deviceIpInterface(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<StandInDevice*>(data)->ipInterface.c_str());
}

// One table serves all devices; only the registered pointer differs. sd-bus keeps using the table
// after registration, so it has static storage.
const sd_bus_vtable deviceTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DeviceType", "u", deviceType, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Interface", "s", deviceInterface, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IpInterface", "s", deviceIpInterface, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Answers NetworkManager's GetDevices and the device properties the inspection reads, on its own thread.
class StandInNetworkManager {
public:
    // The objects are registered before the name is requested, so a client that finds the name
    // owned also finds every device. The thread starts last because a bus connection must not be
    // used from two threads at once, and from then on only the thread touches it.
    StandInNetworkManager(const std::string& address, std::vector<StandInDevice> devices)
        : devices_(std::move(devices)) {
        // Being a bus client makes the connection introduce itself to the daemon, without which it
        // could not own a name.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            throw std::runtime_error("stand-in cannot connect");
        }
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                     managerTable, this) < 0) {
            throw std::runtime_error("stand-in manager object");
        }
        // By reference, because the address of each element is handed to sd-bus. The vector must
        // not grow or shrink afterwards, or the getters would read through stale pointers.
        for (StandInDevice& device : devices_) {
            if (sd_bus_add_object_vtable(bus_, nullptr, device.path.c_str(), "org.freedesktop.NetworkManager.Device",
                                         deviceTable, &device) < 0) {
                throw std::runtime_error("stand-in device object");
            }
        }
        if (sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0) < 0) {
            throw std::runtime_error("stand-in name");
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                // Handles at most one step per call and returns 0 when nothing is pending; only
                // then does the loop wait, so queued requests are answered without a pause.
                const int processed = sd_bus_process(bus_, nullptr);
                if (processed < 0) {
                    break;
                }
                if (processed == 0) {
                    // The limit is in microseconds: the thread wakes after 50 ms at the latest and
                    // looks at stop_ again.
                    sd_bus_wait(bus_, 50'000);
                }
            }
        });
    }
    // The thread has to be joined before the connection is closed, since it may still be inside
    // sd_bus_process or sd_bus_wait.
    ~StandInNetworkManager() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    // Replies with an array of object paths, one per device. The first failure stays in result and
    // turns the remaining steps into no-ops, so there is one exit that releases the reply. A
    // negative return makes sd-bus send an error to the caller.
    static int getDevices(sd_bus_message* call, void* data, sd_bus_error*) {
        auto* self = static_cast<StandInNetworkManager*>(data);
        sd_bus_message* reply = nullptr;
        int result = sd_bus_message_new_method_return(call, &reply);
        if (result >= 0) {
            result = sd_bus_message_open_container(reply, 'a', "o");
        }
        for (const StandInDevice& device : self->devices_) {
            if (result >= 0) {
                result = sd_bus_message_append(reply, "o", device.path.c_str());
            }
        }
        if (result >= 0) {
            result = sd_bus_message_close_container(reply);
        }
        if (result >= 0) {
            // With no bus given, the reply goes out on the connection its message belongs to.
            result = sd_bus_send(nullptr, reply, nullptr);
        }
        // Drops this function's reference, whether or not the message was sent; a null reply is
        // accepted.
        sd_bus_message_unref(reply);
        return result;
    }

    static constexpr sd_bus_vtable managerTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetDevices", "", "ao", getDevices, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    std::vector<StandInDevice> devices_;
    sd_bus* bus_ = nullptr;
    // Set by the destructor while the thread reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(NetworkManagerPPPInterfacesTest, PPPLinksOfOrdinaryDevicesOnly) {
    PrivateBus bus;
    const std::string base = "/org/freedesktop/NetworkManager/Devices/";
    // An IpInterface name is used where there is one: the modem is ttyUSB0 but its link is ppp1.
    // Device 1 has none, so its Interface ppp0 counts. The type matters too: ppp9 looks like the
    // others but belongs to type 14 and is left out. Device 6 has an accepted type, but its link
    // wwan0 is not PPP.
    StandInNetworkManager manager(bus.address(), {
                                                     {base + "1", 23, "ppp0", ""},                 // PPPoE, named once
                                                     {base + "2", 8, "ttyUSB0", "ppp1"},           // dial-up modem
                                                     {base + "3", 5, "00:11:22:33:44:55", "ppp2"}, // Bluetooth DUN
                                                     {base + "4", 23, "ppp3", "ppp3"},
                                                     {base + "5", 1, "eth0", "eth0"},      // Ethernet
                                                     {base + "6", 8, "cdc-wdm0", "wwan0"}, // modem without PPP
                                                     {base + "7", 14, "ppp9", "ppp9"},     // a generic PPP link
                                                     {base + "8", 5, "hci0", ""},          // Bluetooth PAN
                                                 });
    EXPECT_EQ(NetworkManagerPPPInterfaces(bus.address()).physicalPPPInterfaceNames(),
              (std::set<std::string>{"ppp0", "ppp1", "ppp2", "ppp3"}));
}

// Two ways to have no answer: a working bus where nobody owns the name, and a socket that does not
// exist. Both must give an empty set and not an exception.
TEST(NetworkManagerPPPInterfacesTest, WithoutNetworkManagerTheSetIsEmpty) {
    PrivateBus bus;
    EXPECT_EQ(NetworkManagerPPPInterfaces(bus.address()).physicalPPPInterfaceNames(), std::set<std::string>{});
    test::TempDirectory nowhere;
    EXPECT_EQ(
        NetworkManagerPPPInterfaces("unix:path=" + (nowhere.root() / "no-bus").string()).physicalPPPInterfaceNames(),
        std::set<std::string>{});
}

} // namespace
} // namespace quenvar
