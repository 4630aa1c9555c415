/*
 * Turns the helper's small JSON reply into a port and password, or throws before an endpoint
 * exists. The steps run in a fixed order of size, object shape, port and password, because at()
 * and get_ref() are reached only once the key and its type are known.
 */
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

constexpr std::size_t maximumBytes = 128;
constexpr std::size_t passwordLength = 43;
constexpr std::size_t passwordBytes = 32;

[[noreturn]] void refuse() {
    throw NativeRoutingError(NativeRoutingError::Code::format);
}

} // namespace

NativeProbeEndpoint NativeProbeEndpoint::parse(std::string_view data) {
    if (data.empty() || data.size() > maximumBytes) {
        refuse();
    }
    // The plain parser, not the strict reader: the helper wrote this reply, and it is this small.
    const nlohmann::json value = nlohmann::json::parse(data.begin(), data.end());
    if (!value.is_object() || value.size() != 2 || !value.contains("port") || !value.contains("password")) {
        refuse();
    }
    const nlohmann::json& port = value.at("port");
    if (!port.is_number()) {
        refuse();
    }
    const double number = port.get<double>();
    // Reading the port as a double lets 1080.0 pass as 1080 while 1080.5 fails the trunc test. The
    // range test then makes the cast to uint16_t below lossless.
    if (!std::isfinite(number) || std::trunc(number) != number || number < 1025 || number > 65535) {
        refuse();
    }
    const nlohmann::json& password = value.at("password");
    if (!password.is_string()) {
        refuse();
    }
    const std::string& text = password.get_ref<const std::string&>();
    if (text.size() != passwordLength || containsNonBase64URLCharacter(text)) {
        refuse();
    }
    // 43 characters carry 258 bits, two more than 32 bytes need, so length and alphabet alone
    // would admit several spellings of the same bytes.
    const auto decoded = decodeCanonicalBase64URLUnpadded(text);
    if (!decoded || decoded->size() != passwordBytes) {
        refuse();
    }
    return {static_cast<std::uint16_t>(number), text};
}

} // namespace quenvar
