#pragma once

#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "helper/ConfigurationHardening.h"
#include "helper/LocalInbounds.h"
#include "tests/unit/config/LocationFixtures.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quenvar::test {

// Bytes counting up from a start: every draw differs from the last, and a test can tell them apart.
class CountingBytes final : public RandomSource {
public:
    explicit CountingBytes(unsigned char start = 1)
        : next_(start) {}
    void fill(unsigned char* bytes, std::size_t count) override {
        for (std::size_t index = 0; index < count; ++index) {
            bytes[index] = next_++;
        }
    }

private:
    unsigned char next_;
};

// An outbound the bootstrap core may dial: vless over REALITY and xhttp.
inline nlohmann::json realityOutbound() {
    return {
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", "198.51.100.30"},
             {"port", 443},
             {"users", {{{"id", "8B6F3C1E-2E61-4F55-9B1B-1D2C3E4F5A6B"}, {"encryption", "none"}}}}}}}}},
        {"streamSettings",
         {{"network", "xhttp"},
          {"security", "reality"},
          {"realitySettings", {{"serverName", "bootstrap.quenvar.net"}, {"publicKey", "key"}, {"shortId", "5f3a"}}},
          {"xhttpSettings", {{"path", "/bootstrap"}}}}},
    };
}

// The core configuration the helper hands the runtime for a protected connect: the configuration builder's document
// for the location, its backend block removed, for sing-box one password-protected SOCKS inbound on 10889 in place
// of the tun inbound, then the subscription DNS, the DNS inbound on 10891, the health inbound on 10890 and the backup
// resolvers, as the helper adds them.
inline std::string protectedCoreDocument(ConnectionBackend backend,
                                         const nlohmann::json& location = fixtures::realityXHTTPLocation()) {
    const std::string password = "0D3B7E4A-1C2F-4E5D-8A9B-0C1D2E3F4A5B8B6F3C1E-2E61-4F55-9B1B-1D2C3E4F5A6B";
    HelperBackendSettings settings;
    settings.mode = backend;
    nlohmann::json built = nlohmann::json::parse(makeRuntimeConfiguration(location.dump(), settings, {}));
    built.erase("quenvarBackend");
    std::string document = built.dump();
    if (backend == ConnectionBackend::singBoxTUN) {
        document = makeSocksRuntimeConfiguration(document, "eth0", password, true, 10889);
    }
    document = hardenSubscriptionDNS(document);
    document = addSystemDNSInbound(document, 10891);
    document = addHealthInbound(document, password, 10890);
    return addBackupDNSServers(document);
}

} // namespace quenvar::test
