/*
 * Exercises readPropertyList on binary and XML input. Values are written in both formats and read
 * back, and then broken or hostile documents must each fail with one exact message, which
 * readFailure() captures. Broken binary files come from two sources: a small good file whose bytes
 * are changed at known positions, and files assembled object by object with the test writer, which
 * can express things the production writer refuses. Limits on file size, nesting, number of values
 * and decoded bytes are tested separately, because a small file can still expand into a great deal
 * of data.
 */
#include "QuenvarCore/format/PropertyList.h"

#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "tests/support/PropertyListWriter.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::BinaryPropertyListWriter;
using Writer = BinaryPropertyListWriter;

// Turns the outcome into text, so one EXPECT_EQ covers both a wrong message and a missing failure.
// The success text matches no error message, and an exception of another type passes through.
std::string readFailure(std::string_view bytes, const PropertyListLimits& limits = {}) {
    try {
        readPropertyList(bytes, limits);
    } catch (const PropertyListError& error) {
        return error.what();
    }
    return "(read succeeded)";
}

PropertyList sample() {
    PropertyList::Data bytes;
    // 300 bytes cover every byte value, since the cast wraps after 255 and goes on with 0 to 43,
    // and they make the length itself too large for one byte.
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    // The keys are deliberately unsorted, so a reader or writer that sorted them would put "alpha"
    // first. The 20-letter key and 40-letter value are too long for the four-bit length in a
    // binary marker, which holds at most 14. The date is 8766 days of 86400 seconds after the
    // start of 2001.
    return PropertyList::dictionary({
        {"zeta", PropertyList::string("first key stays first")},
        {"alpha", PropertyList::array({PropertyList::integer(0), PropertyList::integer(255), PropertyList::integer(256),
                                       PropertyList::integer(-1), PropertyList::integer(INT64_MAX),
                                       PropertyList::integer(INT64_MIN)})},
        {"текст", PropertyList::string("Привет, 🌍 & <мир>")},
        {"real", PropertyList::real(-2.5)},
        {"flags", PropertyList::array({PropertyList::boolean(true), PropertyList::boolean(false)})},
        {"data", PropertyList::data(bytes)},
        {"empty", PropertyList::data({})},
        {"date", PropertyList::date({757382400})},
        {"nested", PropertyList::dictionary({{"inner", PropertyList::array({})}})},
        {std::string(20, 'k'), PropertyList::string(std::string(40, 'v'))},
    });
}

TEST(PropertyList, BothFormatsReadBackWhatWasWrittenInFileOrder) {
    PropertyList expected = sample();
    for (const auto& [name, bytes] :
         {std::pair{"binary", writeBinaryPropertyList(expected)}, std::pair{"xml", test::xmlPropertyList(expected)}}) {
        SCOPED_TRACE(name);
        PropertyList read = readPropertyList(bytes);
        EXPECT_EQ(read, expected);
        // Stops the test here on a null result, because the next lines dereference it.
        ASSERT_NE(read.asDictionary(), nullptr);
        EXPECT_EQ(read.asDictionary()->front().key, "zeta");
        EXPECT_EQ(*read.find("date")->asDate(), PropertyList::Date{757382400});
    }
}

TEST(PropertyList, FormatIsToldApartByLeadingBytes) {
    // A byte-order mark and white space may come before the XML declaration, so the format test
    // has to look past both.
    EXPECT_EQ(readPropertyList("\xEF\xBB\xBF \n<?xml version=\"1.0\"?><plist><true/></plist>"),
              PropertyList::boolean(true));
    EXPECT_EQ(readPropertyList("\t<plist><integer>7</integer></plist>"), PropertyList::integer(7));
    EXPECT_EQ(readFailure("{\"a\": 1}"), "property list: unknown format");
    // The version digits are part of the signature: eight bytes that differ only in the last digit
    // are an unknown format and not a truncated binary file.
    EXPECT_EQ(readFailure("bplist01"), "property list: unknown format");
    EXPECT_EQ(readFailure(""), "property list: unknown format");
}

