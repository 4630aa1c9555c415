/*
 * Produces property lists for tests in binary form, assembled object by object, and in XML,
 * written recursively from a PropertyList. For the binary form the caller encodes an object,
 * passes it to add, and uses the returned index as a reference inside arrays and dictionaries.
 * finish then lays the objects out in that order and appends the offset table and trailer. The XML
 * writer also serves PrintTo, through which gtest shows a value in a failure message.
 */
#include "tests/support/PropertyListWriter.h"

#include <cstdio>

namespace quenvar::test {
namespace {

// Writes the most significant byte first: 0x0102 in width 2 becomes 01 02. Bits above the width
// are dropped, so the caller picks a width that fits.
void appendBigEndian(std::string& out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Sizes go up in powers of two because an integer's marker can express only those: 300 takes 2
// bytes and 65536 takes 4, not 3.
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

// The high half of the byte is the kind and the low half the count. A low half of 15 means that an
// integer object with the real count follows: a string of 3 ASCII characters starts with 53, one
// of 20 with 5F 10 14.
std::string marker(unsigned kind, std::uint64_t count) {
    std::string out;
    if (count < 15) {
        out.push_back(static_cast<char>((kind << 4) | count));
    } else {
        out.push_back(static_cast<char>((kind << 4) | 0xF));
        out += BinaryPropertyListWriter::integer(static_cast<std::int64_t>(count));
    }
    return out;
}

} // namespace

std::size_t BinaryPropertyListWriter::add(std::string encoded) {
    objects_.push_back(std::move(encoded));
    // The position in objects_ is the object's reference number, so the order of the add calls
    // fixes it.
    return objects_.size() - 1;
}

std::string BinaryPropertyListWriter::references(const std::vector<std::uint64_t>& indexes) const {
    std::string out;
    for (std::uint64_t index : indexes) {
        // Each reference takes referenceSize_ bytes, the same size finish puts in the trailer; an
        // index too large for it would lose its high bytes.
        appendBigEndian(out, index, referenceSize_);
    }
    return out;
}

std::string BinaryPropertyListWriter::array(const std::vector<std::uint64_t>& references) const {
    // The parameter hides the method of the same name, hence this->.
    return marker(0xA, references.size()) + this->references(references);
}

std::string BinaryPropertyListWriter::dictionary(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& keyValueReferences) const {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> values;
    for (const auto& [key, value] : keyValueReferences) {
        keys.push_back(key);
        values.push_back(value);
    }
    // The count is that of pairs, and all key references come before all value references: (1,2)
    // and (3,4) with one-byte references give D2 01 03 02 04.
    return marker(0xD, keyValueReferences.size()) + references(keys) + references(values);
}

std::string BinaryPropertyListWriter::asciiString(std::string_view text) {
    return marker(0x5, text.size()) + std::string(text);
}

std::string BinaryPropertyListWriter::utf16String(std::u16string_view text) {
    // The count is in 16-bit units, not characters, so a surrogate pair counts as two.
    std::string out = marker(0x6, text.size());
    for (char16_t unit : text) {
        appendBigEndian(out, unit, 2);
    }
    return out;
}

std::string BinaryPropertyListWriter::integer(std::int64_t value) {
    // Negative values take 8 bytes because the format reads shorter integers as unsigned. 300
    // becomes 11 01 2C, and -1 becomes 13 followed by eight FF bytes.
    unsigned width = value < 0 ? 8 : widthFor(static_cast<std::uint64_t>(value));
    unsigned nibble = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    std::string out(1, static_cast<char>(0x10 | nibble));
    appendBigEndian(out, static_cast<std::uint64_t>(value), width);
    return out;
}

std::string BinaryPropertyListWriter::finish(std::uint64_t topObject) const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects_) {
        // Offsets count from the start of the file, so the first object is at 8, right after the
        // header.
        offsets.push_back(out.size());
        out += object;
    }
    std::uint64_t tableOffset = out.size();
    // The table lies behind every object, so a width that fits its offset fits all the entries.
    unsigned offsetSize = widthFor(tableOffset);
    for (std::uint64_t offset : offsets) {
        appendBigEndian(out, offset, offsetSize);
    }
    // The trailer is 32 bytes: six zeros, two sizes and three 8-byte numbers. A single 2-byte
    // object puts the table at 10, one byte long, and the file ends at 43 bytes.
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(referenceSize_));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, topObject, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    // Works character by character, so the ampersand of a replacement is not escaped again. Quotes
    // can stay because the text goes between tags, not into attributes.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string base64(const PropertyList::Data& bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form a 24-bit group cut into four 6-bit digits; missing bytes count as zero
        // and their digits become '='. The single byte 4D gives "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= bytes[i + 2];
        }
        out.push_back(digits[(group >> 18) & 0x3F]);
        out.push_back(digits[(group >> 12) & 0x3F]);
        out.push_back(i + 1 < bytes.size() ? digits[(group >> 6) & 0x3F] : '=');
        out.push_back(i + 2 < bytes.size() ? digits[group & 0x3F] : '=');
    }
    return out;
}

