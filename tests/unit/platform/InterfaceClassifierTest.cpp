/*
 * Checks how a network link is sorted into Wi-Fi, cellular, wired Ethernet or other, in two
 * stages. The first test feeds ready-made facts to the pure mapping; the later ones run the Linux
 * classifier, which gathers its facts from a sysfs tree and a kernel inspector. A temporary
 * directory plays sysfs and a scripted inspector plays the kernel, so a link normally has to be
 * set up in both before it is classified.
 */
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "tests/support/TempDirectory.h"

#include <map>
#include <net/if_arp.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// Turns a type into text so that a failed comparison prints names instead of raw enum values.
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

TEST(InterfaceClassifierTest, LinkFactsMapToTheAllowedTypesAndEverythingElseIsOther) {
    struct Row {
        const char* name;
        LinkFacts facts;
        InterfaceType type;
    };
    // The facts read in order: Wi-Fi flag, WWAN flag, ARPHRD type if known, link kind. Either flag
    // outranks the Ethernet type. Without a flag, an Ethernet type counts as wired only with an
    // empty kind or one of veth, bond and team, matched by exact case, so an unfamiliar kind ends
    // up as other.
    const Row rows[] = {
        {"hardware Ethernet", {false, false, ARPHRD_ETHER, ""}, InterfaceType::wiredEthernet},
        {"veth", {false, false, ARPHRD_ETHER, "veth"}, InterfaceType::wiredEthernet},
        {"bond", {false, false, ARPHRD_ETHER, "bond"}, InterfaceType::wiredEthernet},
        {"team", {false, false, ARPHRD_ETHER, "team"}, InterfaceType::wiredEthernet},
        {"Wi-Fi", {true, false, ARPHRD_ETHER, ""}, InterfaceType::wifi},
        {"WWAN, raw IP", {false, true, ARPHRD_NONE, ""}, InterfaceType::cellular},
        {"WWAN, Ethernet framing", {false, true, ARPHRD_ETHER, ""}, InterfaceType::cellular},
        {"bridge", {false, false, ARPHRD_ETHER, "bridge"}, InterfaceType::other},
        {"macvlan", {false, false, ARPHRD_ETHER, "macvlan"}, InterfaceType::other},
        {"vlan", {false, false, ARPHRD_ETHER, "vlan"}, InterfaceType::other},
        {"vxlan", {false, false, ARPHRD_ETHER, "vxlan"}, InterfaceType::other},
        {"dummy", {false, false, ARPHRD_ETHER, "dummy"}, InterfaceType::other},
        {"tap", {false, false, ARPHRD_ETHER, "tun"}, InterfaceType::other},
        {"tun", {false, false, ARPHRD_NONE, "tun"}, InterfaceType::other},
        {"wireguard", {false, false, ARPHRD_NONE, "wireguard"}, InterfaceType::other},
        {"ppp", {false, false, ARPHRD_PPP, "ppp"}, InterfaceType::other},
        {"ppp without a kind", {false, false, ARPHRD_PPP, ""}, InterfaceType::other},
        {"loopback", {false, false, ARPHRD_LOOPBACK, ""}, InterfaceType::other},
        {"an unknown kind", {false, false, ARPHRD_ETHER, "nlmon2"}, InterfaceType::other},
        {"a kind differing in case", {false, false, ARPHRD_ETHER, "Veth"}, InterfaceType::other},
        {"no such link", {false, false, std::nullopt, ""}, InterfaceType::other},
        {"InfiniBand", {false, false, ARPHRD_INFINIBAND, ""}, InterfaceType::other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(typeName(classifyLink(row.facts)), typeName(row.type));
    }
}

// The kernel's answers for links that exist in the test's sysfs tree.
class ScriptedLinks final : public RouteInspector {
public:
    struct Link {
        unsigned type;
        std::string kind;
    };
    std::map<std::string, Link> links;
    // Logs the names passed to linkKind and linkType, in call order; the other overrides leave no
    // trace here.
    std::vector<std::string> asked;

    std::optional<std::string> routeInterface(std::string_view) override { return std::nullopt; }
    std::optional<std::string> interfaceName(std::string_view) override { return std::nullopt; }
    unsigned interfaceIndex(std::string_view) override { return 0; }
    // A link that was not scripted gives an empty kind here and no type from linkType, the same
    // facts as the "no such link" row above.
    std::string linkKind(std::string_view name) override {
        asked.emplace_back(name);
        const auto found = links.find(std::string(name));
        return found == links.end() ? std::string() : found->second.kind;
    }
    std::optional<unsigned> linkType(std::string_view name) override {
        asked.emplace_back(name);
        const auto found = links.find(std::string(name));
        return found == links.end() ? std::nullopt : std::optional<unsigned>(found->second.type);
    }
};

TEST(InterfaceClassifierTest, SysfsTellsWiFiAndWWANApart) {
    TempDirectory sysfs;
    ScriptedLinks kernel;
    // Registers one link on both sides: type and kind with the scripted kernel, uevent text in the
    // sysfs tree.
    const auto link = [&](const std::string& name, unsigned type, std::string kind, const std::string& uevent) {
        kernel.links[name] = {type, std::move(kind)};
        sysfs.writeFile("class/net/" + name + "/uevent", uevent, 0644);
    };
    link("wlp2s0", ARPHRD_ETHER, "", "DEVTYPE=wlan\nINTERFACE=wlp2s0\nIFINDEX=3\n");
    sysfs.makeDirectory("class/net/wlp2s0/wireless", 0755);
    link("wlan1", ARPHRD_ETHER, "", "DEVTYPE=wlan\nINTERFACE=wlan1\nIFINDEX=4\n");
    sysfs.makeDirectory("devices/phy1", 0755);
    // This link carries a phy80211 symlink where wlp2s0 has a wireless directory. The target is
    // created first so the symlink does not dangle.
    sysfs.plantSymlink(sysfs.path("devices/phy1"), "class/net/wlan1/phy80211");
    link("wwan0", ARPHRD_NONE, "", "DEVTYPE=wwan\nINTERFACE=wwan0\nIFINDEX=5\n");
    // DEVTYPE comes last here and has no closing newline, so the end of the file has to end a line
    // too.
    link("wwan1", ARPHRD_ETHER, "", "INTERFACE=wwan1\nIFINDEX=6\nDEVTYPE=wwan");
    link("enp3s0", ARPHRD_ETHER, "", "INTERFACE=enp3s0\nIFINDEX=2\n");
    // Three near misses: a longer value, a leading space and a prefixed key. Only a whole line
    // reading DEVTYPE=wwan may count, so this link falls through to other.
    link("notwwan0", ARPHRD_NONE, "", "INTERFACE=notwwan0\nDEVTYPE=wwan0\n DEVTYPE=wwan\nXDEVTYPE=wwan\n");
    link("br0", ARPHRD_ETHER, "bridge", "DEVTYPE=bridge\nINTERFACE=br0\n");
    // Longer than a uevent can be: its cut last line must not pass for the whole one.
    link("cutwwan0", ARPHRD_NONE, "", std::string(4096 - 13, 'x') + "\nDEVTYPE=wwan_unknown\n");
    // A link the kernel knows but whose sysfs entry is missing: its kind and type still decide.
    kernel.links["veth9"] = {ARPHRD_ETHER, "veth"};

    LinuxInterfaceClassifier classifier(kernel, sysfs.root());
    struct Row {
        std::string name;
        InterfaceType type;
    };
    // For cutwwan0, 4083 filler characters, a newline and the 12 characters of "DEVTYPE=wwan" make
    // exactly 4096, so a read stopping there would end on what looks like a complete cellular
    // line. gone0 was set up on neither side and must still yield other rather than fail.
    const Row rows[] = {
        {"wlp2s0", InterfaceType::wifi},
        {"wlan1", InterfaceType::wifi},
        {"wwan0", InterfaceType::cellular},
        {"wwan1", InterfaceType::cellular},
        {"enp3s0", InterfaceType::wiredEthernet},
        {"notwwan0", InterfaceType::other},
        {"br0", InterfaceType::other},
        {"cutwwan0", InterfaceType::other},
        {"veth9", InterfaceType::wiredEthernet},
        {"gone0", InterfaceType::other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(typeName(classifier.type(row.name)), typeName(row.type));
    }
}

// The name becomes a path under the sysfs root: anything that could reach elsewhere is refused unread.
TEST(InterfaceClassifierTest, NamesThatCouldLeaveTheLinkDirectoryAreNotLookedUp) {
    TempDirectory sysfs;
    // The directory has to exist for "../wlan0" to resolve through it to the decoy.
    sysfs.makeDirectory("class/net", 0755);
    // A "wireless" entry one level up, where "../wlan0" would find it.
    sysfs.makeDirectory("class/wlan0/wireless", 0755);
    ScriptedLinks kernel;
    // The kernel knows the hostile name as plain Ethernet, so a lookup that went ahead would have
    // facts pointing away from other.
    kernel.links["../wlan0"] = {ARPHRD_ETHER, ""};
    LinuxInterfaceClassifier classifier(kernel, sysfs.root());
    // Sixteen characters is one too many, since Linux's 16-byte name buffer includes the
    // terminating NUL. The last entry passes its length explicitly to keep the embedded NUL; cut
    // at that byte it would read as plain "eth0".
    const std::vector<std::string> names{
        "../wlan0", "..", ".", "", "a/b", "eth0 ", "eth0:1", std::string(16, 'e'), std::string("eth0\0x", 6)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classifier.type(name), InterfaceType::other);
    }
    // The type alone proves little, because an unknown link is other as well. An empty log shows
    // that each name was turned down before the kernel was asked for a kind or type.
    EXPECT_TRUE(kernel.asked.empty());
}

} // namespace
} // namespace quenvar
