/*
 * Reads property lists, binary or XML, into PropertyList trees and holds that type's factories,
 * lookup and comparison. readPropertyList picks a reader from the first bytes. BinaryReader checks
 * the trailer and then follows object references recursively from the top object; XmlReader is
 * driven by expat, whose callbacks push, fill and pop a stack of open elements. Both charge built
 * values and decoded bytes to a Budget, bound the nesting and refuse repeated keys through KeySet,
 * reporting a refusal as PropertyListError. A reader holds the state of one document, so each call
 * makes a new one.
 */
#include "QuenvarCore/format/PropertyList.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Base64.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <expat.h>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

namespace quenvar {

PropertyList::PropertyList(Value value)
    : value_(std::move(value)) {}

PropertyList PropertyList::dictionary(Dictionary entries) {
    // Here and in the other factories the alternative is named outright instead of being picked by
    // conversion, so an integer, a real and a boolean cannot slip into one another's place.
    return PropertyList(Value(std::in_place_type<Dictionary>, std::move(entries)));
}
PropertyList PropertyList::array(Array items) {
    return PropertyList(Value(std::in_place_type<Array>, std::move(items)));
}
PropertyList PropertyList::string(std::string text) {
    return PropertyList(Value(std::in_place_type<std::string>, std::move(text)));
}
PropertyList PropertyList::integer(std::int64_t value) {
    return PropertyList(Value(std::in_place_type<std::int64_t>, value));
}
PropertyList PropertyList::real(double value) {
    return PropertyList(Value(std::in_place_type<double>, value));
}
PropertyList PropertyList::boolean(bool value) {
    return PropertyList(Value(std::in_place_type<bool>, value));
}
PropertyList PropertyList::data(Data bytes) {
    return PropertyList(Value(std::in_place_type<Data>, std::move(bytes)));
}
PropertyList PropertyList::date(Date value) {
    return PropertyList(Value(std::in_place_type<Date>, value));
}

// A linear search. Null means either that this is not a dictionary or that the key is absent.
// dictionary() does not check for repeated keys; if there are any, the first one wins. The result
// points into this value's own entries.
const PropertyList* PropertyList::find(std::string_view key) const noexcept {
    const Dictionary* entries = asDictionary();
    if (entries == nullptr) {
        return nullptr;
    }
    for (const Entry& entry : *entries) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

// Values of different alternatives are unequal, so integer 1 does not equal real 1.0.
bool operator==(const PropertyList& left, const PropertyList& right) {
    return left.value_ == right.value_;
}

namespace {

// Being noreturn lets functions such as BinaryReader::real() end in a call to it without a return
// value.
[[noreturn]] void fail(std::string_view what) {
    throw PropertyListError(std::string(what));
}

// An input of exactly maxBytes passes. Both read() methods call this first, before any work that
// grows with the input.
void checkSize(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.size() > limits.maxBytes) {
        fail("property list: larger than the limit");
    }
}

// Budget of built values and decoded bytes shared by both readers.
class Budget {
public:
    explicit Budget(const PropertyListLimits& limits)
        : limits_(limits) {}

    void addValue() {
        // Counted before the comparison, so exactly maxObjects values pass and the next one fails.
        if (++values_ > limits_.maxObjects) {
            fail("property list: too many values");
        }
    }
    void addBytes(std::size_t count) {
        // decodedBytes_ stays at or below the limit, so this subtraction cannot wrap, whereas
        // adding a huge count to it could. With a limit of 100 and 90 used, a count of 10 passes
        // and 11 fails.
        if (count > limits_.maxDecodedBytes - decodedBytes_) {
            fail("property list: too much decoded text or data");
        }
        decodedBytes_ += count;
    }

private:
    // Borrowed, so the caller's limits must outlive the reader.
    const PropertyListLimits& limits_;
    std::size_t values_ = 0;
    std::size_t decodedBytes_ = 0;
};

// Keys are compared as decoded text: two spellings of one key in a file are the same key.
class KeySet {
public:
    void insert(const std::string& key) {
        if (!keys_.insert(key).second) {
            fail("property list: duplicate dictionary key");
        }
    }

private:
    // Holds copies because both readers move or drop the key text soon after inserting it; views
    // would dangle.
    std::unordered_set<std::string> keys_;
};

// Expects a code point that is not a surrogate, which utf16String() makes sure of. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// ---- binary ----------------------------------------------------------------------------------------------------

constexpr std::string_view binaryMagic = "bplist00";
// read() ignores the first six bytes, takes the two widths from bytes 6 and 7, and the object
// count, top object and table offset as eight-byte numbers from 8, 16 and 24.
constexpr std::size_t trailerSize = 32;

// Zero has to be refused because read() and references() divide by these widths, and more than
// eight bytes would not fit the 64-bit result of readUnsigned().
bool isValidWidth(unsigned width) {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// Decodes by random access: read() takes the widths, the count and the table position from the
// trailer, and object() relies on them, unchanged, for the rest of the run. Object data is
// confined to the bytes before the offset table. Methods that decode a payload take position by
// value, while count() and references() advance it past a length.
class BinaryReader {
public:
    BinaryReader(std::string_view bytes, const PropertyListLimits& limits)
        : bytes_(bytes)
        , limits_(limits)
        , budget_(limits) {}

    PropertyList read() {
        checkSize(bytes_, limits_);
        // At least 41 bytes: 8 of header, 1 of object data and 32 of trailer. This keeps the
        // subtraction below from wrapping and the trailer reads in bounds.
        if (bytes_.size() < binaryMagic.size() + 1 + trailerSize) {
            fail("binary property list: truncated");
        }
        if (bytes_.substr(0, binaryMagic.size()) != binaryMagic) {
            fail("binary property list: bad header");
        }
        std::size_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = byteAt(trailer + 6);
        refSize_ = byteAt(trailer + 7);
        std::uint64_t objectCount = readUnsigned(trailer + 8, 8);
        std::uint64_t topObject = readUnsigned(trailer + 16, 8);
        std::uint64_t tableOffset = readUnsigned(trailer + 24, 8);
        if (!isValidWidth(offsetSize_) || !isValidWidth(refSize_)) {
            fail("binary property list: bad offset or reference size");
        }
        // This limits the declared objects; the budget separately limits the values built, which
        // can be more when objects are shared.
        if (objectCount == 0 || objectCount > limits_.maxObjects) {
            fail("binary property list: object count out of range");
        }
        if (topObject >= objectCount) {
            fail("binary property list: top object out of range");
        }
        // Objects lie between the header and the offset table; the table ends where the trailer begins.
        if (tableOffset <= binaryMagic.size() || tableOffset > trailer ||
            objectCount > (trailer - tableOffset) / offsetSize_) {
            fail("binary property list: offset table out of range");
        }
        // From here on an index below objectCount_ has a whole table entry in front of the
        // trailer, which lets objectOffset() read it unchecked. The count was compared with a
        // quotient because count times width could wrap: 10 bytes of room with four-byte offsets
        // allow 2 entries.
        objectCount_ = objectCount;
        tableOffset_ = static_cast<std::size_t>(tableOffset);
        return object(topObject, 0);
    }

private:
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed.
    unsigned byteAt(std::size_t position) const { return static_cast<unsigned char>(bytes_[position]); }

    // Callers check the bounds first.
    std::uint64_t readUnsigned(std::size_t position, unsigned width) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            // Big-endian: 0x01 0x2C gives 1, then 256 + 44 = 300.
            value = (value << 8) | byteAt(position + i);
        }
        return value;
    }

    // Fails unless count bytes follow position inside the object area.
    void need(std::size_t position, std::uint64_t count) const {
        // The position is tested first so that the subtraction cannot wrap. A position right at
        // the table passes with a count of zero, as for an empty string that ends the object area.
        if (position > tableOffset_ || count > tableOffset_ - position) {
            fail("binary property list: object runs past its area");
        }
    }

    // The index must already be below objectCount_. Since the offset has to lie before the table,
    // the caller can read the marker there without another check.
    std::size_t objectOffset(std::uint64_t index) const {
        std::uint64_t offset = readUnsigned(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
        if (offset < binaryMagic.size() || offset >= tableOffset_) {
            fail("binary property list: object offset out of range");
        }
        return static_cast<std::size_t>(offset);
    }

    // The count in the marker's low nibble, or the integer object after the marker when the nibble is 0xF.
    std::uint64_t count(unsigned nibble, std::size_t& position) const {
        if (nibble != 0xF) {
            return nibble;
        }
        need(position, 1);
        unsigned marker = byteAt(position);
        // A low nibble up to 3 means at most eight bytes, which is what the 64-bit result holds.
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) {
            fail("binary property list: bad length");
        }
        unsigned width = 1u << (marker & 0xF);
        need(position + 1, width);
        std::uint64_t value = readUnsigned(position + 1, width);
        // Leaves position at the first payload byte. For 0x5F 0x10 0x14 it starts at the 0x10,
        // returns 20 and moves on by 2.
        position += 1 + width;
        return value;
    }

    // Does no bounds check: references() has already proved that the whole run of references fits.
    std::uint64_t reference(std::size_t position) const { return readUnsigned(position, refSize_); }

    // Decodes one object, recursing through array() and dictionary(). Results are not cached, so
    // an object referenced from ten places is built ten times and charged ten times; that charge
    // is what bounds the growth when a small file shares objects heavily.
    PropertyList object(std::uint64_t index, std::size_t depth) {
        if (index >= objectCount_) {
            fail("binary property list: object reference out of range");
        }
        budget_.addValue();
        std::size_t position = objectOffset(index);
        unsigned marker = byteAt(position);
        unsigned nibble = marker & 0xF;
        ++position;
        switch (marker >> 4) {
        case 0x0:
            // Of the markers with a zero high nibble only the two booleans have a counterpart in
            // PropertyList; the rest, such as 0x00, are refused.
            if (marker == 0x08 || marker == 0x09) {
                return PropertyList::boolean(marker == 0x09);
            }
            fail("binary property list: unsupported object");
        case 0x1:
            return integer(nibble, position);
        case 0x2:
            return real(nibble, position);
        case 0x3: {
            // A date has one form, marker 0x33 followed by an eight-byte double.
            if (nibble != 3) {
                fail("binary property list: bad date");
            }
            need(position, 8);
            return PropertyList::date({doubleAt(position)});
        }
        case 0x4: {
            std::uint64_t length = count(nibble, position);
            // Bounds first, then budget, then the copy, so an impossible length fails before
            // memory is taken for it.
            need(position, length);
            budget_.addBytes(length);
            auto begin = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + position;
            return PropertyList::data(PropertyList::Data(begin, begin + length));
        }
        case 0x5:
            return PropertyList::string(asciiString(nibble, position));
        case 0x6:
            return PropertyList::string(utf16String(nibble, position));
        case 0xA:
            return array(index, nibble, position, depth);
        case 0xD:
            return dictionary(index, nibble, position, depth);
        default:
            fail("binary property list: unsupported object");
        }
    }

    PropertyList integer(unsigned nibble, std::size_t position) const {
        if (nibble > 4) {
            fail("binary property list: bad integer");
        }
        // The nibble is a power of two: 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
        unsigned width = 1u << nibble;
        need(position, width);
        // Widths up to four are unsigned, so a lone 0xFF is 255. Only from eight bytes on does the
        // top bit make a value negative.
        if (width <= 4) {
            return PropertyList::integer(static_cast<std::int64_t>(readUnsigned(position, width)));
        }
        if (width == 8) {
            return PropertyList::integer(static_cast<std::int64_t>(readUnsigned(position, 8)));
        }
        // 128-bit integers hold values that only fit 64 bits when the high half is a sign extension.
        std::uint64_t high = readUnsigned(position, 8);
        std::uint64_t low = readUnsigned(position + 8, 8);
        bool negative = (low >> 63) != 0;
        // The sign comes from the low half. 2^63 has that bit set but a high half of zero, so it
        // is refused instead of turning into a negative number.
        if (high != (negative ? ~std::uint64_t{0} : 0)) {
            fail("binary property list: integer out of range");
        }
        return PropertyList::integer(static_cast<std::int64_t>(low));
    }

    // Assembling the bits as a number first makes the result independent of the host's byte order.
    // Callers have checked that eight bytes are there.
    double doubleAt(std::size_t position) const {
        std::uint64_t bits = readUnsigned(position, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    PropertyList real(unsigned nibble, std::size_t position) const {
        // Marker 0x22 carries a four-byte float, which widens to double without loss.
        if (nibble == 2) {
            need(position, 4);
            auto bits = static_cast<std::uint32_t>(readUnsigned(position, 4));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return PropertyList::real(value);
        }
        if (nibble == 3) {
            need(position, 8);
            return PropertyList::real(doubleAt(position));
        }
        fail("binary property list: bad real");
    }

    std::string asciiString(unsigned nibble, std::size_t position) {
        std::uint64_t length = count(nibble, position);
        need(position, length);
        budget_.addBytes(length);
        std::string_view text = bytes_.substr(position, static_cast<std::size_t>(length));
        // The bytes are handed on as UTF-8, which matches ASCII only below 0x80.
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            fail("binary property list: non-ASCII byte in an ASCII string");
        }
        return std::string(text);
    }

    std::string utf16String(unsigned nibble, std::size_t position) {
        std::uint64_t units = count(nibble, position);
        // Checked by division because units * 2 can wrap: 2^63 units would double to zero and get
        // past need().
        if (units > (tableOffset_ - std::min(position, tableOffset_)) / 2) {
            fail("binary property list: object runs past its area");
        }
        need(position, units * 2);
        // An upper bound, charged before decoding: a single unit becomes at most three UTF-8
        // bytes, and a surrogate pair four for its two units. Ten units cost 30 even when they are
        // all ASCII.
        budget_.addBytes(units * 3);
        std::string text;
        text.reserve(static_cast<std::size_t>(units));
        for (std::uint64_t i = 0; i < units; ++i) {
            auto unit = static_cast<char32_t>(readUnsigned(position + 2 * i, 2));
            // A high surrogate in last place, or one without a low surrogate after it, falls
            // through to the check below and is refused. The pair D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = U+1F600.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
                auto next = static_cast<char32_t>(readUnsigned(position + 2 * (i + 1), 2));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    // Consumes the low half, which would otherwise be met next as an unpaired
                    // surrogate.
                    ++i;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                fail("binary property list: unpaired surrogate in a string");
            }
            appendUtf8(text, unit);
        }
        return text;
    }

    // Entering a container: bounded depth, and no container may reference one that encloses it.
    void enter(std::uint64_t index, std::size_t depth) {
        // The top object has depth 0, so a maxDepth of 1 permits one container holding scalars
        // only. Scalars do not pass through here and add no level.
        if (depth + 1 > limits_.maxDepth) {
            fail("property list: nested too deeply");
        }
        // Only the containers still open are searched, so two sibling references to the same array
        // are accepted, while an array that reaches itself is not.
        if (std::find(ancestors_.begin(), ancestors_.end(), index) != ancestors_.end()) {
            fail("binary property list: reference cycle");
        }
        // array() and dictionary() pop this after their last child. An exception leaves it in
        // place, but it also ends the whole read.
        ancestors_.push_back(index);
    }

    // Reads the item count and proves that its references fit before the table; perItem is 1 for
    // an array and 2 for a dictionary's key and value. With 20 bytes left and two-byte references,
    // 10 array items or 5 dictionary pairs fit. The same bound keeps the callers' reserve() in
    // proportion to the file.
    std::uint64_t references(unsigned nibble, std::size_t& position, std::uint64_t perItem) const {
        std::uint64_t items = count(nibble, position);
        if (items > (tableOffset_ - std::min(position, tableOffset_)) / (refSize_ * perItem)) {
            fail("binary property list: object runs past its area");
        }
        return items;
    }

    PropertyList array(std::uint64_t index, unsigned nibble, std::size_t position, std::size_t depth) {
        std::uint64_t items = references(nibble, position, 1);
        enter(index, depth);
        PropertyList::Array values;
        values.reserve(static_cast<std::size_t>(items));
        for (std::uint64_t i = 0; i < items; ++i) {
            values.push_back(object(reference(position + i * refSize_), depth + 1));
        }
        ancestors_.pop_back();
        return PropertyList::array(std::move(values));
    }

    PropertyList dictionary(std::uint64_t index, unsigned nibble, std::size_t position, std::size_t depth) {
        std::uint64_t items = references(nibble, position, 2);
        enter(index, depth);
        PropertyList::Dictionary entries;
        entries.reserve(static_cast<std::size_t>(items));
        KeySet keys;
        // All key references come before all value references. With 3 pairs, two-byte references
        // and position 100, the keys are at 100, 102 and 104 and the values start at 106.
        std::size_t valuesStart = position + static_cast<std::size_t>(items) * refSize_;
        for (std::uint64_t i = 0; i < items; ++i) {
            // Keys are ordinary objects here, so each one is charged to the budget as a value too.
            PropertyList key = object(reference(position + i * refSize_), depth + 1);
            const std::string* text = key.asString();
            if (text == nullptr) {
                fail("binary property list: dictionary key is not a string");
            }
            // Done before the value is decoded, so a repeated key fails without building the
            // subtree behind it.
            keys.insert(*text);
            PropertyList value = object(reference(valuesStart + i * refSize_), depth + 1);
            entries.push_back({*text, std::move(value)});
        }
        ancestors_.pop_back();
        return PropertyList::dictionary(std::move(entries));
    }

    std::string_view bytes_;
    const PropertyListLimits& limits_;
    Budget budget_;
    // This and the next three fields come from the trailer; read() sets them before it decodes the
    // first object.
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t tableOffset_ = 0;
    // Indices of the containers being decoded, outermost first.
    std::vector<std::uint64_t> ancestors_;
};

// ---- XML -------------------------------------------------------------------------------------------------------

// XML's white space: space, tab, carriage return and line feed.
constexpr std::string_view xmlSpace = " \t\r\n";

bool isXmlSpace(char c) {
    return xmlSpace.find(c) != std::string_view::npos;
}

// Skips a UTF-8 byte-order mark and leading white space.
std::string_view xmlStart(std::string_view bytes) {
    // An XML declaration must be the very first thing expat sees, so anything in front of it would
    // be a parse error.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    return trimmedAsciiStart(bytes, xmlSpace);
}

std::int64_t parseInteger(std::string_view text) {
    text = trimmedAscii(text, xmlSpace);
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. The check after
    // it stops "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            fail("XML property list: bad integer");
        }
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end has to be compared: "12x"
    // and "0x1F" are refused. A value beyond 64 bits comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        fail("XML property list: bad integer");
    }
    return value;
}

