/*
 * Builds a network path from a fixed list of links, a default route's interface and a set of
 * prohibited types, and checks its status, used types and interface order. The classifier is a
 * table, so nothing depends on the host's real interfaces.
 */
#include "QuenvarCore/platform/NetworkPathMonitor.h"

#include <map>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Names missing from the table are of type other; in this test those are lo and wg0. The
// transparent comparison lets find() take the string_view without building a string.
class TableClassifier final : public InterfaceClassifier {
public:
    explicit TableClassifier(std::map<std::string, InterfaceType, std::less<>> types)
        : types_(std::move(types)) {}
    InterfaceType type(std::string_view name) noexcept override {
        const auto found = types_.find(name);
        return found == types_.end() ? InterfaceType::other : found->second;
    }

private:
    std::map<std::string, InterfaceType, std::less<>> types_;
};

using Type = InterfaceType;
using Status = NetworkPath::Status;

TEST(NetworkPathTest, TheDefaultRoutesUpLinkLeadsAndTheOthersFollowInIndexOrder) {
    TableClassifier classifier({{"eth0", Type::wiredEthernet},
                                {"wlan0", Type::wifi},
                                {"wwan0", Type::cellular},
                                {"eth1", Type::wiredEthernet}});
    // The kernel lists links in any order.
    const std::vector<NetworkLink> links = {
        {"wwan0", 7, true}, {"lo", 1, true},   {"eth1", 9, false},
        {"wlan0", 3, true}, {"eth0", 2, true}, {"wg0", 5, true},
    };
    const std::set<Type> prohibitOther = {Type::other};
    struct Row {
        const char* name;
        std::optional<std::string> defaultInterface;
        std::set<Type> prohibited;
        Status status;
        std::set<Type> used;
        std::vector<std::string> order;
    };
    // What remains in index order when no default route leads: eth0 (2), wlan0 (3), wwan0 (7).
    // eth1 is left out because it is down, lo and wg0 because their type is prohibited.
    const std::vector<std::string> rest = {"eth0", "wlan0", "wwan0"};
    // A usable default link moves to the front and the others keep their index order, so wwan0
    // with index 7 comes before eth0 with 2. If that link is down, prohibited or gone, the path is
    // unsatisfied and uses no type, yet the other links are still listed. With nothing prohibited,
    // wg0 leads and lo (1) joins the rest.
    const Row rows[] = {
        {"through Wi-Fi", "wlan0", prohibitOther, Status::satisfied, {Type::wifi}, {"wlan0", "eth0", "wwan0"}},
        {"through the last link",
         "wwan0",
         prohibitOther,
         Status::satisfied,
         {Type::cellular},
         {"wwan0", "eth0", "wlan0"}},
        {"no default route", std::nullopt, prohibitOther, Status::unsatisfied, {}, rest},
        {"through a link that is down", "eth1", prohibitOther, Status::unsatisfied, {}, rest},
        {"through a prohibited tunnel", "wg0", prohibitOther, Status::unsatisfied, {}, rest},
        {"through a link that is gone", "eth7", prohibitOther, Status::unsatisfied, {}, rest},
        {"nothing prohibited", "wg0", {}, Status::satisfied, {Type::other}, {"wg0", "lo", "eth0", "wlan0", "wwan0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const NetworkPath path = networkPathOf(links, row.defaultInterface, classifier, row.prohibited);
        EXPECT_EQ(path.status, row.status);
        EXPECT_EQ(path.usedTypes, row.used);
        std::vector<std::string> order;
        for (const NetworkPathInterface& entry : path.availableInterfaces) {
            order.push_back(entry.name);
        }
        EXPECT_EQ(order, row.order);
    }
    // The rows compare names only; this also checks that the index and the type of an entry are
    // carried over.
    const NetworkPath path = networkPathOf(links, "wlan0", classifier, prohibitOther);
    EXPECT_EQ(path.availableInterfaces.front(), (NetworkPathInterface{"wlan0", 3, Type::wifi}));
    EXPECT_TRUE(path.usesInterfaceType(Type::wifi));
    EXPECT_FALSE(path.usesInterfaceType(Type::wiredEthernet));
}

} // namespace
} // namespace quenvar
