/*
 * Checks helpers that classify, lower-case, compare and trim text by ASCII rules, one byte at a
 * time. Bytes from 0x80 up belong to no class and stay unchanged, so UTF-8 text passes through
 * whole. The tables lean on the characters just outside each range and on embedded NULs, where a
 * wrong bound or a C string function would show.
 */
#include "QuenvarCore/base/Ascii.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(Ascii, ClassifiesEachByteByASCIIAlone) {
    struct Row {
        char c;
        bool digit;
        int hex; // -1: not a hexadecimal digit
        bool space;
        char lower;
    };
    // '/' and ':' enclose the digits, '@' and '[' the capitals, and 'g' follows the last
    // hexadecimal letter. 0x85 and 0xA0 are blanks in Latin-1 but not in ASCII, and 0xC1 is 'A'
    // with the top bit set, so a helper that drops that bit fails here.
    const std::vector<Row> rows = {
        {'0', true, 0, false, '0'},         {'9', true, 9, false, '9'},         {'/', false, -1, false, '/'},
        {':', false, -1, false, ':'},       {'a', false, 10, false, 'a'},       {'f', false, 15, false, 'f'},
        {'A', false, 10, false, 'a'},       {'F', false, 15, false, 'f'},       {'g', false, -1, false, 'g'},
        {'G', false, -1, false, 'g'},       {'`', false, -1, false, '`'},       {'@', false, -1, false, '@'},
        {'Z', false, -1, false, 'z'},       {'[', false, -1, false, '['},       {' ', false, -1, true, ' '},
        {'\t', false, -1, true, '\t'},      {'\n', false, -1, true, '\n'},      {'\v', false, -1, true, '\v'},
        {'\f', false, -1, true, '\f'},      {'\r', false, -1, true, '\r'},      {'\0', false, -1, false, '\0'},
        {'\x1F', false, -1, false, '\x1F'}, {'\x85', false, -1, false, '\x85'}, {'\xA0', false, -1, false, '\xA0'},
        {'\xC1', false, -1, false, '\xC1'}, {'\xFF', false, -1, false, '\xFF'},
    };
    for (const Row& row : rows) {
        // Without the cast to unsigned char, a platform with signed char would print 0xFF as
        // ffffffff.
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(isAsciiDigit(row.c), row.digit);
        EXPECT_EQ(isAsciiHexDigit(row.c), row.hex >= 0);
        EXPECT_EQ(asciiHexValue(row.c), row.hex);
        EXPECT_EQ(isAsciiWhiteSpace(row.c), row.space);
        EXPECT_EQ(asciiLowercased(row.c), row.lower);
    }
}

TEST(Ascii, LowerCasesAndComparesOnlyASCIILetters) {
    EXPECT_EQ(asciiLowercased(std::string_view("Content-LENGTH: 12")), "content-length: 12");
    // The Kelvin sign and the dotted capital I stay as they are.
    EXPECT_EQ(asciiLowercased(std::string_view("\xE2\x84\xAA\xC4\xB0")), "\xE2\x84\xAA\xC4\xB0");
    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
    };
    // '[' (0x5B) and '{' (0x7B) differ only by 0x20, just as 'A' and 'a' do, so ignoring that bit
    // for every byte would call them equal. The two accented letters differ by the same bit in
    // their second byte. Strings with a NUL are built with a length, or they would end at the NUL.
    const std::vector<Row> rows = {
        {"same", "chunked", "chunked", true},
        {"case differs", "Transfer-Encoding", "transfer-encoding", true},
        {"both mixed", "ReAlItY", "rEaLiTy", true},
        {"empty", "", "", true},
        {"shorter", "true", "tru", false},
        {"a prefix is not equal", "true", "truex", false},
        {"bracket and brace differ by the case bit", "[", "{", false},
        {"at sign and grave accent differ by the case bit", "@", "`", false},
        {"Kelvin sign is not k", "\xE2\x84\xAA", "k", false},
        {"NUL counts", std::string("a\0b", 3), std::string("a\0B", 3), true},
        {"NUL differs from space", std::string("a\0", 2), "a ", false},
        {"non-ASCII bytes compare exactly", "\xC3\x89", "\xC3\xA9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(equalsIgnoringAsciiCase(row.a, row.b), row.equal);
        // The swapped call puts the shorter string on the other side, so a length check made from
        // one side only would be noticed.
        EXPECT_EQ(equalsIgnoringAsciiCase(row.b, row.a), row.equal);
    }
}

TEST(Ascii, TrimsOnlyTheCharactersAsked) {
    struct Row {
        const char* name;
        std::string text;
        // A set of single characters in any order, not a sequence to match.
        std::string_view characters;
        std::string both;
        std::string start;
        std::string end;
    };
    // Trimming stops at the first character outside the set: in "\t a \r\n" with space and tab,
    // the final line feed protects the space before it, so the end stays as it is. The no-break
    // space literals are split before the letter a because a hexadecimal escape would otherwise
    // swallow it as a digit.
    const std::vector<Row> rows = {
        {"empty", "", asciiWhiteSpace, "", "", ""},
        {"only white space", " \t\n\v\f\r", asciiWhiteSpace, "", "", ""},
        {"inner white space stays", " a b\t", asciiWhiteSpace, "a b", "a b\t", " a b"},
        {"NUL is not white space", std::string("\0a\0", 3), asciiWhiteSpace, std::string("\0a\0", 3),
         std::string("\0a\0", 3), std::string("\0a\0", 3)},
        {"no-break space is not ASCII",
         "\xC2\xA0"
         "a\xC2\xA0",
         asciiWhiteSpace,
         "\xC2\xA0"
         "a\xC2\xA0",
         "\xC2\xA0"
         "a\xC2\xA0",
         "\xC2\xA0"
         "a\xC2\xA0"},
        {"space and tab leave line breaks", "\t a \r\n", asciiSpaceAndTab, "a \r\n", "a \r\n", "\t a \r\n"},
        {"a set of its own", "\n x \n", "\n ", "x", "x \n", "\n x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trimmedAscii(row.text, row.characters), row.both);
        EXPECT_EQ(trimmedAsciiStart(row.text, row.characters), row.start);
        EXPECT_EQ(trimmedAsciiEnd(row.text, row.characters), row.end);
    }
}

} // namespace
} // namespace quenvar