double parseReal(std::string_view text) {
    text = trimmedAscii(text, xmlSpace);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            fail("XML property list: bad real");
        }
    }
    double value = 0;
    // Independent of the locale, so the decimal separator is a point everywhere. The spellings
    // "inf" and "nan" are accepted, while a value out of range such as 1e999 is an error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        fail("XML property list: bad real");
    }
    return value;
}

// Drops the white space that wraps long data, then the padding, and decodes the remaining digits
// six bits at a time.
PropertyList::Data parseBase64(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (!isXmlSpace(c)) {
            digits.push_back(c);
        }
    }
    std::size_t padding = 0;
    while (padding < 2 && !digits.empty() && digits.back() == '=') {
        digits.pop_back();
        ++padding;
    }
    // One digit left over carries only six bits and cannot form a byte. Padding may be missing,
    // but where present it must complete the group: "TWE" and "TWE=" pass, "TWE==" makes five and
    // fails.
    if (digits.size() % 4 == 1 || (padding > 0 && (digits.size() + padding) % 4 != 0)) {
        fail("XML property list: bad base64 data");
    }
    PropertyList::Data bytes;
    // Enough for any remainder: three digits reserve 0 + 2 bytes, and two is what they decode to.
    bytes.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : digits) {
        int digit = base64DigitValue(c);
        if (digit < 0) {
            fail("XML property list: bad base64 data");
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            // Keeps just the bits not yet written, so the accumulator stays small. For "TWE" the
            // digits 19, 22 and 4 give 1238, of which 77 is written and 6 kept, then 388, of which
            // 97 is written and 0 kept. Bits left after the last digit are dropped.
            accumulator &= (1u << bits) - 1;
        }
    }
    return bytes;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years as well, which keeps yearOfEra within 0 to 399.
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2001-01-01 the era is 5 and the day in it 306, so 730485 + 306 - 719468 = 11323.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form the format writes.
PropertyList::Date parseDate(std::string_view text) {
    text = trimmedAscii(text, xmlSpace);
    auto number = [&](std::size_t at, std::size_t width) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                fail("XML property list: bad date");
            }
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    // The length is tested first, which keeps the fixed indices here and in number() inside the
    // text.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        fail("XML property list: bad date");
    }
    unsigned year = number(0, 4);
    unsigned month = number(5, 2);
    unsigned day = number(8, 2);
    unsigned hour = number(11, 2);
    unsigned minute = number(14, 2);
    unsigned second = number(17, 2);
    static constexpr unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month's range is tested before it indexes monthDays. A leap second written as 60 is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
        minute > 59 || second > 59) {
        fail("XML property list: bad date");
    }
    // Seconds count from the start of 2001 in UTC: 2001-01-02T00:00:01Z gives 86401, and earlier
    // dates are negative.
    std::int64_t days = daysFromCivil(year, month, day) - daysFromCivil(2001, 1, 1);
    return {static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second)};
}

