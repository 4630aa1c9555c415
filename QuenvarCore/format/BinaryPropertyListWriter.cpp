/*
 * Turns a PropertyList tree into the bytes of a binary property list in two passes. ObjectList
 * first flattens the tree, giving each value and each dictionary key an index, so the object
 * count, and with it the reference width, is known before a byte is written. appendObject then
 * encodes the objects one after another while writeBinaryPropertyList records where each begins;
 * the offset table and trailer follow from those records. The list points into the caller's tree
 * instead of copying it, so the tree must stay unchanged until the bytes are complete.
 */
#include "QuenvarCore/format/BinaryPropertyListWriter.h"

#include "QuenvarCore/base/Unicode.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quenvar {
namespace {

constexpr std::string_view header = "bplist00";

// Smallest of the widths 1, 2, 4 and 8 that holds the value: 255 gives 1, 256 gives 2, 65536 gives
// 4. A width of three is left out because an integer's marker stores the width as a power of two.
unsigned widthFor(std::uint64_t value) {
    if (value <= 0xFF) {
        return 1;
    }
    if (value <= 0xFFFF) {
        return 2;
    }
    if (value <= 0xFFFFFFFF) {
        return 4;
    }
    return 8;
}

void appendBigEndian(std::string& out, std::uint64_t value, unsigned width) {
    // The test compares before it decrements, so the body sees width - 1 down to 0 and the
    // unsigned counter can reach zero without an endless loop. 0x1234 at width 2 gives 0x12, then
    // 0x34.
    for (unsigned byte = width; byte-- > 0;) {
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
    }
}

// One, two and four byte integers are unsigned in this format; everything else takes eight bytes, two's complement.
void appendInteger(std::string& out, std::int64_t value) {
    // A negative value needs all eight bytes: -1 cut to one byte would be 0xFF, which reads back
    // as 255.
    const unsigned width = value < 0 ? 8 : widthFor(static_cast<std::uint64_t>(value));
    const unsigned exponent = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    // The low nibble is the base-two logarithm of the width, so 300 becomes 0x11 0x01 0x2C.
    out.push_back(static_cast<char>(0x10 | exponent));
    appendBigEndian(out, static_cast<std::uint64_t>(value), width);
}

// A count fits the marker's low nibble below 15; from 15 on the nibble is 0xF and an integer object follows.
void appendMarker(std::string& out, unsigned kind, std::uint64_t count) {
    // With kind 0x5, a count of 14 gives the single byte 0x5E and a count of 20 gives 0x5F 0x10
    // 0x14.
    if (count < 15) {
        out.push_back(static_cast<char>((kind << 4) | count));
        return;
    }
    out.push_back(static_cast<char>((kind << 4) | 0xF));
    appendInteger(out, static_cast<std::int64_t>(count));
}

void appendDouble(std::string& out, unsigned marker, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out.push_back(static_cast<char>(marker));
    appendBigEndian(out, bits, 8);
}

void appendString(std::string& out, std::string_view text) {
    // Checked before anything is appended, so a refused text adds no bytes, and the decoding
    // further down works on valid input only.
    if (!unicode::isValidUtf8(text)) {
        throw PropertyListError("binary property list: a text is not valid UTF-8");
    }
    bool ascii = true;
    for (char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        appendMarker(out, 0x5, text.size());
        out.append(text);
        return;
    }
    std::vector<std::uint16_t> units;
    for (char32_t scalar : unicode::scalars(text)) {
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten
            // 0xDE00.
            units.push_back(static_cast<std::uint16_t>(0xD800 + (scalar >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(scalar));
        }
    }
    // The count is in 16-bit units, not bytes or characters, so a character above U+FFFF counts
    // twice.
    appendMarker(out, 0x6, units.size());
    for (std::uint16_t unit : units) {
        appendBigEndian(out, unit, 2);
    }
}

// The tree as a list of objects: each value once, a dictionary's key strings as objects of their own.
class ObjectList {
public:
    // Exactly one of value and key is set, and both are borrowed from the tree being written.
    struct Object {
        const PropertyList* value = nullptr;
        const std::string* key = nullptr;      // set for a dictionary key
        std::vector<std::uint64_t> references; // keys then values for a dictionary
    };

    // The value takes its index before its children do, which puts the top object at 0. For {a: 1,
    // b: 2} the dictionary is 0, key a 1, its value 2, key b 3 and its value 4; the dictionary's
    // references become 1, 3, 2, 4.
    std::uint64_t add(const PropertyList& value) {
        const std::uint64_t index = objects_.size();
        objects_.push_back({&value, nullptr, {}});
        std::vector<std::uint64_t> references;
        if (const PropertyList::Dictionary* entries = value.asDictionary()) {
            std::unordered_set<std::string_view> keys;
            std::vector<std::uint64_t> values;
            for (const PropertyList::Entry& entry : *entries) {
                if (!keys.insert(entry.key).second) {
                    throw PropertyListError("binary property list: duplicate dictionary key");
                }
                references.push_back(objects_.size());
                objects_.push_back({nullptr, &entry.key, {}});
                values.push_back(add(entry.value));
            }
            references.insert(references.end(), values.begin(), values.end());
        } else if (const PropertyList::Array* items = value.asArray()) {
            for (const PropertyList& item : *items) {
                references.push_back(add(item));
            }
        }
        // Not kept as a reference across the recursion above: the list may have moved.
        objects_[index].references = std::move(references);
        return index;
    }

    const std::vector<Object>& objects() const noexcept { return objects_; }

private:
    std::vector<Object> objects_;
};

void appendObject(std::string& out, const ObjectList::Object& object, unsigned referenceSize) {
    if (object.key != nullptr) {
        appendString(out, *object.key);
        return;
    }
    const PropertyList& value = *object.value;
    auto appendReferences = [&] {
        for (std::uint64_t reference : object.references) {
            appendBigEndian(out, reference, referenceSize);
        }
    };
    switch (value.type()) {
    case PropertyList::Type::dictionary:
        appendMarker(out, 0xD, value.asDictionary()->size());
        appendReferences();
        break;
    case PropertyList::Type::array:
        appendMarker(out, 0xA, value.asArray()->size());
        appendReferences();
        break;
    case PropertyList::Type::string:
        appendString(out, *value.asString());
        break;
    case PropertyList::Type::integer:
        appendInteger(out, *value.asInteger());
        break;
    case PropertyList::Type::real:
        appendDouble(out, 0x23, *value.asReal());
        break;
    case PropertyList::Type::boolean:
        // A boolean is its marker byte alone, with no payload behind it.
        out.push_back(*value.asBoolean() ? '\x09' : '\x08');
        break;
    case PropertyList::Type::data: {
        const PropertyList::Data& bytes = *value.asData();
        appendMarker(out, 0x4, bytes.size());
        out.append(bytes.begin(), bytes.end());
        break;
    }
    case PropertyList::Type::date:
        appendDouble(out, 0x33, value.asDate()->secondsSinceReferenceDate);
        break;
    }
}

} // namespace

std::string writeBinaryPropertyList(const PropertyList& value) {
    ObjectList list;
    list.add(value);
    const std::vector<ObjectList::Object>& objects = list.objects();
    // The list holds at least the top object, so the subtraction cannot wrap. The highest index
    // decides the width: 256 objects still use one-byte references.
    const unsigned referenceSize = widthFor(objects.size() - 1);

    std::string out(header);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects.size());
    for (const ObjectList::Object& object : objects) {
        offsets.push_back(out.size());
        appendObject(out, object, referenceSize);
    }
    const std::uint64_t tableOffset = out.size();
    // Objects are appended in order, so the last offset is the largest and its width suits the
    // whole table.
    const unsigned offsetSize = widthFor(offsets.back());
    for (std::uint64_t offset : offsets) {
        appendBigEndian(out, offset, offsetSize);
    }
    // Trailer: five unused bytes, the sort version, both sizes, the object count, the top object (the first one)
    // and where the offset table begins.
    out.append(6, '\0');
    // These two widths land at bytes 6 and 7 of the trailer, and the three eight-byte numbers
    // after them fill it to 32.
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(referenceSize));
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

} // namespace quenvar
