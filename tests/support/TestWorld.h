#pragma once

#include "tests/support/NamespaceWorld.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPKI.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quenvar::test {

// The namespace world with the internet the helper expects (root only): the helper's two 204 endpoints as HTTPS
// servers in the internet namespace at documentation addresses, and in the client's mount namespace an /etc/hosts
// naming them and a CA bundle holding only the test CA, bind-mounted over the system's files. The helper's curl runs
// with "--disable" and an empty environment, so these are the only files it reads; the host's own stay untouched.
// Further service fakes get an address and a hosts line of their own. Construction throws std::runtime_error
// naming the step that failed.
class TestWorld {
public:
    static constexpr const char* hostsFile = "/etc/hosts";
    static constexpr const char* caBundle = "/etc/ssl/certs/ca-certificates.crt";

    struct Endpoint {
        std::string host;    // the name in the helper's URL
        std::string address; // its IPv4 documentation address in the internet namespace
        std::string url;     // the helper's URL
        std::string target;  // the URL's path, which the server answers with 204 and no body
    };

    // `tmpfsTrees` as for NamespaceWorld; `serviceNames`: the host names of further HTTPS fakes the test will start
    // (the test certificate names them and the endpoints).
    explicit TestWorld(std::vector<std::filesystem::path> tmpfsTrees = {}, std::vector<std::string> serviceNames = {});
    ~TestWorld();
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    const NamespaceWorld& namespaces() const noexcept { return *namespaces_; }
    const TestPKI& pki() const noexcept { return pki_; }
    // In the helper's order.
    const std::vector<Endpoint>& endpoints() const noexcept { return endpoints_; }
    ScriptedHTTPSServer& endpointServer(std::size_t index) { return *endpointServers_.at(index); }

    // The next free documentation address, added to the internet namespace and named `name` in the hosts file; for a
    // fake the test starts itself with namespaces().runInInternet.
    std::string addHost(const std::string& name);
    // An HTTPS fake at a new address named `name`, with the test certificate (which names only the endpoints and
    // `serviceNames`).
    ScriptedHTTPSServer& startHTTPSService(const std::string& name, std::uint16_t port = 443);

    // The hosts file's text as the client namespace sees it.
    std::string hostsText() const;

private:
    void writeHosts();

    TempDirectory files_;
    TestPKI pki_;
    std::unique_ptr<NamespaceWorld> namespaces_;
    std::vector<Endpoint> endpoints_;
    std::vector<std::pair<std::string, std::string>> hosts_; // address, name
    unsigned nextAddress_ = 10;
    std::vector<std::unique_ptr<ScriptedHTTPSServer>> endpointServers_;
    std::vector<std::unique_ptr<ScriptedHTTPSServer>> services_; // last: stopped first
};

} // namespace quenvar::test
