#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// A system tunnel interface as the protected runtime reports it, or as the helper finds it: "utun" followed by the
// plain decimal text of an unsigned 32-bit number, and an index from 1 to 2147483647.
struct NativeDesktopTunnelWitness {
    std::string interfaceName;
    std::uint32_t interfaceIndex = 0;

    // Throws NativeDesktopRuntimeFailure format unless the name and the index are valid.
    NativeDesktopTunnelWitness(std::string interfaceName, std::uint32_t interfaceIndex);

    static bool isValid(std::string_view interfaceName, std::uint32_t interfaceIndex) noexcept;

    // The runtime's witness reply once its core runs: 1..512 bytes, exactly {dnsTCP, dnsUDP, healthTCP,
    // interfaceIndex, interfaceName}, the three flags the JSON value true, the index a plain integer, then the
    // validating constructor. Throws NativeDesktopRuntimeFailure format; the strict scan's and reader's errors pass
    // through.
    static NativeDesktopTunnelWitness parse(std::string_view reply);
    // That reply with sorted keys and every flag true. Not validated: it describes what the runtime answers.
    static std::string encoded(std::string_view interfaceName, std::uint32_t interfaceIndex);

    friend bool operator==(const NativeDesktopTunnelWitness&, const NativeDesktopTunnelWitness&) = default;
};

// The runtime's witness reply while its listeners are up and no tunnel is asked for: 1..128 bytes, exactly
// {dnsTCP, dnsUDP, healthTCP}, each the JSON value true.
class NativeDesktopListenerWitness {
public:
    NativeDesktopListenerWitness() = delete;

    // Throws as NativeDesktopTunnelWitness::parse does.
    static void parse(std::string_view reply);
    static std::string encoded();
};

} // namespace quenvar
