/*
 * Checks the binary property list writer from two sides. Small values are written and compared
 * digit for digit with hand-laid bytes, then read back; one large value is read back and has a few
 * trailer fields inspected directly. The last test expects a PropertyListError with an exact
 * message for values that cannot be written. Tables drive the first and last tests, and each row's
 * name is attached to its failures.
 */
#include "QuenvarCore/format/BinaryPropertyListWriter.h"

#include "QuenvarCore/format/PropertyList.h"
#include "tests/support/PropertyListWriter.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Reading each char as unsigned matters: a byte such as 0xD1 would be negative where char is
// signed, and the shift would then index before the table.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string withoutSpaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Big-endian trailer fields, counted from the trailer's start.
std::uint64_t trailerField(const std::string& file, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        // The trailer is the last 32 bytes, so the file must be at least that long. Each step
        // moves the earlier bytes up by eight bits: 01 then 02 gives 0x0102. Without the unsigned
        // cast, a byte of 0x80 or more could sign-extend over the higher bits.
        value = (value << 8) | static_cast<unsigned char>(file[file.size() - 32 + at + i]);
    }
    return value;
}

// Byte for byte as the format lays it out: header, objects from the top one down, offset table, trailer.
TEST(BinaryPropertyListWriter, LaysOutObjectsOffsetsAndTrailer) {
    struct Case {
        const char* name;
        PropertyList value;
        const char* objects;     // hex after "bplist00", spaces between objects
        const char* offsetTable; // one-byte offsets
        const char* trailer;     // after the six unused bytes: offset size, reference size, count, top object,
                                 // table offset
    };
    // In the first row the header fills bytes 0 to 7, the dictionary d10102 starts at 08, the key
    // 5161 at 0b and the integer 1001 at 0d. The table therefore starts at 0f, which is the last
    // trailer field, and the object count is 3.
    const std::vector<Case> cases = {
        {"a dictionary: key references, then value references",
         PropertyList::dictionary({{"a", PropertyList::integer(1)}}), "d10102 5161 1001", "08 0b 0d",
         "01 01 0000000000000003 0000000000000000 000000000000000f"},
        {"Boolean, negative integer and a UTF-16 string",
         PropertyList::array({PropertyList::boolean(true), PropertyList::integer(-1), PropertyList::string("é")}),
         "a3010203 09 13ffffffffffffffff 6100e9", "08 0c 0d 16",
         "01 01 0000000000000004 0000000000000000 0000000000000019"},
        {"a count of 15 follows the marker as an integer", PropertyList::string(std::string(15, 'x')),
         "5f100f 787878787878787878787878787878", "08", "01 01 0000000000000001 0000000000000000 000000000000001a"},
        {"unsigned up to four bytes, reals and dates in eight",
         PropertyList::array({PropertyList::integer(0xFFFFFFFF), PropertyList::real(1.5), PropertyList::date({-1})}),
         "a3010203 12ffffffff 233ff8000000000000 33bff0000000000000", "08 0c 11 1a",
         "01 01 0000000000000004 0000000000000000 0000000000000023"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string file = writeBinaryPropertyList(row.value);
        EXPECT_EQ(hex(file), hex("bplist00") + withoutSpaces(std::string(row.objects) + row.offsetTable +
                                                             "000000000000" + row.trailer));
        EXPECT_EQ(readPropertyList(file), row.value);
    }
}

TEST(BinaryPropertyListWriter, ReadsBackEveryTypeWithWideOffsetsAndReferences) {
    PropertyList::Array integers;
    // Both sides of each width step: 256 no longer fits one byte, 65536 two, or 0x100000000 four.
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65535},
                               std::int64_t{65536}, std::int64_t{0xFFFFFFFF}, std::int64_t{0x100000000},
                               std::int64_t{-1}, std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}}) {
        integers.push_back(PropertyList::integer(value));
    }
    PropertyList::Array many;
    // These numbers are all distinct, so they need 300 objects even if equal values were shared,
    // and a one-byte reference cannot reach them all.
    for (int i = 0; i < 300; ++i) {
        many.push_back(PropertyList::integer(i));
    }
    // The 70000-byte blob alone makes the file outgrow two-byte offsets.
    const PropertyList value = PropertyList::dictionary({
        {"integers", PropertyList::array(integers)},
        {"many", PropertyList::array(many)},
        {"текст", PropertyList::string("Привет, 🌍 & <мир>")},
        {"empty text", PropertyList::string("")},
        {"reals", PropertyList::array({PropertyList::real(-2.5), PropertyList::real(1e300)})},
        {"flags", PropertyList::array({PropertyList::boolean(true), PropertyList::boolean(false)})},
        {"blob", PropertyList::data(PropertyList::Data(70000, 0xA5))},
        {"empty data", PropertyList::data({})},
        {"date", PropertyList::date({757382400.5})},
        {"nested",
         PropertyList::dictionary({{"inner", PropertyList::array({})}, {"none", PropertyList::dictionary({})}})},
    });
    const std::string file = writeBinaryPropertyList(value);
    const PropertyList read = readPropertyList(file);
    EXPECT_EQ(read, value);
    EXPECT_EQ(read.asDictionary()->front().key, "integers") << "keys stay in their order";
    EXPECT_EQ(trailerField(file, 6, 1), 4u) << "offsets past 64 KiB";
    EXPECT_EQ(trailerField(file, 7, 1), 2u) << "more than 256 objects";
    EXPECT_EQ(trailerField(file, 16, 8), 0u) << "the top object comes first";
}

TEST(BinaryPropertyListWriter, RefusesWhatNoReaderWouldTakeBack) {
    struct Case {
        const char* name;
        PropertyList value;
        const char* error;
    };
    // 0xC3 opens a two-byte sequence that never continues, and 0xFF occurs nowhere in UTF-8. A key
    // gets the same message as a value.
    const std::vector<Case> cases = {
        {"a text that is not UTF-8", PropertyList::array({PropertyList::string("\xC3")}),
         "binary property list: a text is not valid UTF-8"},
        {"a key that is not UTF-8", PropertyList::dictionary({{"\xFF", PropertyList::integer(1)}}),
         "binary property list: a text is not valid UTF-8"},
        {"one key twice", PropertyList::dictionary({{"k", PropertyList::integer(1)}, {"k", PropertyList::integer(2)}}),
         "binary property list: duplicate dictionary key"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            writeBinaryPropertyList(row.value);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "written";
        } catch (const PropertyListError& error) {
            EXPECT_STREQ(error.what(), row.error);
        }
    }
}

} // namespace
} // namespace quenvar