TEST(PropertyList, SizeLimitAppliesToBothFormats) {
    PropertyListLimits limits;
    // The limit applies to the whole input, not to the text in it. The 60 letters alone would fit
    // in 64 bytes, but the tags bring the XML to 92, and the binary header and trailer add 40
    // bytes before the marker, length and offset are counted.
    limits.maxBytes = 64;
    std::string xml = "<plist><string>" + std::string(60, 'x') + "</string></plist>";
    EXPECT_EQ(readFailure(xml, limits), "property list: larger than the limit");
    std::string binary = writeBinaryPropertyList(PropertyList::string(std::string(60, 'x')));
    EXPECT_EQ(readFailure(binary, limits), "property list: larger than the limit");
}

std::string nestedArrays(std::size_t depth) {
    PropertyList value = PropertyList::integer(1);
    // Each turn wraps the value so far in one more array, so the result has exactly depth
    // containers around an integer.
    for (std::size_t i = 0; i < depth; ++i) {
        value = PropertyList::array({value});
    }
    return test::xmlPropertyList(value);
}

TEST(PropertyList, NestingDeeperThanTheLimitFails) {
    // The integer inside does not count as a level: 32 dictionaries around it are read, and the
    // 33rd is refused.
    for (std::size_t depth : {32, 33}) {
        PropertyList value = PropertyList::integer(1);
        for (std::size_t i = 0; i < depth; ++i) {
            value = PropertyList::dictionary({{"k", value}});
        }
        for (const auto& [name, bytes] :
             {std::pair{"binary", writeBinaryPropertyList(value)}, std::pair{"xml", test::xmlPropertyList(value)}}) {
            SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth));
            if (depth == 32) {
                EXPECT_EQ(readPropertyList(bytes), value);
            } else {
                EXPECT_EQ(readFailure(bytes), "property list: nested too deeply");
            }
        }
    }
}

TEST(PropertyList, DuplicateKeysAreRefusedInBothFormats) {
    EXPECT_EQ(readFailure("<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>"),
              "property list: duplicate dictionary key");
    // Built by hand because writeBinaryPropertyList refuses a repeated key itself. The keys differ
    // as bytes and as objects, so only a comparison of the decoded text finds the repeat.
    Writer writer;
    std::size_t first = writer.add(Writer::asciiString("a"));
    // The same key once as ASCII and once as UTF-16: equal as text.
    std::size_t second = writer.add(Writer::utf16String(u"a"));
    std::size_t value = writer.add(Writer::integer(1));
    std::size_t top = writer.add(writer.dictionary({{first, value}, {second, value}}));
    EXPECT_EQ(readFailure(writer.finish(top)), "property list: duplicate dictionary key");
}

// ---- binary ----------------------------------------------------------------------------------------------------

// The ASCII string "a" at offset 8, an array holding it at offset 10 (two-byte reference at 11), the offset table
// at 13 with one-byte offsets.
std::string smallBinary() {
    // The array is object 1 and the top object. Its offset is the byte at 14, and the low byte of
    // its reference is at 12; the tests that change single bytes rely on these positions. The
    // trailer fills bytes 15 to 46.
    Writer writer;
    std::size_t text = writer.add(Writer::asciiString("a"));
    return writer.finish(writer.add(writer.array({text})));
}

