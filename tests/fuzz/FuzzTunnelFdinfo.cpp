// Arbitrary bytes as a descriptor's fdinfo text: no crash, and a device name comes out only in the kernel's form.
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto device = quenvar::ProcTunnelOwnership::attachedDevice(text);
    if (device) {
        require(!device->empty() && device->size() <= 15);
        for (const char c : *device) {
            const auto byte = static_cast<unsigned char>(c);
            require(byte > 0x20 && byte != 0x7f && c != '/' && c != ':');
        }
        require(text.find(*device) != std::string_view::npos);
    }
    return 0;
}
