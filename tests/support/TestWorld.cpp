/*
 * Gives the client namespace a hosts file and a CA bundle that lead it to scripted HTTPS servers
 * in the internet namespace. The constructor writes both files, bind-mounts them in the client,
 * then starts one server for each TunnelHealth endpoint. addHost is the shared step for endpoints
 * and later services: it takes an address, adds it to the internet namespace and rewrites the
 * hosts file.
 */
#include "tests/support/TestWorld.h"

#include "helper/TunnelHealth.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mount.h>

namespace quenvar::test {
namespace {

constexpr std::string_view https = "https://";

// One server certificate serves every host here, so a name given to startHTTPSService later
// matches it only if it was in serviceNames or is an endpoint's host.
std::vector<std::string> certificateNames(const std::vector<std::string>& serviceNames) {
    std::vector<std::string> names;
    for (const TunnelHealth::Endpoint& endpoint : TunnelHealth::endpoints) {
        names.emplace_back(endpoint.host);
    }
    names.insert(names.end(), serviceNames.begin(), serviceNames.end());
    return names;
}

void bindOver(const std::filesystem::path& source, const char* target) {
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(std::string("test world: bind-mount over ") + target + ": " + std::strerror(errno));
    }
}

} // namespace

TestWorld::TestWorld(std::vector<std::filesystem::path> tmpfsTrees, std::vector<std::string> serviceNames)
    : pki_(certificateNames(serviceNames))
    , namespaces_(std::make_unique<NamespaceWorld>(std::move(tmpfsTrees))) {
    files_.writeFile("ca-certificates.crt", pki_.ca().certificatePem, 0644);
    // Both files must exist before they can be the source of a bind mount.
    writeHosts();
    namespaces_->runInClient([&] {
        bindOver(files_.path("hosts"), hostsFile);
        bindOver(files_.path("ca-certificates.crt"), caBundle);
    });
    for (const TunnelHealth::Endpoint& endpoint : TunnelHealth::endpoints) {
        const std::string host(endpoint.host);
        const std::string url(endpoint.url);
        if (url.compare(0, https.size(), https) != 0 || url.compare(https.size(), host.size(), host) != 0) {
            throw std::runtime_error("test world: the endpoint " + url + " is no https URL of " + host);
        }
        Endpoint entry{host, {}, url, url.substr(https.size() + host.size())};
        // Must precede the server, which is constructed with this address.
        entry.address = addHost(host);
        namespaces_->runInInternet([&] {
            endpointServers_.push_back(std::make_unique<ScriptedHTTPSServer>(pki_.server(), entry.address, 443));
        });
        endpointServers_.back()->script(entry.target, {.status = 204});
        endpoints_.push_back(std::move(entry));
    }
}

TestWorld::~TestWorld() = default;

std::string TestWorld::addHost(const std::string& name) {
    if (nextAddress_ > 254) {
        throw std::runtime_error("test world: no documentation address left for " + name);
    }
    const std::string address = "198.51.100." + std::to_string(nextAddress_++);
    namespaces_->addInternetAddress(address + "/32");
    hosts_.emplace_back(address, name);
    writeHosts();
    return address;
}

ScriptedHTTPSServer& TestWorld::startHTTPSService(const std::string& name, std::uint16_t port) {
    const std::string address = addHost(name);
    namespaces_->runInInternet(
        [&] { services_.push_back(std::make_unique<ScriptedHTTPSServer>(pki_.server(), address, port)); });
    // The vector holds pointers, so this reference stays valid when later services make it grow.
    return *services_.back();
}

std::string TestWorld::hostsText() const {
    return files_.readFile("hosts");
}

void TestWorld::writeHosts() {
    // The whole text is rebuilt from hosts_ each time, loopback names first, so an entry must be
    // in hosts_ before this runs.
    std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
    for (const auto& [address, name] : hosts_) {
        text += address + "\t" + name + "\n";
    }
    // Rewritten in place: the bind mount holds this inode, so a new file would not be seen.
    files_.writeFile("hosts", text, 0644);
}

} // namespace quenvar::test