// Whole seconds only: enough for the fixtures.
std::string isoDate(double secondsSinceReferenceDate) {
    // Shifts from the 2001 reference date to the Unix epoch. An input of 0 gives 978307200, which
    // is day 11323 with no rest, and comes out as 2001-01-01T00:00:00Z.
    auto seconds = static_cast<std::int64_t>(secondsSinceReferenceDate) + 978307200;
    // Division truncates toward zero, so a negative time with a remainder needs one day less: -1
    // gives day -1 and 86399 seconds, which is 23:59:59.
    std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    std::int64_t rest = seconds - days * 86400;
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year. 146097
    // days make one 400-year era.
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March, and five months from there take 153 days. For the 2001 example day 306
    // gives month 10, so January, day 1, and the year moves from 2000 to 2001 below.
    unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year += month <= 2 ? 1 : 0;
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month, day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

// Each accessor gives null for a value of another kind, and the last branch takes what remains as
// a date without a check. A kind added to PropertyList needs its own branch before it.
void writeXml(std::string& out, const PropertyList& value) {
    if (const auto* entries = value.asDictionary()) {
        out += "<dict>";
        for (const auto& entry : *entries) {
            out += "<key>" + escaped(entry.key) + "</key>";
            writeXml(out, entry.value);
        }
        out += "</dict>";
    } else if (const auto* items = value.asArray()) {
        out += "<array>";
        for (const auto& item : *items) {
            writeXml(out, item);
        }
        out += "</array>";
    } else if (const auto* text = value.asString()) {
        out += "<string>" + escaped(*text) + "</string>";
    } else if (const auto* number = value.asInteger()) {
        out += "<integer>" + std::to_string(*number) + "</integer>";
    } else if (const auto* number = value.asReal()) {
        char text[40];
        // Seventeen significant digits are enough to read back the same double, and with sign,
        // point and exponent they stay well within the buffer.
        std::snprintf(text, sizeof text, "%.17g", *number);
        out += std::string("<real>") + text + "</real>";
    } else if (const auto* flag = value.asBoolean()) {
        out += *flag ? "<true/>" : "<false/>";
    } else if (const auto* bytes = value.asData()) {
        out += "<data>" + base64(*bytes) + "</data>";
    } else {
        out += "<date>" + isoDate(value.asDate()->secondsSinceReferenceDate) + "</date>";
    }
}

} // namespace

// Makes the file-local writer callable from outside; it appends the bare element, without the XML
// header or the plist wrapper.
void writeXmlValue(std::string& out, const PropertyList& value) {
    writeXml(out, value);
}

std::string xmlPropertyList(const PropertyList& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    writeXml(out, value);
    out += "\n</plist>\n";
    return out;
}

} // namespace quenvar::test

namespace quenvar {

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PropertyList
// rather than in the test namespace.
void PrintTo(const PropertyList& value, std::ostream* out) {
    std::string text;
    test::writeXmlValue(text, value);
    *out << text;
}

} // namespace quenvar
