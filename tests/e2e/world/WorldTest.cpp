/*
 * Checks the network and mount isolation that NamespaceWorld sets up. The first test opens TCP
 * listeners on the host and in the internet namespace, then connects from the client and compares
 * the local address each connection got. Listeners come first, because listenAt writes the port
 * the kernel chose into the Endpoint that connectFrom later reads. The second test compares the
 * host's mount table before, during and after a world that covers a directory with tmpfs in the
 * client. The helpers see the namespaces of the calling thread, so the same call answers
 * differently in runInInternet, runInClient and the test body.
 */
#include "tests/support/NamespaceWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

std::string readAll(const char* file) {
    // Reads to the end instead of asking for a size, which procfs reports as 0. A file that can't
    // be opened gives an empty string, not a failure.
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> linkNames() {
    std::set<std::string> names;
    if (struct if_nameindex* links = ::if_nameindex()) {
        // The array ends with an entry whose index is 0 and whose name is null, so the loop has to
        // stop before it reads that name.
        for (struct if_nameindex* entry = links; entry->if_index != 0; ++entry) {
            names.insert(entry->if_name);
        }
        ::if_freenameindex(links);
    }
    return names;
}

struct Endpoint {
    int family;
    std::string address;
    std::uint16_t port;
};

// The storage fits either family, while `length` gets the size of the structure really filled in,
// which bind and connect take.
sockaddr_storage socketAddress(const Endpoint& endpoint, socklen_t& length) {
    sockaddr_storage storage{};
    if (endpoint.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        ::inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        ::inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    }
    return storage;
}

// A listener in the calling thread's network namespace; the port it got.
int listenAt(Endpoint& endpoint) {
    // A socket stays in the network namespace it was created in, so the caller can leave that
    // namespace and the descriptor still listens there.
    const int fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage address = socketAddress(endpoint, length);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << endpoint.address << ": " << errno;
    EXPECT_EQ(::listen(fd, 4), 0);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // Binding to port 0 lets the kernel pick a free port, so the real one is known only after
    // bind. It arrives in network byte order.
    endpoint.port = ntohs(endpoint.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return fd;
}

// Connects within `timeout`; the local address on success, the errno text otherwise.
std::string connectFrom(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    // Non-blocking, so connect returns at once with EINPROGRESS and poll, not the kernel's long
    // retry time, limits the wait.
    const int fd = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t length = 0;
    sockaddr_storage address = socketAddress(endpoint, length);
    std::string result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        result = std::string("error: ") + std::strerror(errno);
    } else {
        pollfd wait = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t errorLength = sizeof error;
        // poll returns 0 when the time runs out. It returns 1 for a refused connection as well as
        // an established one, so SO_ERROR has to tell them apart.
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
            result = "error: timed out";
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            result = std::string("error: ") + std::strerror(error);
        } else {
            sockaddr_storage local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = local.ss_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
            ::inet_ntop(local.ss_family, raw, text, sizeof text);
            result = text;
        }
    }
    ::close(fd);
    return result;
}

TEST(WorldTest, TheClientReachesTheInternetNamespaceOverTheVethAndNothingElse) {
    QUENVAR_REQUIRE_ROOT("network namespaces and a veth pair");
    NamespaceWorld world;

    // A host listener on loopback: the client's loopback is its own, so it must not be reachable.
    Endpoint host{AF_INET, "127.0.0.1", 0};
    const int hostListener = listenAt(host);

    Endpoint internet4{AF_INET, std::string(NamespaceWorld::internetIPv4), 0};
    Endpoint internet6{AF_INET6, std::string(NamespaceWorld::internetIPv6), 0};
    int listeners[2] = {-1, -1};
    // The lambda captures by reference: the chosen ports and the descriptors must outlive it for
    // the client's connections and the final close.
    world.runInInternet([&] {
        EXPECT_EQ(linkNames(), (std::set<std::string>{"lo", std::string(NamespaceWorld::internetLink)}));
        listeners[0] = listenAt(internet4);
        listeners[1] = listenAt(internet6);
    });

    world.runInClient([&] {
        EXPECT_EQ(linkNames(), (std::set<std::string>{"lo", std::string(NamespaceWorld::clientLink)}))
            << "one link, named like a physical interface";
        // On failure connectFrom returns the error text, so a mismatch here prints the reason.
        EXPECT_EQ(connectFrom(internet4, 5s), NamespaceWorld::clientIPv4);
        EXPECT_EQ(connectFrom(internet6, 5s), NamespaceWorld::clientIPv6);
        EXPECT_THAT(connectFrom(host, 2s), ::testing::StartsWith("error: ")) << "the host's loopback is not here";
        // Outside 198.51.100.0/24 the internet namespace forwards nothing (TEST-NET-3 and another documentation
        // range), so the connection never completes.
        EXPECT_THAT(connectFrom({AF_INET, "203.0.113.1", 80}, 300ms), ::testing::StartsWith("error: "));
        EXPECT_THAT(connectFrom({AF_INET6, "2001:db9::1", 80}, 300ms), ::testing::StartsWith("error: "));
    });
    for (int listener : listeners) {
        ::close(listener);
    }
    ::close(hostListener);
}

TEST(WorldTest, MountsOfTheClientStayInItsNamespace) {
    QUENVAR_REQUIRE_ROOT("a private mount namespace");
    TempDirectory dir;
    const auto tree = dir.makeDirectory("helper-state", 0700);
    // Taken before the world exists, as the baseline for both later comparisons.
    const std::string hostMountsBefore = readAll("/proc/self/mountinfo");
    {
        NamespaceWorld world({tree});
        world.runInClient([&] {
            struct statfs fileSystem {};
            // A failed ASSERT returns from this lambda only; the host checks after it still run.
            ASSERT_EQ(::statfs(tree.c_str(), &fileSystem), 0);
            EXPECT_EQ(fileSystem.f_type, static_cast<decltype(fileSystem.f_type)>(TMPFS_MAGIC));
            struct stat status {};
            ASSERT_EQ(::stat(tree.c_str(), &status), 0);
            // The mask keeps the sticky bit along with the permissions, so a default 1777 would
            // show in full and not pass as 0777.
            EXPECT_EQ(status.st_mode & 07777, 0755u) << "not tmpfs' default 1777";
            // The temporary stream closes at the end of this statement, so the marker is written
            // before the host looks for it.
            std::ofstream(tree / "marker") << "client";
            // The thread's own view (/proc/self would be the main thread's): nothing is shared with the host.
            const std::string clientMounts = readAll("/proc/thread-self/mountinfo");
            // The spaces make the path match as a whole mountinfo field, not as the beginning of a
            // longer path.
            EXPECT_THAT(clientMounts, ::testing::HasSubstr(" " + tree.string() + " "));
            EXPECT_THAT(clientMounts, ::testing::Not(::testing::HasSubstr("shared:")));
        });
        EXPECT_EQ(readAll("/proc/self/mountinfo"), hostMountsBefore) << "while the world lives";
        // The marker went into the tmpfs that covers the directory in the client; the host still
        // sees the directory underneath.
        EXPECT_FALSE(std::filesystem::exists(tree / "marker"));
    }
    EXPECT_EQ(readAll("/proc/self/mountinfo"), hostMountsBefore) << "after the world is gone";
    EXPECT_EQ(dir.list("helper-state"), std::vector<std::string>{});
}

} // namespace
} // namespace quenvar::test
