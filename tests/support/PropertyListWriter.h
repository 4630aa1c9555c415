#pragma once

#include "QuenvarCore/format/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::test {

// Writes binary property lists object by object, so that a test can build what the library's writer never makes:
// references out of range, cycles, bad markers, shared objects.
class BinaryPropertyListWriter {
public:
    explicit BinaryPropertyListWriter(unsigned referenceSize = 2)
        : referenceSize_(referenceSize) {}

    // Adds an encoded object and returns its index.
    std::size_t add(std::string encoded);
    void replace(std::size_t index, std::string encoded) { objects_.at(index) = std::move(encoded); }

    std::string array(const std::vector<std::uint64_t>& references) const;
    std::string dictionary(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& keyValueReferences) const;
    static std::string asciiString(std::string_view text);
    static std::string utf16String(std::u16string_view text);
    static std::string integer(std::int64_t value);

    // Header, objects, offset table and trailer.
    std::string finish(std::uint64_t topObject) const;

private:
    std::string references(const std::vector<std::uint64_t>& indexes) const;

    unsigned referenceSize_;
    std::vector<std::string> objects_;
};

// The value's XML elements alone.
void writeXmlValue(std::string& out, const PropertyList& value);
// An XML document with the usual declaration and DOCTYPE line.
std::string xmlPropertyList(const PropertyList& value);

} // namespace quenvar::test

namespace quenvar {
// Lets a failed comparison show the value as XML.
void PrintTo(const PropertyList& value, std::ostream* out);
} // namespace quenvar
