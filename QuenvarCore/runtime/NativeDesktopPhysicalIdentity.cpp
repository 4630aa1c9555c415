#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include "QuenvarCore/format/JSONStringWriter.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

namespace quenvar {
namespace {

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

bool isValidIndex(std::uint32_t index) noexcept {
    return static_cast<std::int32_t>(index) > 0;
}

} // namespace

NativeDesktopPhysicalIdentity::NativeDesktopPhysicalIdentity(std::string name, std::uint32_t index)
    : interfaceName(std::move(name))
    , interfaceIndex(index) {
    if (!isPhysicalInterfaceName(interfaceName) || !isValidIndex(interfaceIndex)) {
        refuse();
    }
}

std::string NativeDesktopPhysicalIdentity::encoded() const {
    std::string out = "{\"interfaceIndex\":" + std::to_string(interfaceIndex) + ",\"interfaceName\":";
    appendJSONString(out, interfaceName);
    out += '}';
    return out;
}

NativeDesktopPhysicalIdentity NativeDesktopPhysicalIdentity::decode(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 256) {
        refuse();
    }
    scanJSONStructure(bytes);
    const StrictValue value = readStrictJSON(bytes);
    if (value.kind() != StrictValueKind::object || value.asObject().size() != 2) {
        refuse();
    }
    const StrictObject& object = value.asObject();
    const StrictValue* name = object.find("interfaceName");
    const StrictValue* index = object.find("interfaceIndex");
    if (name == nullptr || index == nullptr || name->kind() != StrictValueKind::string ||
        index->kind() != StrictValueKind::number || !index->asNumber().isPlainInteger() ||
        index->asNumber().text().front() == '-') {
        refuse();
    }
    const std::optional<std::uint64_t> number = index->asNumber().uint64();
    if (!number || *number > 0xFFFFFFFFu) {
        refuse();
    }
    return NativeDesktopPhysicalIdentity(name->asString(), static_cast<std::uint32_t>(*number));
}

bool isPhysicalInterfaceName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 15) {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            return false;
        }
    }
    for (const std::string_view prefix : {"lo", "utun", "tun", "tap", "ipsec", "ppp"}) {
        if (name.starts_with(prefix)) {
            return false;
        }
    }
    return true;
}

} // namespace quenvar
