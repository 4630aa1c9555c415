/*
 * Supplies the fixed values of the CDN profile, built once on first use from the service endpoints
 * and then shared by reference until the process ends.
 */
#include "QuenvarCore/config/ServiceSettings.h"

#include "QuenvarCore/base/Paths.h"

namespace quenvar {

const CDNProfileSettings& CDNProfileSettings::standard() {
    static const CDNProfileSettings settings{
        .host = ServiceEndpoints::standard().cdnIngressHost,
        .port = 443,
        .path = "/quenvar-edge",
        .xhttpMode = "packet-up",
        .alpn = {"h2", "http/1.1"},
        .fingerprint = "chrome",
        .ingressAddresses = {"198.51.100.20", "2001:db8::20"},
        .domainStrategy = "UseIP",
    };
    return settings;
}

} // namespace quenvar
