#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeServerReply.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

// The routing API's readers of outside text: the strict object reader with its timestamps, the Date header, the
// version scanner and the route configuration rules. Each either reads or fails with its named error; a date that
// parses formats back to itself, and a chosen whitelist-bypass configuration is one object.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const quenvar::StrictObject object = quenvar::nativeJSONObject(bytes, 65536);
        for (const quenvar::StrictMember& member : object.members()) {
            try {
                (void)quenvar::nativeUnixSeconds(&member.value);
            } catch (const quenvar::NativeRoutingError&) {
            }
        }
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    try {
        (void)quenvar::nativeRealityServerName(bytes);
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    try {
        const nlohmann::json configuration = nlohmann::json::parse(bytes.begin(), bytes.end());
        for (const bool restricted : {false, true}) {
            try {
                quenvar::validateNativeRouteConfiguration(configuration, restricted);
            } catch (const quenvar::NativeRoutingError&) {
            }
        }
    } catch (const nlohmann::json::exception&) {
    }
    try {
        if (const auto chosen = quenvar::whitelistBypassConfigurations(bytes)) {
            if (!nlohmann::json::parse(*chosen).is_object()) {
                std::abort();
            }
        }
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const nlohmann::json::exception&) {
    }
    if (const auto seconds = quenvar::parseIMFFixdate(bytes)) {
        if (quenvar::formatIMFFixdate(*seconds) != std::string(bytes)) {
            std::abort();
        }
    }
    try {
        (void)quenvar::nativeServerSeconds(bytes, std::nullopt);
    } catch (const quenvar::NativeRoutingError&) {
    }
    const std::size_t split = size / 2;
    (void)quenvar::nativeVersionHeaders(bytes.substr(0, split), bytes.substr(split), "macos");
    return 0;
}
