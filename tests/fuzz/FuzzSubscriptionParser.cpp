// Arbitrary bytes as a subscription body: nothing may crash, the only failures are the parser's three, every
// configuration it gives is a strict JSON object in its one written form with the proxy outbound first, and every
// location's name and kinds are what the location record makes of them.
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/LocationText.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/subscription/SubscriptionParser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

using namespace quenvar;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<Location> locations;
    try {
        locations = SubscriptionParser::locations(body);
    } catch (const ClientFailure& failure) {
        require(failure.code() == ClientFailureCode::size || failure.code() == ClientFailureCode::format ||
                failure.code() == ClientFailureCode::ambiguousProfile);
        return 0;
    }
    require(!locations.empty());
    for (const Location& location : locations) {
        validateJSONStructure(location.configuration);
        const auto configuration = nlohmann::json::parse(location.configuration);
        require(configuration.is_object());
        require(configuration.dump() == location.configuration);
        const auto& proxy = configuration.at("outbounds").at(0);
        require(proxy.at("tag") == "proxy" && proxy.at("protocol") == "vless");
        require(configuration.value("remarks", "") == location.name);
        require(location.name.size() <= 1024 && unicode::isPlainText(location.name));
        const std::string shown = locationName(location.name);
        require(location.automatic == isAutomaticSelectionName(shown));
        require(location.mobile == isAllowlistBypassName(shown));
        require(location.detail.empty());
    }
    return 0;
}
