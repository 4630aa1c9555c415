// The helper runs the allow-list on documents from a local peer: no input may crash it, a document it accepts must
// be accepted again once written back, compact or pretty-printed, so the application and the helper agree, and the
// helper must bind every leg of an accepted document to the physical interface. Read as a location, the input must
// never make the builder write a document the allow-list refuses for a part the builder itself made.
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "helper/LocalInbounds.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view physicalInterface = "eth0";

bool accepted(std::string_view bytes) {
    try {
        quenvar::validateHelperConfiguration(bytes);
        return true;
    } catch (const quenvar::SystemError& error) {
        if (error.domain() != quenvar::errorDomain::helperConfiguration || error.code() != 1) {
            std::abort();
        }
        return false;
    }
}

// Every leg of every vless and freedom outbound carries the physical interface, and no key got a second spelling.
void requireEveryLegBound(std::string_view bytes) {
    const std::string runtime = quenvar::makeSocksRuntimeConfiguration(bytes, physicalInterface, std::string(72, 'A'),
                                                                       true, quenvar::localSocksPort);
    quenvar::validateJSONStructure(runtime);
    const auto document = nlohmann::json::parse(runtime);
    for (const auto& outbound : document.at("outbounds")) {
        const std::string_view protocol = quenvar::stringMember(outbound, "protocol");
        if (protocol != "vless" && protocol != "freedom") {
            continue;
        }
        const auto legs = quenvar::streamSettingsLegs(outbound);
        if (!legs || legs->empty()) {
            std::abort();
        }
        for (const nlohmann::json* leg : *legs) {
            const nlohmann::json* sockopt = quenvar::findFoldedMember(*leg, "sockopt");
            if (sockopt == nullptr || quenvar::stringMember(*sockopt, "interface") != physicalInterface) {
                std::abort();
            }
        }
    }
}

// The rule the allow-list names in its debug line; the builder runs it last and passes its refusal on.
std::string& lastRefusedRule() {
    static std::string rule;
    return rule;
}

void recordRefusedRules() {
    static const bool installed = [] {
        quenvar::DebugLog::setSink([](quenvar::DebugLog::Component, std::string_view line) {
            constexpr std::string_view prefix = "helper-configuration.refused; rule=";
            if (line.substr(0, prefix.size()) == prefix) {
                lastRefusedRule() = std::string(line.substr(prefix.size()));
            }
        });
        return true;
    }();
    (void)installed;
}

// The builder passes the location's own parts on for the allow-list to judge (protocol spellings, transports,
// socket options, sniffing keys); the rest of what it writes must pass.
void requireBuilderOutputPasses(std::string_view location) {
    constexpr std::array<std::string_view, 5> builtParts = {"strict-json-object", "top-level-keys", "log-block",
                                                            "backend-block", "sanitize"};
    recordRefusedRules();
    for (quenvar::ConnectionBackend mode : quenvar::allConnectionBackends) {
        lastRefusedRule().clear();
        std::string bytes;
        try {
            bytes = quenvar::makeRuntimeConfiguration(
                location, {mode, quenvar::AppRoutingMode::bypass, {"/usr/bin/firefox"}}, {});
        } catch (const quenvar::SystemError& error) {
            if (error.domain() == quenvar::errorDomain::helperConfiguration) {
                for (std::string_view part : builtParts) {
                    if (lastRefusedRule() == part) {
                        std::abort();
                    }
                }
            }
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (!accepted(bytes) || !accepted(nlohmann::json::parse(bytes).dump())) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    requireBuilderOutputPasses(bytes);
    if (!accepted(bytes)) {
        return 0;
    }
    const auto document = nlohmann::json::parse(bytes);
    if (!accepted(document.dump()) || !accepted(document.dump(2))) {
        std::abort();
    }
    requireEveryLegBound(bytes);
    return 0;
}