// Writes the highest byte first: 0x0102 with a width of 2 stores 01 and then 02. The position is
// counted from the current end of the file, so the file must still hold its full trailer, and at
// plus width must not exceed 32.
void setTrailerField(std::string& file, std::size_t at, std::uint64_t value, unsigned width = 8) {
    std::size_t position = file.size() - 32 + at;
    for (unsigned i = 0; i < width; ++i) {
        file[position + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
    }
}

TEST(PropertyList, BinaryTrailerAndOffsetTableAreChecked) {
    // The undamaged file has to read correctly first; otherwise the failures below would not show
    // that the damage caused them.
    ASSERT_EQ(readPropertyList(smallBinary()), PropertyList::array({PropertyList::string("a")}));
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* expected;
    };
    // Dropping the last byte moves the assumed trailer start back by one, so the offset size is
    // read from the unused byte before it. Two objects exist, so 2 is the first bad index both for
    // the top object and for the reference at byte 12. A count of 100 needs table bytes 13 to 112,
    // far past the trailer's start at 15. With the table at UINT64_MAX - 4, adding its 2 bytes and
    // the 32 of the trailer wraps round to 29, which would look like a position inside the file.
    const Case cases[] = {
        {"shorter than a header, an object and a trailer", [](std::string& f) { f.resize(40); },
         "binary property list: truncated"},
        {"last byte cut off", [](std::string& f) { f.pop_back(); },
         "binary property list: bad offset or reference size"},
        {"offset size 3", [](std::string& f) { setTrailerField(f, 6, 3, 1); },
         "binary property list: bad offset or reference size"},
        {"reference size 0", [](std::string& f) { setTrailerField(f, 7, 0, 1); },
         "binary property list: bad offset or reference size"},
        {"no objects", [](std::string& f) { setTrailerField(f, 8, 0); },
         "binary property list: object count out of range"},
        {"more objects than the limit", [](std::string& f) { setTrailerField(f, 8, (1 << 20) + 1); },
         "binary property list: object count out of range"},
        {"top object past the count", [](std::string& f) { setTrailerField(f, 16, 2); },
         "binary property list: top object out of range"},
        {"offset table inside the header", [](std::string& f) { setTrailerField(f, 24, 8); },
         "binary property list: offset table out of range"},
        {"offset table overlapping the trailer", [](std::string& f) { setTrailerField(f, 24, f.size() - 31); },
         "binary property list: offset table out of range"},
        {"offset table far past the end", [](std::string& f) { setTrailerField(f, 24, UINT64_MAX - 4); },
         "binary property list: offset table out of range"},
        {"count larger than the offset table", [](std::string& f) { setTrailerField(f, 8, 100); },
         "binary property list: offset table out of range"},
        {"offset pointing into the offset table", [](std::string& f) { f[14] = 13; },
         "binary property list: object offset out of range"},
        {"offset pointing into the header", [](std::string& f) { f[14] = 3; },
         "binary property list: object offset out of range"},
        {"reference past the object count", [](std::string& f) { f[12] = 2; },
         "binary property list: object reference out of range"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string file = smallBinary();
        row.damage(file);
        EXPECT_EQ(readFailure(file), row.expected);
    }
}

// Objects get indices in list order, and the last one becomes the top. A row whose top object
// refers to others must therefore list those first and name them by position, from 0.
std::string withTop(std::initializer_list<std::string> objects) {
    Writer writer;
    std::size_t last = 0;
    for (const std::string& object : objects) {
        last = writer.add(object);
    }
    return writer.finish(last);
}

TEST(PropertyList, BinaryObjectsAreCheckedAgainstTheirArea) {
    // Used only to encode references; nothing is added to it. Its reference size has to match that
    // of the writers inside withTop, which holds because both are default-constructed.
    Writer refs; // reference size 2
    struct Case {
        const char* name;
        std::string file;
        const char* expected;
    };
    // 0x5E promises 14 characters and two follow. The literal is split after it because a and b
    // are hex digits and would be taken into the escape. The lengths of 0x7FFFFFFFFFFFFFFF test
    // the arithmetic: doubled for UTF-16 they give 2^64 - 2, so adding an offset would wrap.
    // Marker 0x14 starts a 16-byte integer: a high half of 1 is beyond 64 bits, and a low half of
    // 0x8000000000000000 under a zero high half is 2^63, one more than INT64_MAX. Explicit lengths
    // keep the NUL bytes in the objects.
    const Case cases[] = {
        {"string longer than the object area", withTop({std::string("\x5E") + "ab"}),
         "binary property list: object runs past its area"},
        {"data length beyond the file", withTop({std::string("\x4F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}),
         "binary property list: object runs past its area"},
        {"array count beyond the file", withTop({std::string("\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}),
         "binary property list: object runs past its area"},
        {"UTF-16 length beyond the file", withTop({std::string("\x6F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}),
         "binary property list: object runs past its area"},
        {"length that is not an integer", withTop({std::string("\x5F\x20") + "abcd"}),
         "binary property list: bad length"},
        {"integer cut short", withTop({std::string("\x13\x00\x01", 3)}),
         "binary property list: object runs past its area"},
        {"real of two bytes", withTop({std::string("\x21\x00\x01", 3)}), "binary property list: bad real"},
        {"128-bit integer beyond 64 bits",
         withTop({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x05", 17)}),
         "binary property list: integer out of range"},
        {"128-bit positive integer beyond int64",
         withTop({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00", 17)}),
         "binary property list: integer out of range"},
        {"null object", withTop({std::string("\x00", 1)}), "binary property list: unsupported object"},
        {"UID object", withTop({std::string("\x80\x01", 2)}), "binary property list: unsupported object"},
        {"set object", withTop({std::string("\xC0", 1)}), "binary property list: unsupported object"},
        {"non-ASCII byte in an ASCII string", withTop({std::string("\x52") + "\xC3\xA9"}),
         "binary property list: non-ASCII byte in an ASCII string"},
        {"unpaired high surrogate", withTop({Writer::utf16String(u"a\xD800")}),
         "binary property list: unpaired surrogate in a string"},
        {"lone low surrogate", withTop({Writer::utf16String(u"\xDC00")}),
         "binary property list: unpaired surrogate in a string"},
        {"reference past the objects", withTop({refs.array({7})}),
         "binary property list: object reference out of range"},
        {"dictionary key that is an integer", withTop({Writer::integer(1), refs.dictionary({{0, 0}})}),
         "binary property list: dictionary key is not a string"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(readFailure(row.file), row.expected);
    }
}

TEST(PropertyList, BinaryIntegersRealsAndSharedObjects) {
    // Sixteen-byte integers are accepted when the value fits int64. A zero high half leaves 5, and
    // fifteen FF bytes followed by FD are -3 in two's complement. Marker 0x22 is a four-byte real,
    // and 0x3FC00000 is 1.5.
    EXPECT_EQ(readPropertyList(
                  withTop({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05", 17)})),
              PropertyList::integer(5));
    EXPECT_EQ(readPropertyList(
                  withTop({std::string("\x14\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFD", 17)})),
              PropertyList::integer(-3));
    EXPECT_EQ(readPropertyList(withTop({std::string("\x22\x3F\xC0\x00\x00", 5)})), PropertyList::real(1.5));
    EXPECT_EQ(readPropertyList(withTop({Writer::utf16String(u"\xD83C\xDF0D")})), PropertyList::string("🌍"));

    // An object referenced twice, even a container, is not a cycle.
    Writer writer;
    std::size_t text = writer.add(Writer::asciiString("s"));
    std::size_t inner = writer.add(writer.array({text, text}));
    std::size_t top = writer.add(writer.array({inner, inner}));
    PropertyList pair = PropertyList::array({PropertyList::string("s"), PropertyList::string("s")});
    // Three objects expand to two pairs of strings. Cycle detection may therefore look only at the
    // containers currently open; refusing everything seen before would reject this file.
    EXPECT_EQ(readPropertyList(writer.finish(top)), PropertyList::array({pair, pair}));
}

TEST(PropertyList, BinaryCyclesAndFanOutAreRefused) {
    Writer selfWriter;
    // An array can only name itself once its index is known, so an empty object reserves the index
    // and the real content replaces it afterwards.
    std::size_t self = selfWriter.add(std::string());
    selfWriter.replace(self, selfWriter.array({self}));
    EXPECT_EQ(readFailure(selfWriter.finish(self)), "binary property list: reference cycle");

    // array -> dictionary -> the array again
    Writer loopWriter;
    std::size_t key = loopWriter.add(Writer::asciiString("k"));
    std::size_t outer = loopWriter.add(std::string());
    std::size_t dictionary = loopWriter.add(loopWriter.dictionary({{key, outer}}));
    loopWriter.replace(outer, loopWriter.array({dictionary}));
    EXPECT_EQ(readFailure(loopWriter.finish(outer)), "binary property list: reference cycle");

    // 30 levels of [next, next]: a small file that would expand to 2^31 values.
    Writer fanWriter;
    std::size_t level = fanWriter.add(Writer::integer(1));
    for (int i = 0; i < 30; ++i) {
        // Only 31 objects are stored, and 30 levels stay within the nesting limit, so neither of
        // those checks would stop it. Values must be counted each time they are reached, not once
        // per stored object, and the reader has to give up while expanding.
        level = fanWriter.add(fanWriter.array({level, level}));
    }
    EXPECT_EQ(readFailure(fanWriter.finish(level)), "property list: too many values");

    // One long string referenced many times.
    Writer stringWriter;
    std::size_t longText = stringWriter.add(Writer::asciiString(std::string(1 << 16, 'x')));
    // 1024 references to 65536 letters decode to 64 MiB from a file of under 70 KB. Under the 32
    // MiB limit the reader must charge the text on each reference: 512 of them use the budget up,
    // and the next exceeds it.
    std::vector<std::uint64_t> references(1024, longText);
    PropertyListLimits limits;
    limits.maxDecodedBytes = 32 << 20;
    EXPECT_EQ(readFailure(stringWriter.finish(stringWriter.add(stringWriter.array(references))), limits),
              "property list: too much decoded text or data");
}

// ---- XML -------------------------------------------------------------------------------------------------------

TEST(PropertyList, XmlScalarForms) {
    struct Case {
        const char* body;
        PropertyList expected;
    };
    // Text around an entity, a character reference and a CDATA section is joined into one string.
    // Base64 may contain line breaks and may leave out its padding, so aGk is two bytes. Dates
    // count seconds from the start of 2001: 29 February 2024 is 8459 days later, or 730857600
    // seconds, and 12:30:15 adds 45015. The 1970 date is earlier and so negative.
    const Case cases[] = {
        {"<integer>-42</integer>", PropertyList::integer(-42)},
        {"<integer> +7 </integer>", PropertyList::integer(7)},
        {"<integer>-9223372036854775808</integer>", PropertyList::integer(INT64_MIN)},
        {"<real>1e3</real>", PropertyList::real(1000)},
        {"<real>-infinity</real>", PropertyList::real(-INFINITY)},
        {"<string>a &amp; &#x42; <![CDATA[<c>]]></string>", PropertyList::string("a & B <c>")},
        {"<string/>", PropertyList::string("")},
        {"<data>\n aGVs\n bG8=\n</data>", PropertyList::data({'h', 'e', 'l', 'l', 'o'})},
        {"<data>aGk</data>", PropertyList::data({'h', 'i'})},
        {"<date>2001-01-01T00:00:00Z</date>", PropertyList::date({0})},
        {"<date>2024-02-29T12:30:15Z</date>", PropertyList::date({730902615})},
        {"<date>1970-01-01T00:00:00Z</date>", PropertyList::date({-978307200})},
        {"<dict><key>b</key><false/><key>a</key><true/></dict>",
         PropertyList::dictionary({{"b", PropertyList::boolean(false)}, {"a", PropertyList::boolean(true)}})},
        {"<array>\n  <true/>\n  <!-- note -->\n</array>", PropertyList::array({PropertyList::boolean(true)})},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.body);
        std::string document = std::string("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">") + row.body + "</plist>";
        EXPECT_EQ(readPropertyList(document), row.expected);
    }
}

TEST(PropertyList, XmlMalformedDocuments) {
    struct Case {
        const char* name;
        std::string document;
        const char* expected;
    };
    // The nested entities would expand to only 8 * 8 * 10 = 640 letters, so it is the declaration
    // that is refused and not the size. An unknown entity gets a different message when the
    // document names an external DTD, which might have declared it. A single base64 digit carries
    // six bits, less than a byte, and two digits take either no padding or two signs. The integer
    // 9223372036854775808 is one above INT64_MAX, and 2023 has no 29 February.
    const Case cases[] = {
        {"entity expansion",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">)"
         R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]><plist><string>&c;</string></plist>)",
         "XML property list: entity declarations are not allowed"},
        {"external entity",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
         R"(<plist><string>&x;</string></plist>)",
         "XML property list: entity declarations are not allowed"},
        {"parameter entity",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;]>)"
         R"(<plist><true/></plist>)",
         "XML property list: entity declarations are not allowed"},
        {"entity left to an external DTD",
         R"(<?xml version="1.0"?><!DOCTYPE plist SYSTEM "file:///etc/passwd"><plist><string>&x;</string></plist>)",
         "XML property list: undeclared entity"},
        {"undefined entity", "<plist><string>&x;</string></plist>", "XML property list: undefined entity at line 1"},
        {"unclosed element", "<plist><dict>", "XML property list: no element found at line 1"},
        {"document element is not plist", "<?xml version=\"1.0\"?><dict/>",
         "XML property list: the document element is not <plist>"},
        {"unknown element", "<plist><set/></plist>", "XML property list: unknown element"},
        {"nested plist", "<plist><plist/></plist>", "XML property list: nested <plist>"},
        {"element inside a string", "<plist><string><true/></string></plist>",
         "XML property list: element inside a scalar value"},
        {"element inside true", "<plist><true><false/></true></plist>",
         "XML property list: element inside a scalar value"},
        {"key outside a dictionary", "<plist><array><key>a</key></array></plist>",
         "XML property list: misplaced <key>"},
        {"two keys in a row", "<plist><dict><key>a</key><key>b</key></dict></plist>",
         "XML property list: misplaced <key>"},
        {"value without a key", "<plist><dict><true/></dict></plist>",
         "XML property list: dictionary value without a key"},
        {"key without a value", "<plist><dict><key>a</key></dict></plist>", "XML property list: key without a value"},
        {"two values", "<plist><true/><false/></plist>", "XML property list: more than one value"},
        {"no value", "<plist>\n</plist>", "XML property list: no value"},
        {"text in an array", "<plist><array>x</array></plist>", "XML property list: text outside a value"},
        {"text in true", "<plist><true>yes</true></plist>", "XML property list: text outside a value"},
        {"integer with letters", "<plist><integer>12a</integer></plist>", "XML property list: bad integer"},
        {"empty integer", "<plist><integer/></plist>", "XML property list: bad integer"},
        {"integer beyond int64", "<plist><integer>9223372036854775808</integer></plist>",
         "XML property list: bad integer"},
        {"integer with two signs", "<plist><integer>+-1</integer></plist>", "XML property list: bad integer"},
        {"real with two points", "<plist><real>1.2.3</real></plist>", "XML property list: bad real"},
        {"base64 with a stray character", "<plist><data>ab!d</data></plist>", "XML property list: bad base64 data"},
        {"base64 of a single digit", "<plist><data>a</data></plist>", "XML property list: bad base64 data"},
        {"base64 with misplaced padding", "<plist><data>ab=</data></plist>", "XML property list: bad base64 data"},
        {"date that does not exist", "<plist><date>2023-02-29T00:00:00Z</date></plist>", "XML property list: bad date"},
        {"date without a zone", "<plist><date>2023-01-01T00:00:00</date></plist>", "XML property list: bad date"},
        {"hour 24", "<plist><date>2023-01-01T24:00:00Z</date></plist>", "XML property list: bad date"},
        {"33 nested arrays", nestedArrays(33), "property list: nested too deeply"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The row names are traced because most messages are shared by several kinds of damage or
        // say nothing about the input.
        EXPECT_EQ(readFailure(row.document), row.expected);
    }
}

TEST(PropertyList, XmlValueAndTextBudgets) {
    PropertyListLimits limits;
    // Containers count as values too: an array with two elements uses up all three, and a third
    // element is one too many.
    limits.maxObjects = 3;
    EXPECT_EQ(readPropertyList("<plist><array><true/><true/></array></plist>", limits).asArray()->size(), 2u);
    EXPECT_EQ(readFailure("<plist><array><true/><true/><true/></array></plist>", limits),
              "property list: too many values");
    // Resets the limit of 3 values, so that the text budget alone decides the next check: five
    // letters against four bytes.
    limits = {};
    limits.maxDecodedBytes = 4;
    EXPECT_EQ(readFailure("<plist><string>abcde</string></plist>", limits),
              "property list: too much decoded text or data");
}

} // namespace
} // namespace quenvar
