/*
 * Sorts a network link into Wi-Fi, cellular, wired Ethernet or other. type() gathers the evidence
 * through facts(), which asks the route inspector for link type and kind and looks for marks in
 * sysfs, then hands it to classifyLink(), which decides without any I/O. A refused name or a
 * standard exception gives other.
 */
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/DeviceName.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include <exception>
#include <fcntl.h>
#include <net/if_arp.h>
#include <sys/stat.h>

namespace quenvar {
namespace {

// A uevent is a few short lines.
constexpr std::size_t ueventLimit = 4096;

// Not following links lets a symbolic link such as phy80211 count by its own presence.
bool exists(int directory, const std::string& path) {
    struct stat status {};
    return ::fstatat(directory, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Compares whole lines, so "DEVTYPE=wwan2" does not match "DEVTYPE=wwan". The last line needs no
// newline.
bool hasLine(std::string_view text, std::string_view line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (text.substr(0, end) == line) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        text.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

// The order matters: a wireless or WWAN link can also report ARPHRD_ETHER, so those marks are
// tested first. An Ethernet link of kind "bridge" ends as other.
InterfaceType classifyLink(const LinkFacts& facts) noexcept {
    if (facts.wireless) {
        return InterfaceType::wifi;
    }
    if (facts.wwan) {
        return InterfaceType::cellular;
    }
    if (facts.linkType == ARPHRD_ETHER &&
        (facts.kind.empty() || facts.kind == "veth" || facts.kind == "bond" || facts.kind == "team")) {
        return InterfaceType::wiredEthernet;
    }
    return InterfaceType::other;
}

LinuxInterfaceClassifier::LinuxInterfaceClassifier(RouteInspector& routes, std::filesystem::path sysfsRoot)
    : routes_(routes)
    , sysfsRoot_(std::move(sysfsRoot)) {}

std::optional<LinkFacts> LinuxInterfaceClassifier::facts(std::string_view name) {
    // The name becomes a path component: only what the kernel could have named a link.
    if (!isKernelDeviceName(name)) {
        return std::nullopt;
    }
    LinkFacts facts;
    facts.linkType = routes_.linkType(name);
    facts.kind = routes_.linkKind(name);
    const UniqueFd root(::open(sysfsRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without sysfs the wireless and wwan facts keep their initial values, and link type and kind
    // are still returned.
    if (root) {
        const std::string link = "class/net/" + std::string(name);
        facts.wireless = exists(root.get(), link + "/wireless") || exists(root.get(), link + "/phy80211");
        // One byte past the limit tells a whole file from a cut one, whose last line could be any line's start.
        const std::optional<std::string> uevent =
            procfs::readText(root.get(), (link + "/uevent").c_str(), ueventLimit + 1);
        facts.wwan = uevent && uevent->size() <= ueventLimit && hasLine(*uevent, "DEVTYPE=wwan");
    }
    return facts;
}

InterfaceType LinuxInterfaceClassifier::type(std::string_view name) noexcept {
    try {
        const std::optional<LinkFacts> found = facts(name);
        return found ? classifyLink(*found) : InterfaceType::other;
    } catch (const std::exception&) {
        return InterfaceType::other;
    }
}

} // namespace quenvar
