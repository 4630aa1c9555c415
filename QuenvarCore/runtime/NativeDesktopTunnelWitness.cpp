/*
 * Reads and writes the two JSON replies that report listeners being up, one of them with a tunnel
 * interface as well. Both parsers go through the same bounded read with an exact key set and the
 * same flag check. The tunnel parser then hands name and index to the constructor, which refuses
 * an invalid pair, while the encoders share one text for the flags.
 */
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/format/JSONStringWriter.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"

#include <initializer_list>
#include <limits>

namespace quenvar {
namespace {

// The longest encoding of a valid tunnel is 107 bytes and the listener encoding is 46, so both
// limits leave room.
constexpr std::size_t tunnelReplyLimit = 512;
constexpr std::size_t listenerReplyLimit = 128;

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
}

// 1..limit bytes, scanned, read, and an object with exactly these keys.
StrictObject readReply(std::string_view reply, std::size_t limit, std::initializer_list<std::string_view> keys) {
    // The size is checked before the text is parsed, which bounds the parser's work.
    if (reply.empty() || reply.size() > limit) {
        refuse();
    }
    StrictObject object = runtimeDocument::readObject(reply);
    runtimeDocument::requireKeys(object, keys);
    return object;
}

void requireListenersUp(const StrictObject& object) {
    for (const std::string_view key : {"dnsTCP", "dnsUDP", "healthTCP"}) {
        runtimeDocument::requireTrue(object, key);
    }
}

// These keys sort before interfaceIndex and interfaceName, so the encoders can append this text
// first and still have sorted keys.
constexpr std::string_view listenerMembers = "\"dnsTCP\":true,\"dnsUDP\":true,\"healthTCP\":true";

} // namespace

// The check reads the members, since the name parameter has already been moved from.
NativeDesktopTunnelWitness::NativeDesktopTunnelWitness(std::string name, std::uint32_t index)
    : interfaceName(std::move(name))
    , interfaceIndex(index) {
    if (!isValid(interfaceName, interfaceIndex)) {
        refuse();
    }
}

bool NativeDesktopTunnelWitness::isValid(std::string_view name, std::uint32_t index) noexcept {
    if (index < 1 || index > 2147483647u || !name.starts_with("utun")) {
        return false;
    }
    // The prefix test above guarantees four characters, so substr cannot throw out of this
    // noexcept function.
    const std::string_view unit = name.substr(4);
    // Canonical decimal only: "utun0" but not "utun01", "utun+1" or an empty unit.
    if (unit.empty() || unit.size() > 10 || (unit.size() > 1 && unit.front() == '0')) {
        return false;
    }
    // Ten digits at most fit easily in 64 bits, so the sum cannot overflow before the final
    // comparison: "utun4294967295" passes, "utun4294967296" does not.
    std::uint64_t value = 0;
    for (const char c : unit) {
        if (!isAsciiDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= std::numeric_limits<std::uint32_t>::max();
}

NativeDesktopTunnelWitness NativeDesktopTunnelWitness::parse(std::string_view reply) {
    const StrictObject object =
        readReply(reply, tunnelReplyLimit, {"interfaceName", "interfaceIndex", "dnsTCP", "dnsUDP", "healthTCP"});
    std::string name = runtimeDocument::stringField(object, "interfaceName");
    const std::uint64_t index = runtimeDocument::integerField(object, "interfaceIndex");
    // Checked before the narrowing cast, which would turn 4294967297 into the valid index 1.
    if (index > std::numeric_limits<std::uint32_t>::max()) {
        refuse();
    }
    requireListenersUp(object);
    return NativeDesktopTunnelWitness(std::move(name), static_cast<std::uint32_t>(index));
}

// The name is not validated here, so it goes through the JSON writer for escaping.
std::string NativeDesktopTunnelWitness::encoded(std::string_view name, std::uint32_t index) {
    std::string out = "{";
    out += listenerMembers;
    out += ",\"interfaceIndex\":";
    out += std::to_string(index);
    out += ",\"interfaceName\":";
    appendJSONString(out, name);
    out += '}';
    return out;
}

// There is no value to hand back: returning without an exception is the positive answer.
void NativeDesktopListenerWitness::parse(std::string_view reply) {
    requireListenersUp(readReply(reply, listenerReplyLimit, {"dnsTCP", "dnsUDP", "healthTCP"}));
}

std::string NativeDesktopListenerWitness::encoded() {
    return "{" + std::string(listenerMembers) + "}";
}

} // namespace quenvar
