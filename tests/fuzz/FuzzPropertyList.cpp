#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "QuenvarCore/format/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Any input either reads as a property list or fails with PropertyListError; anything else is a fault. What reads
// is written as a binary list that reads back and writes the same bytes again (bytes, not values: a NaN is unequal
// to itself).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quenvar::PropertyListLimits limits;
    limits.maxObjects = 1 << 14;
    limits.maxDecodedBytes = 1 << 20;
    quenvar::PropertyList value = quenvar::PropertyList::boolean(false);
    try {
        value = quenvar::readPropertyList(bytes, limits);
    } catch (const quenvar::PropertyListError&) {
        return 0;
    }
    // Shared objects of the input are written once per use, so the copy may be larger than the input was.
    quenvar::PropertyListLimits copyLimits = limits;
    copyLimits.maxBytes = std::size_t(1) << 30;
    const std::string written = quenvar::writeBinaryPropertyList(value);
    if (quenvar::writeBinaryPropertyList(quenvar::readBinaryPropertyList(written, copyLimits)) != written) {
        std::abort();
    }
    return 0;
}
