#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "QuenvarCore/format/PropertyList.h"
#include "tests/support/PropertyListWriter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Text an XML property list carries unchanged: XML 1.0 characters, and no carriage return (the parser turns line
// ends into line feeds).
bool xmlCarries(std::string_view text) {
    if (!quenvar::unicode::isValidUtf8(text)) {
        return false;
    }
    for (const char32_t scalar : quenvar::unicode::scalars(text)) {
        if ((scalar < 0x20 && scalar != '\t' && scalar != '\n') || scalar == 0xFFFE || scalar == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// What the tests' XML writer can write so that it reads back: finite reals, and dates of whole seconds from the year
// 1 to 9999.
bool xmlCarries(const quenvar::PropertyList& value) {
    if (const auto* entries = value.asDictionary()) {
        for (const auto& entry : *entries) {
            if (!xmlCarries(entry.key) || !xmlCarries(entry.value)) {
                return false;
            }
        }
        return true;
    }
    if (const auto* items = value.asArray()) {
        for (const auto& item : *items) {
            if (!xmlCarries(item)) {
                return false;
            }
        }
        return true;
    }
    if (const auto* text = value.asString()) {
        return xmlCarries(*text);
    }
    if (const auto* number = value.asReal()) {
        return std::isfinite(*number);
    }
    if (const auto* date = value.asDate()) {
        const double seconds = date->secondsSinceReferenceDate;
        return std::trunc(seconds) == seconds && seconds >= -63'113'904'000.0 && seconds <= 252'423'993'599.0;
    }
    return true;
}

} // namespace

// Any input either reads as a property list or fails with PropertyListError; anything else is a fault. What reads
// is written as a binary list that reads back and writes the same bytes again (bytes, not values: a NaN is unequal
// to itself), and, where XML can carry it, as an XML list that reads back to the same binary bytes.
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
    if (xmlCarries(value)) {
        quenvar::PropertyListLimits xmlLimits = copyLimits;
        xmlLimits.maxObjects = std::size_t(1) << 24;
        xmlLimits.maxDecodedBytes = std::size_t(1) << 30;
        const std::string xml = quenvar::test::xmlPropertyList(value);
        if (quenvar::writeBinaryPropertyList(quenvar::readPropertyList(xml, xmlLimits)) != written) {
            std::abort();
        }
    }
    return 0;
}
