/*
 * Checks, writes and reads the name and index that identify a physical interface. `decode` goes
 * from size limit to structure scan to strict parse, and then builds the object through the same
 * constructor as other callers, so name and index rules hold however it was made.
 */
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

// Being `noreturn`, it lets `decode` use the pointers after its null check without another branch.
[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

// Accepts 1 to 2147483647; from 2147483648 up the cast turns negative.
bool isValidIndex(std::uint32_t index) noexcept {
    return static_cast<std::int32_t>(index) > 0;
}

} // namespace

bool isPhysicalInterfaceName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 15) {
        return false;
    }
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!plain) {
        return false;
    }
    // Matches beginnings, not whole names, so "tun0" is refused and so is a name like "local0".
    for (const std::string_view prefix : {"lo", "utun", "tun", "tap", "ipsec", "ppp"}) {
        if (name.starts_with(prefix)) {
            return false;
        }
    }
    return true;
}

NativeDesktopPhysicalIdentity::NativeDesktopPhysicalIdentity(std::string interfaceName, std::uint32_t interfaceIndex)
    : interfaceName_(std::move(interfaceName))
    , interfaceIndex_(interfaceIndex) {
    if (!isPhysicalInterfaceName(interfaceName_) || !isValidIndex(interfaceIndex_)) {
        refuse();
    }
}

// The index therefore comes first: {"interfaceIndex":4,"interfaceName":"eth0"}.
std::string NativeDesktopPhysicalIdentity::encoded() const {
    // nlohmann's objects keep their keys sorted.
    return nlohmann::json{{"interfaceName", interfaceName_}, {"interfaceIndex", interfaceIndex_}}.dump();
}

NativeDesktopPhysicalIdentity NativeDesktopPhysicalIdentity::decode(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumDocumentBytes) {
        refuse();
    }
    scanJSONStructure(bytes);
    const StrictValue document = readStrictJSON(bytes);
    if (document.kind() != StrictValueKind::object) {
        refuse();
    }
    const StrictObject& object = document.asObject();
    const StrictValue* name = object.find("interfaceName");
    const StrictValue* index = object.find("interfaceIndex");
    // Two members with both keys found means that there is no unknown key.
    if (object.size() != 2 || name == nullptr || index == nullptr) {
        refuse();
    }
    if (name->kind() != StrictValueKind::string || index->kind() != StrictValueKind::number) {
        refuse();
    }
    // Plain digits only: no fraction or exponent (4.0, 4e0) and no sign (-1, -0).
    const StrictNumber& number = index->asNumber();
    const std::string& digits = number.text();
    if (!number.isPlainInteger() || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) {
        refuse();
    }
    const std::optional<std::uint64_t> value = number.uint64();
    // Without this, 4294967297 would be cut to 1 by the cast below. Values from 2147483648 to
    // 4294967295 pass here and are refused by the constructor, as is 0.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
        refuse();
    }
    return NativeDesktopPhysicalIdentity(name->asString(), static_cast<std::uint32_t>(*value));
}

} // namespace quenvar