// Builds the tree from expat's callbacks. start() checks that an element may stand where it does
// and opens a Frame, text() fills it, and end() turns it into a value for the frame below.
// Exceptions must not cross expat's C code, so the handlers catch PropertyListError and hand its
// message to stop(), and read() throws it once XML_Parse has returned.
class XmlReader {
public:
    XmlReader(std::string_view bytes, const PropertyListLimits& limits)
        : bytes_(bytes)
        , limits_(limits)
        , budget_(limits) {}

    PropertyList read() {
        checkSize(bytes_, limits_);
        std::string_view document = xmlStart(bytes_);
        // XML_Parse takes the length as an int, so a longer document could not be passed on
        // intact.
        if (document.size() > static_cast<std::size_t>(INT_MAX)) {
            fail("XML property list: larger than the limit");
        }
        // Owned here so that the parser is freed on the throwing paths as well; parser_ is a
        // borrowed copy for the callbacks.
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
        if (!parser) {
            throw std::bad_alloc();
        }
        parser_ = parser.get();
        // Parameter entities would pull in external DTDs; declared entities are how expansion bombs are built.
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlReader::onStart, &XmlReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &XmlReader::onText);
        XML_SetEntityDeclHandler(parser_, &XmlReader::onEntityDeclaration);
        XML_SetSkippedEntityHandler(parser_, &XmlReader::onSkippedEntity);
        // The whole document goes in as the final chunk, so expat also reports elements still open
        // at its end.
        XML_Status status = XML_Parse(parser_, document.data(), static_cast<int>(document.size()), XML_TRUE);
        // Looked at before status, because stopping the parser makes XML_Parse fail with a general
        // message that would hide the real reason.
        if (error_) {
            fail(*error_);
        }
        if (status != XML_STATUS_OK) {
            fail(std::string("XML property list: ") + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser_)));
        }
        if (!result_) {
            fail("XML property list: no value");
        }
        return std::move(*result_);
    }

