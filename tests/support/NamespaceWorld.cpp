/*
 * Builds a two-sided test network: a client namespace joined by a veth pair to one that plays the
 * internet. The client side creates the pair and places the far end in the other namespace, then
 * each side configures its own end. Later work runs in whichever namespace the caller picks.
 */
#include "tests/support/NamespaceWorld.h"

#include <string>

namespace quenvar::test {
namespace {

NamespaceOptions clientOptions(std::vector<std::filesystem::path> tmpfsTrees) {
    NamespaceOptions options;
    options.mounts = true;
    options.tmpfsTrees = std::move(tmpfsTrees);
    return options;
}

} // namespace

NamespaceWorld::NamespaceWorld(std::vector<std::filesystem::path> tmpfsTrees)
    : internet_()
    , client_(clientOptions(std::move(tmpfsTrees))) {
    client_.run([&] {
        // "/proc/self/fd/3" is resolved by the ip process itself, so it relies on runIp passing
        // the namespace descriptor given as second argument on as descriptor 3.
        runIp({"link", "add", std::string(clientLink), "type", "veth", "peer", "name", std::string(internetLink),
               "netns", "/proc/self/fd/3"},
              internet_.networkNamespace());
        runIp({"addr", "add", std::string(clientIPv4) + "/24", "dev", std::string(clientLink)});
        // nodad skips duplicate address detection, during which the address would be tentative and
        // not yet usable.
        runIp({"-6", "addr", "add", std::string(clientIPv6) + "/32", "dev", std::string(clientLink), "nodad"});
        runIp({"link", "set", std::string(clientLink), "up"});
        // Comes after the link is up and addressed: the kernel refuses a route through a link that
        // is down or to a gateway it cannot reach directly.
        runIp({"route", "add", "default", "via", std::string(internetIPv4), "dev", std::string(clientLink)});
        runIp({"-6", "route", "add", "default", "via", std::string(internetIPv6), "dev", std::string(clientLink)});
    });
    internet_.run([&] {
        runIp({"addr", "add", std::string(internetIPv4) + "/24", "dev", std::string(internetLink)});
        runIp({"-6", "addr", "add", std::string(internetIPv6) + "/32", "dev", std::string(internetLink), "nodad"});
        runIp({"link", "set", std::string(internetLink), "up"});
    });
}

NamespaceWorld::~NamespaceWorld() = default;

void NamespaceWorld::addInternetAddress(const std::string& cidr) const {
    runInInternet([&] {
        if (cidr.find(':') != std::string::npos) {
            runIp({"-6", "addr", "add", cidr, "dev", std::string(internetLink), "nodad"});
        } else {
            runIp({"addr", "add", cidr, "dev", std::string(internetLink)});
        }
    });
}

std::filesystem::path NamespaceWorld::internetNamespacePath() const {
    return internet_.networkNamespacePath();
}

void NamespaceWorld::runInClient(const std::function<void()>& work) const {
    client_.run(work);
}

void NamespaceWorld::runInInternet(const std::function<void()>& work) const {
    internet_.run(work);
}

} // namespace quenvar::test
