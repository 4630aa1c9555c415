/*
 * Checks how real kernel links are classified and whether a resolver can be captured on them.
 * Inside runIsolated the tests create links with ip, and classify runs the classifier on a name
 * and passes the resulting type on to the resolver's factory. One test covers links it requires
 * the kernel to make; a parameterised one covers kinds that may be missing and skips those. In
 * both, a resolver is expected exactly when the link is classified as wired Ethernet.
 */
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/runtime/NativeCapturedResolver.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "tests/e2e/capture/CaptureWorld.h"
#include "tests/support/RequireRoot.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::EnteredNetwork;

// Turns the type into text so that a failed comparison prints names instead of numbers.
const char* typeName(InterfaceType type) {
    switch (type) {
    case InterfaceType::wifi:
        return "wifi";
    case InterfaceType::cellular:
        return "cellular";
    case InterfaceType::wiredEthernet:
        return "wiredEthernet";
    case InterfaceType::other:
        return "other";
    }
    return "?";
}

// What the classifier made of a link and whether a resolver could be captured on it.
struct Classified {
    InterfaceType type = InterfaceType::other;
    bool resolverCreated = false;
};

// Must run on the isolated thread, since the link's name and index have a meaning only in that
// network namespace.
Classified classify(const std::string& name) {
    LinuxRouteInspector routes;
    LinuxInterfaceClassifier classifier(routes);
    Classified result;
    result.type = classifier.type(name);
    const NativeCapturedInterface captured{name, interfaceIndex(name), result.type};
    // A null result means the factory refused the link. The host list only has to be given;
    // nothing is resolved here.
    result.resolverCreated = NativeCapturedResolver::create(captured, {"api.quenvar.example"}) != nullptr;
    return result;
}

class InterfaceClassifierWorldTest : public ::testing::Test {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private network namespaces, links of several kinds and sysfs"); }
};

// The links this kernel makes. Only a veth is wired; the rest are other, and no resolver is captured on them even
// where the name rule would let it.
TEST_F(InterfaceClassifierWorldTest, VethIsWiredAndTheOtherLinksAreNot) {
    test::runIsolated([](EnteredNetwork& network) {
        // Made first because the macvlan below is stacked on qvphy0.
        network.ip({"link", "add", "qvphy0", "type", "veth", "peer", "name", "qvpeer0"});
        network.ip({"link", "add", "qvbr0", "type", "bridge"});
        network.ip({"link", "add", "link", "qvphy0", "name", "qvmac0", "type", "macvlan"});
        network.ip({"link", "add", "qvvx0", "type", "vxlan", "id", "42", "dstport", "4789"});
        network.ip({"tuntap", "add", "qvtun0", "mode", "tun"});
        network.ip({"tuntap", "add", "qvtap0", "mode", "tap"});
        for (const char* link : {"qvphy0", "qvpeer0", "qvbr0", "qvmac0", "qvvx0", "qvtun0", "qvtap0"}) {
            network.ip({"link", "set", link, "up"});
        }
        // Guards the premise: if /sys still showed another namespace, the classifications below
        // would be about the wrong links.
        ASSERT_TRUE(std::filesystem::exists("/sys/class/net/qvbr0")) << "sysfs shows the namespace's links";
        ASSERT_FALSE(std::filesystem::exists("/sys/class/net/eth0")) << "and not the host's";
        struct Row {
            const char* name;
            InterfaceType type;
        };
        // lo comes with the namespace, and qvgone0 is never created, which covers a name without a
        // link.
        const Row rows[] = {
            {"qvphy0", InterfaceType::wiredEthernet}, {"qvpeer0", InterfaceType::wiredEthernet},
            {"qvbr0", InterfaceType::other},          {"qvmac0", InterfaceType::other},
            {"qvvx0", InterfaceType::other},          {"qvtun0", InterfaceType::other},
            {"qvtap0", InterfaceType::other},         {"lo", InterfaceType::other},
            {"qvgone0", InterfaceType::other},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Classified classified = classify(row.name);
            EXPECT_STREQ(typeName(classified.type), typeName(row.type));
            EXPECT_EQ(classified.resolverCreated, row.type == InterfaceType::wiredEthernet);
        }
    });
}

// Links of kinds that need kernel modules this machine may lack: each runs where the kernel makes it.
struct OptionalKind {
    const char* kind;
    // Has to name the new link qvopt0, because the test brings up and classifies that name.
    std::vector<std::string> add; // after "ip link add"
    InterfaceType type;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the kind instead of the
// raw bytes of the struct.
void PrintTo(const OptionalKind& row, std::ostream* out) {
    *out << row.kind;
}

class OptionalKindTest : public ::testing::TestWithParam<OptionalKind> {
protected:
    void SetUp() override { QUENVAR_REQUIRE_ROOT("private network namespaces and links of several kinds"); }
};

TEST_P(OptionalKindTest, IsClassifiedWhereTheKernelHasIt) {
    const OptionalKind& row = GetParam();
    // Carries the outcome out of the lambda: GTEST_SKIP only returns from the function it stands
    // in, so the skip has to happen in the test body.
    bool made = false;
    std::optional<Classified> classified;
    test::runIsolated([&](EnteredNetwork& network) {
        // The parent for the vlan row. It stays outside the try block so that a failure here is
        // reported and not mistaken for a missing kind.
        network.ip({"link", "add", "qvphy0", "type", "veth", "peer", "name", "qvpeer0"});
        std::vector<std::string> add{"link", "add"};
        // For the vlan row this yields "link add link qvphy0 name qvopt0 type vlan id 5".
        add.insert(add.end(), row.add.begin(), row.add.end());
        try {
            network.ip(add);
        } catch (const std::runtime_error&) {
            // Leaves the lambda with made still false, which becomes a skip below.
            return;
        }
        made = true;
        // From here on the kind exists, so an error is a test failure and no longer a reason to
        // skip.
        network.ip({"link", "set", "qvopt0", "up"});
        classified = classify("qvopt0");
    });
    if (!made) {
        GTEST_SKIP() << "this kernel cannot make a " << row.kind << " link (ip link add ... type " << row.kind
                     << " fails)";
    }
    // Stops before the optional is dereferenced if it holds no value.
    ASSERT_TRUE(classified);
    EXPECT_STREQ(typeName(classified->type), typeName(row.type));
    EXPECT_EQ(classified->resolverCreated, row.type == InterfaceType::wiredEthernet);
}

// Bond and team are expected to be wired like a veth, the others not. The last argument names each
// case after its kind, so a test name ends in "/bond" instead of "/0"; kinds must therefore be
// unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OptionalKindTest,
    ::testing::Values(
        OptionalKind{"bond", {"qvopt0", "type", "bond"}, InterfaceType::wiredEthernet},
        OptionalKind{"team", {"qvopt0", "type", "team"}, InterfaceType::wiredEthernet},
        OptionalKind{"dummy", {"qvopt0", "type", "dummy"}, InterfaceType::other},
        OptionalKind{"wireguard", {"qvopt0", "type", "wireguard"}, InterfaceType::other},
        OptionalKind{"vlan", {"link", "qvphy0", "name", "qvopt0", "type", "vlan", "id", "5"}, InterfaceType::other}),
    [](const ::testing::TestParamInfo<OptionalKind>& info) { return std::string(info.param.kind); });

} // namespace
} // namespace quenvar
