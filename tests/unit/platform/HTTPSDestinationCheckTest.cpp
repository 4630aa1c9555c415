/*
 * Exercises the limits on where HTTPS transfers may connect, first as a pure address test and then
 * through a real client. A table of textual addresses is turned into socket addresses and run
 * through the guard's predicate. The second test swaps in its own destination check, which belongs
 * to no client object, so it must put the guard back when done.
 */
#include "QuenvarCore/platform/HTTPSDestinationCheck.h"

#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/support/DestinationGuard.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Tries IPv4 first, then IPv6. Text that parses as neither leaves the family at its zeroed value,
// which the table test asserts against. The port stays zero.
sockaddr_storage address(const char* text) {
    sockaddr_storage storage{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
        storage.ss_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1) {
        storage.ss_family = AF_INET6;
    }
    return storage;
}

TEST(DestinationGuardTest, OnlyLoopbackAndTheDocumentationNetworksBelongToTheTestWorld) {
    struct Row {
        const char* address;
        bool world;
    };
    const Row rows[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"198.51.100.1", true},
        {"203.0.113.77", true},
        {"192.0.2.200", true},
        {"2001:db8::1", true},
        {"2001:db8:ffff::9", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:198.51.100.2", true},
        {"8.8.8.8", false},
        {"1.1.1.1", false},
        {"198.51.101.1", false},
        {"192.0.3.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"2001:db9::1", false},
        {"2606:4700::1111", false},
        {"::ffff:8.8.8.8", false},
        {"::", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const sockaddr_storage storage = address(row.address);
        ASSERT_NE(storage.ss_family, 0);
        const socklen_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_EQ(test::isTestWorldDestination(reinterpret_cast<const sockaddr&>(storage), length), row.world);
        // A truncated address is never admitted.
        EXPECT_FALSE(test::isTestWorldDestination(reinterpret_cast<const sockaddr&>(storage), 4));
    }
}

TEST(HTTPSDestinationCheckTest, ARefusedDestinationIsNeverConnected) {
    std::mutex mutex;
    std::vector<std::string> asked;
    // The callback holds references to locals, so it must be replaced before this test returns.
    // Reading the address as IPv4 relies on the pinned one below.
    setHTTPSDestinationCheck([&](const sockaddr& destination, socklen_t) {
        char text[INET6_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(destination).sin_addr, text, sizeof text);
        std::lock_guard lock(mutex);
        asked.emplace_back(text);
        return false;
    });
    HTTPSRequest request;
    request.url = "https://service.example/";
    // Pins the host name to one public address, so no DNS answer decides what the check sees.
    request.resolve = {"service.example:443:8.8.8.8"};
    request.connectTimeout = std::chrono::milliseconds(2000);
    HTTPSClient client;
    try {
        client.perform(request, {});
        ADD_FAILURE() << "the transfer went through";
    } catch (const HTTPSTransportError& error) {
        EXPECT_EQ(error.error(), TransportError::cannotConnect);
    }
    test::installDestinationGuard();
    // One entry means the refused address was offered once, with no second attempt.
    EXPECT_EQ(asked, std::vector<std::string>{"8.8.8.8"});
}

} // namespace
} // namespace quenvar