private:
    enum class Kind { plist, dictionary, array, key, string, integer, real, data, date, trueValue, falseValue };

    // One open element. Its kind decides which fields are used: text for scalars and <key>, items
    // for an array, entries, pendingKey and keys for a dictionary, value for <plist>.
    struct Frame {
        Kind kind;
        std::string text;
        PropertyList::Array items;
        PropertyList::Dictionary entries;
        std::optional<std::string> pendingKey;
        KeySet keys;
        std::optional<PropertyList> value; // the single value of <plist>
    };

    // Names are matched exactly, case included; start() refuses an element that yields nothing.
    static std::optional<Kind> kindOf(std::string_view name) {
        static constexpr std::pair<std::string_view, Kind> names[] = {
            {"plist", Kind::plist},   {"dict", Kind::dictionary}, {"array", Kind::array},     {"key", Kind::key},
            {"string", Kind::string}, {"integer", Kind::integer}, {"real", Kind::real},       {"data", Kind::data},
            {"date", Kind::date},     {"true", Kind::trueValue},  {"false", Kind::falseValue}};
        for (const auto& [text, kind] : names) {
            if (text == name) {
                return kind;
            }
        }
        return std::nullopt;
    }

    // The two boolean elements are missing on purpose of the rule in text(): anything but white
    // space inside them is an error.
    static bool holdsText(Kind kind) {
        return kind == Kind::key || kind == Kind::string || kind == Kind::integer || kind == Kind::real ||
               kind == Kind::data || kind == Kind::date;
    }

    static bool isContainer(Kind kind) {
        return kind == Kind::plist || kind == Kind::dictionary || kind == Kind::array;
    }

    // The first message is kept, since whatever follows it is only a consequence. XML_FALSE makes
    // the stop final, not a pause that could be resumed.
    void stop(std::string what) {
        if (!error_) {
            error_ = std::move(what);
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    // expat may still deliver an event or two after a stop; they are ignored.
    void start(std::string_view name) {
        if (error_) {
            return;
        }
        std::optional<Kind> kind = kindOf(name);
        if (!kind) {
            return stop("XML property list: unknown element");
        }
        if (stack_.empty()) {
            if (*kind != Kind::plist || result_) {
                return stop("XML property list: the document element is not <plist>");
            }
            stack_.push_back(Frame{Kind::plist, {}, {}, {}, {}, {}, {}});
            return;
        }
        Frame& parent = stack_.back();
        if (!isContainer(parent.kind)) {
            return stop("XML property list: element inside a scalar value");
        }
        if (*kind == Kind::plist) {
            return stop("XML property list: nested <plist>");
        }
        if (*kind == Kind::key) {
            // A dictionary alternates key and value, so a second <key> is refused while the first
            // still waits for its value.
            if (parent.kind != Kind::dictionary || parent.pendingKey) {
                return stop("XML property list: misplaced <key>");
            }
        } else {
            if (parent.kind == Kind::dictionary && !parent.pendingKey) {
                return stop("XML property list: dictionary value without a key");
            }
            if (parent.kind == Kind::plist && parent.value) {
                return stop("XML property list: more than one value");
            }
            // Unlike in the binary reader, a <key> is not charged as a value; only its text
            // counts, in text().
            try {
                budget_.addValue();
            } catch (const PropertyListError& error) {
                return stop(error.what());
            }
        }
        if (*kind == Kind::dictionary || *kind == Kind::array) {
            // Counts the arrays and dictionaries now open; <plist> is not among them. build()
            // takes the level off again.
            if (++containerDepth_ > limits_.maxDepth) {
                return stop("property list: nested too deeply");
            }
        }
        // The push can move the stack's storage, so parent must not be used after it.
        stack_.push_back(Frame{*kind, {}, {}, {}, {}, {}, {}});
    }

    void text(std::string_view chunk) {
        if (error_ || stack_.empty()) {
            return;
        }
        // expat may split one run of text into several chunks, so they are appended and charged
        // one by one. Between elements, indentation arrives here as blank chunks and is ignored.
        Frame& frame = stack_.back();
        if (holdsText(frame.kind)) {
            try {
                budget_.addBytes(chunk.size());
            } catch (const PropertyListError& error) {
                return stop(error.what());
            }
            frame.text.append(chunk);
        } else if (!trimmedAscii(chunk, xmlSpace).empty()) {
            stop("XML property list: text outside a value");
        }
    }

    void end() {
        if (error_ || stack_.empty()) {
            return;
        }
        // The frame is taken off first, so that the enclosing element is on top when the key or
        // value is handed to it.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.kind == Kind::plist) {
            if (!frame.value) {
                return stop("XML property list: no value");
            }
            result_ = std::move(frame.value);
            return;
        }
        if (frame.kind == Kind::key) {
            // start() admits <key> only directly inside a dictionary, so the frame now on top is
            // that dictionary.
            stack_.back().pendingKey = std::move(frame.text);
            return;
        }
        try {
            deliver(build(std::move(frame)));
        } catch (const PropertyListError& error) {
            stop(error.what());
        }
    }

    // Turns a closed element into its value. Scalars are parsed only here, when all their text has
    // arrived, and errors are thrown for end() to catch.
    PropertyList build(Frame frame) {
        switch (frame.kind) {
        case Kind::dictionary:
            --containerDepth_;
            // Catches a dictionary that closes right after a <key>, which start() has no chance to
            // see.
            if (frame.pendingKey) {
                fail("XML property list: key without a value");
            }
            return PropertyList::dictionary(std::move(frame.entries));
        case Kind::array:
            --containerDepth_;
            return PropertyList::array(std::move(frame.items));
        case Kind::string:
            return PropertyList::string(std::move(frame.text));
        case Kind::integer:
            return PropertyList::integer(parseInteger(frame.text));
        case Kind::real:
            return PropertyList::real(parseReal(frame.text));
        case Kind::data:
            return PropertyList::data(parseBase64(frame.text));
        case Kind::date:
            return PropertyList::date(parseDate(frame.text));
        case Kind::trueValue:
        case Kind::falseValue:
            return PropertyList::boolean(frame.kind == Kind::trueValue);
        case Kind::plist:
        case Kind::key:
            break;
        }
        fail("XML property list: unexpected element");
    }

    // Hands a finished value to the enclosing element. There is one, because start() lets only
    // <plist> open on an empty stack and end() deals with <plist> itself.
    void deliver(PropertyList value) {
        Frame& parent = stack_.back();
        switch (parent.kind) {
        case Kind::plist:
            parent.value = std::move(value);
            break;
        case Kind::array:
            parent.items.push_back(std::move(value));
            break;
        case Kind::dictionary:
            // Has to come before the next line, which moves the key text away.
            parent.keys.insert(*parent.pendingKey);
            parent.entries.push_back({std::move(*parent.pendingKey), std::move(value)});
            // Moving the text out leaves the optional engaged; without the reset, start() would
            // accept another value with no key of its own.
            parent.pendingKey.reset();
            break;
        default:
            fail("XML property list: unexpected element");
        }
    }

    // The handlers are static because expat calls plain functions; self is the pointer read()
    // registered with XML_SetUserData.
    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<XmlReader*>(self)->start(name);
    }
    static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<XmlReader*>(self)->end(); }
    static void XMLCALL onText(void* self, const XML_Char* chunk, int length) {
        static_cast<XmlReader*>(self)->text(std::string_view(chunk, static_cast<std::size_t>(length)));
    }
    // Declarations stand in the DTD, ahead of the document element, so parsing stops before
    // content could refer to a declared entity.
    static void XMLCALL onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<XmlReader*>(self)->stop("XML property list: entity declarations are not allowed");
    }
    static void XMLCALL onSkippedEntity(void* self, const XML_Char*, int) {
        static_cast<XmlReader*>(self)->stop("XML property list: undeclared entity");
    }

    std::string_view bytes_;
    const PropertyListLimits& limits_;
    Budget budget_;
    // Valid only while read() runs, since the parser is freed on its return.
    XML_Parser parser_ = nullptr;
    std::vector<Frame> stack_;
    std::size_t containerDepth_ = 0;
    std::optional<PropertyList> result_;
    // The first error met. Once it is set, start(), text() and end() do nothing.
    std::optional<std::string> error_;
};

} // namespace

PropertyList readBinaryPropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    return BinaryReader(bytes, limits).read();
}

PropertyList readXmlPropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    return XmlReader(bytes, limits).read();
}

PropertyList readPropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.substr(0, binaryMagic.size()) == binaryMagic) {
        return readBinaryPropertyList(bytes, limits);
    }
    std::string_view start = xmlStart(bytes);
    // Only these two openings count as XML here. A document starting with a comment or a DOCTYPE
    // ends up as unknown, though readXmlPropertyList() does not ask for either opening.
    if (start.substr(0, 5) == "<?xml" || start.substr(0, 6) == "<plist") {
        return readXmlPropertyList(bytes, limits);
    }
    // The readers check the size themselves; this call makes an oversized input of unknown format
    // report its size first.
    checkSize(bytes, limits);
    fail("property list: unknown format");
}

} // namespace quenvar
