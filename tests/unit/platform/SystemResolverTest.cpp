#include "QuenvarCore/platform/SystemResolver.h"

#include <chrono>
#include <netdb.h>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// Only names that never leave the machine: address literals and the hosts file's localhost.
TEST(SystemResolverTest, CountsDistinctAddressesPerFamily) {
    struct Row {
        const char* host;
        int ipv4;
        int ipv6;
    };
    const Row rows[] = {{"127.0.0.1", 1, 0}, {"::1", 0, 1}};
    GetAddrInfoResolver resolver;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const SystemLookup lookup = resolver.lookup(row.host, 5s, {});
        EXPECT_EQ(lookup.code, 0);
        EXPECT_EQ(lookup.ipv4, row.ipv4);
        EXPECT_EQ(lookup.ipv6, row.ipv6);
    }
}

TEST(SystemResolverTest, LocalhostComesFromTheHostsFile) {
    const SystemLookup lookup = GetAddrInfoResolver().lookup("localhost", 5s, {});
    EXPECT_EQ(lookup.code, 0);
    EXPECT_GE(lookup.ipv4 + lookup.ipv6, 1);
}

TEST(SystemResolverTest, AStoppedCallerIsAnsweredWithoutALookup) {
    std::stop_source stopped;
    stopped.request_stop();
    const SystemLookup lookup = GetAddrInfoResolver().lookup("127.0.0.1", 5s, stopped.get_token());
    EXPECT_EQ(lookup.code, EAI_AGAIN);
    EXPECT_EQ(lookup.ipv4, 0);
}

} // namespace
} // namespace quenvar
