#pragma once

#include <string>
#include <vector>

namespace quenvar {

// The service's CDN-fronted profile: one VLESS outbound over XHTTP with TLS to the CDN ingress host. Everything
// here is fixed by the service; only the outbound's tag and the VLESS user id differ between subscriptions.
struct CDNProfileSettings {
    std::string host; // server address, TLS server name and XHTTP host (ServiceEndpoints::cdnIngressHost)
    int port = 443;
    std::string path;      // XHTTP path
    std::string xhttpMode; // XHTTP upload mode that CDNs pass through
    std::vector<std::string> alpn;
    std::string fingerprint;
    // The ingress addresses written as DNS host entries, and the socket's domain strategy that makes the core use
    // them: the core's own DNS may run through the tunnel it is about to build, so it must never look its server up.
    std::vector<std::string> ingressAddresses;
    std::string domainStrategy;

    static const CDNProfileSettings& standard();
};

} // namespace quenvar
