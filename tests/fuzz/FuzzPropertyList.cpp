#include "QuenvarCore/format/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any input either reads as a property list or fails with PropertyListError; anything else is a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quenvar::PropertyListLimits limits;
    limits.maxObjects = 1 << 14;
    limits.maxDecodedBytes = 1 << 20;
    try {
        quenvar::PropertyList value = quenvar::readPropertyList(bytes, limits);
        (void)value.type();
    } catch (const quenvar::PropertyListError&) {
    }
    return 0;
}
