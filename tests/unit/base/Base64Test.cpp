/*
 * Checks two Base64 forms: the padded one with the standard alphabet and the unpadded one with the
 * URL alphabet. Both decoders return an empty optional for text they refuse. They part ways on
 * spare bits in the last character, which the first ignores and the second rejects.
 */
#include "QuenvarCore/base/Base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(Base64, TestVectorsBothWays) {
    // RFC 4648, section 10, and bytes that need the whole alphabet.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xEF\xBE\x00\xFF", 5), "++++AP8="},
        {"\xFF\xFF\xFF", "////"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeBase64(bytes), text);
        EXPECT_EQ(decodeBase64(text), bytes);
    }
}

TEST(Base64, RefusesAnythingOutsideTheStrictForm) {
    // The last text has eight bytes, a valid length, so only the check of each byte against the
    // alphabet can refuse it.
    for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", "Zm 9v", "Zm-_",
                             "Z=g=", "Zg==Zm8=", "Zm9v\xC3\xA9\xC3\xA9"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeBase64(text), std::nullopt);
    }
}

TEST(Base64, LeavesUnusedBitsToTheCaller) {
    // The letter h is 33, binary 100001. Its top two bits complete the byte for "f" and the low
    // four are dropped, so "Zh==" decodes like "Zg==".
    EXPECT_EQ(decodeBase64("Zh=="), "f");
    EXPECT_EQ(decodeBase64("Zm9="), "fo");
}

TEST(Base64URLUnpadded, TestVectorsBothWays) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {std::string("\xFB\xEF\xBE\x00\xFF", 5), "----AP8"},
        {"\xFF\xFF\xFF", "____"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeBase64URLUnpadded(bytes), text);
        EXPECT_EQ(decodeCanonicalBase64URLUnpadded(text), bytes);
    }
}

// Only one text per value: the standard alphabet, padding, an impossible length and spare bits are all refused.
TEST(Base64URLUnpadded, RefusesEveryOtherSpelling) {
    // A single character left over after groups of four, as in "Zm9vY", carries six bits and
    // cannot fill a byte.
    for (const char* text : {"Zg==", "Zm8=", "++++", "////", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9", "Zm9v\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeCanonicalBase64URLUnpadded(text), std::nullopt);
    }
}

} // namespace
} // namespace quenvar
