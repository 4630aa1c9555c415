#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// The rule for the name of the physical interface a protected attempt is bound to: 1 to 15 bytes of ASCII letters,
// digits and "_", not beginning with "lo", "utun", "tun", "tap", "ipsec" or "ppp" (compared case-sensitively). It is
// a wire rule shared with the other programs, so it stays as it is on Linux: it refuses "eth0.100" and "br-3f2a"
// but admits "wg0" and "docker0"; keeping those out is the interface type's job.
bool isPhysicalInterfaceName(std::string_view name) noexcept;

// The one physical interface through which the network was reached when a protected attempt began: its name and
// the system's index. Every value passed the rule above and has an index of 1 to 2,147,483,647.
class NativeDesktopPhysicalIdentity {
public:
    // Maximum bytes of a document `decode` reads.
    static constexpr std::size_t maximumDocumentBytes = 256;

    // Throws NativeDesktopRuntimeFailure format unless the name passes isPhysicalInterfaceName and the index, read
    // as a signed 32-bit number, is above 0.
    NativeDesktopPhysicalIdentity(std::string interfaceName, std::uint32_t interfaceIndex);

    const std::string& interfaceName() const noexcept { return interfaceName_; }
    std::uint32_t interfaceIndex() const noexcept { return interfaceIndex_; }

    // The JSON form with sorted keys and no white space: {"interfaceIndex":4,"interfaceName":"en0"}.
    std::string encoded() const;

    // Reads exactly that form, white space and member order free, at most 256 bytes. ClientFailure from the
    // structural scan (a duplicated key, too deep) and StrictJSONError from the JSON reader pass through unchanged;
    // every other refusal is NativeDesktopRuntimeFailure format. Nothing is trimmed or repaired.
    static NativeDesktopPhysicalIdentity decode(std::string_view bytes);

    friend bool operator==(const NativeDesktopPhysicalIdentity&, const NativeDesktopPhysicalIdentity&) = default;

private:
    std::string interfaceName_;
    std::uint32_t interfaceIndex_;
};

} // namespace quenvar
