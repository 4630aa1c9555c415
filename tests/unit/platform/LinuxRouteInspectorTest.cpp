/*
 * Asks the kernel about links and local routes and checks the answers for loopback, for the full
 * list of links and for texts that name nothing. Failed lookups have fixed empty answers: no value
 * for names, routes and link types, 0 for an index and an empty string for a kind.
 */
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Only questions about loopback and addresses no interface holds: the host's own routes are read, never changed.
// The namespace tests in tests/e2e/routes cover routes, rules, unreachable destinations and tunnels.
TEST(LinuxRouteInspectorTest, LoopbackAnswers) {
    LinuxRouteInspector inspector;
    EXPECT_EQ(inspector.interfaceName("127.0.0.1"), "lo");
    EXPECT_EQ(inspector.routeInterface("127.0.0.1"), "lo");
    EXPECT_GT(inspector.interfaceIndex("lo"), 0u);
    // Loopback has a hardware type but no kind, so an empty kind here is a real answer. For an
    // unknown link linkType() is what tells the difference, since it gives no value.
    EXPECT_EQ(inspector.linkKind("lo"), "");
    EXPECT_EQ(inspector.linkType("lo"), ARPHRD_LOOPBACK);
}

TEST(LinuxNetworkLinksTest, TheDumpListsEveryLinkOnceWithItsIndex) {
    const auto links = LinuxNetworkLinks().links();
    ASSERT_TRUE(links);
    std::set<unsigned> indexes;
    bool loopback = false;
    for (const NetworkLink& link : *links) {
        SCOPED_TRACE(link.name);
        EXPECT_FALSE(link.name.empty());
        // if_nametoindex asks the kernel separately, so name and index are checked against a
        // second source.
        EXPECT_EQ(if_nametoindex(link.name.c_str()), link.index);
        // insert() reports false for an index already in the set, which catches a link listed
        // twice.
        EXPECT_TRUE(indexes.insert(link.index).second);
        if (link.name == "lo") {
            loopback = true;
            EXPECT_TRUE(link.up);
        }
    }
    EXPECT_TRUE(loopback);
}

TEST(LinuxRouteInspectorTest, TextsThatNameNothingGiveTheEmptyAnswer) {
    LinuxRouteInspector inspector;
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"empty", ""},
        {"host name (never resolved)", "localhost"},
        {"bad IPv6", "1::2::3"},
        {"IPv4 with a trailing dot", "127.0.0.1."},
        {"embedded NUL", std::string("127.0.0.1\0x", 11)},
        {"long", std::string(200, '1')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(inspector.routeInterface(row.text), std::nullopt);
        EXPECT_EQ(inspector.interfaceName(row.text), std::nullopt);
        EXPECT_EQ(inspector.interfaceIndex(row.text), 0u);
        EXPECT_EQ(inspector.linkKind(row.text), "");
        EXPECT_EQ(inspector.linkType(row.text), std::nullopt);
    }
    // Well-formed, but from the range reserved for documentation, so no interface should hold it.
    EXPECT_EQ(inspector.interfaceName("192.0.2.213"), std::nullopt);
    EXPECT_EQ(inspector.interfaceIndex("nosuchlink0"), 0u);
    EXPECT_EQ(inspector.linkType("nosuchlink0"), std::nullopt);
    // The view includes the NUL as its third character, so it must not be taken for "lo".
    EXPECT_EQ(inspector.interfaceIndex(std::string_view("lo\0", 3)), 0u);
}

} // namespace
} // namespace quenvar
