/*
 * Checks how random bytes become UUID text and which texts count as canonical. A scripted source
 * stands in for the system's randomness, so the exact output can be compared and an exhausted
 * source can be provoked. Texts from the system source can only be checked for their form, their
 * fixed digits and for differing from each other.
 */
#include "QuenvarCore/base/UUID.h"

#include "QuenvarCore/base/Error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Gives back the bytes it was made with, then fails.
class ScriptedRandomSource final : public RandomSource {
public:
    explicit ScriptedRandomSource(std::vector<unsigned char> bytes)
        : bytes_(std::move(bytes)) {}

    // Either serves the whole request or throws before a byte is written or used up. The
    // subtraction cannot wrap, because used_ advances only after this check and so never passes
    // the size.
    void fill(unsigned char* bytes, std::size_t count) override {
        if (count > bytes_.size() - used_) {
            throw Error("exhausted");
        }
        for (std::size_t index = 0; index < count; ++index) {
            bytes[index] = bytes_[used_++];
        }
    }

private:
    std::vector<unsigned char> bytes_;
    // Carries on from call to call, so it makes no difference whether the 16 bytes are fetched at
    // once or in pieces.
    std::size_t used_ = 0;
};

TEST(RandomUUIDText, SetsVersionAndVariantAndWritesUpperCase) {
    // All zeros show which bits are forced on and all ones which are forced off: the seventh byte
    // turns from 00 to 40 and from FF to 4F, the ninth from 00 to 80 and from FF to BF.
    ScriptedRandomSource zeros(std::vector<unsigned char>(16, 0x00));
    EXPECT_EQ(randomUUIDText(zeros), "00000000-0000-4000-8000-000000000000");
    ScriptedRandomSource ones(std::vector<unsigned char>(16, 0xFF));
    EXPECT_EQ(randomUUIDText(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    // Distinct bytes show their order in the text; only 06 and 08 change, to 46 and 88.
    ScriptedRandomSource counting(
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f});
    EXPECT_EQ(randomUUIDText(counting), "00010203-0405-4607-8809-0A0B0C0D0E0F");
}

TEST(RandomUUIDText, PassesTheSourceFailureOn) {
    // One byte less than a UUID needs.
    ScriptedRandomSource short15(std::vector<unsigned char>(15, 0x11));
    EXPECT_THROW(randomUUIDText(short15), Error);
}

TEST(RandomUUIDText, SystemTextsAreCanonicalAndFresh) {
    const std::string first = randomUUIDText();
    const std::string second = randomUUIDText(*makeSystemRandomSource());
    EXPECT_TRUE(isCanonicalUUID(first, UUIDLetters::upperCase)) << first;
    EXPECT_TRUE(isCanonicalUUID(second, UUIDLetters::upperCase)) << second;
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version. Index
    // 19 opens the fourth group, where the two fixed variant bits leave only 8, 9, A or B.
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string_view("89AB").find(first[19]), std::string_view::npos) << first;
    EXPECT_NE(first, second);
}

TEST(CanonicalUUID, AcceptsExactlyTheCanonicalFormInTheLettersAsked) {
    struct Row {
        const char* name;
        std::string text;
        bool upper;
        bool lower;
        bool either;
    };
    // Many of the refused texts are exactly 36 bytes long, so a length check alone would let them
    // through: the braces replace digits, and the full-width digit fills three bytes. The NUL row
    // splits its literal so that the following 0 is not read as part of the octal escape, and
    // gives the length because the text would otherwise end at the NUL.
    const std::vector<Row> rows = {
        {"lower case", "123e4567-e89b-12d3-a456-426614174000", false, true, true},
        {"upper case", "123E4567-E89B-12D3-A456-426614174000", true, false, true},
        {"mixed case", "123e4567-E89B-12d3-a456-426614174000", false, false, true},
        {"digits only", "12345678-1234-1234-1234-123456789012", true, true, true},
        {"not version 4 or RFC variant", "00000000-0000-0000-0000-000000000000", true, true, true},
        {"empty", "", false, false, false},
        {"35 characters", "123e4567-e89b-12d3-a456-42661417400", false, false, false},
        {"37 characters", "123e4567-e89b-12d3-a456-4266141740000", false, false, false},
        {"32 digits without dashes", "123e4567e89b12d3a456426614174000", false, false, false},
        {"dashes moved by one", "123e456-7e89b-12d3-a456-426614174000", false, false, false},
        {"a digit where a dash goes", "123e4567-e89b012d3-a456-426614174000", false, false, false},
        {"a dash where a digit goes", "123e4567-e89b-12d3-a456-42661417400-", false, false, false},
        {"underscore for a dash", "123e4567_e89b_12d3_a456_426614174000", false, false, false},
        {"braces", "{23e4567-e89b-12d3-a456-42661417400}", false, false, false},
        {"urn prefix", "urn:uuid:123e4567-e89b-12d3-a456-426614174000", false, false, false},
        {"g after f", "123e4567-e89b-12d3-a456-42661417400g", false, false, false},
        {"G after F", "123E4567-E89B-12D3-A456-42661417400G", false, false, false},
        {"leading space", " 23e4567-e89b-12d3-a456-426614174000", false, false, false},
        {"trailing line feed", "123e4567-e89b-12d3-a456-42661417400\n", false, false, false},
        {"NUL inside",
         std::string("123e4567-e89b-12d3-a456-4266141740\0"
                     "0",
                     36),
         false, false, false},
        {"non-ASCII byte", "123e4567-e89b-12d3-a456-42661417400\xC0", false, false, false},
        {"full-width digit", "123e4567-e89b-12d3-a456-426614174\xEF\xBC\x90", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A text without letters satisfies both cases, which is why upper and lower are separate
        // columns and not opposites.
        EXPECT_EQ(isCanonicalUUID(row.text, UUIDLetters::upperCase), row.upper);
        EXPECT_EQ(isCanonicalUUID(row.text, UUIDLetters::lowerCase), row.lower);
        EXPECT_EQ(isCanonicalUUID(row.text, UUIDLetters::eitherCase), row.either);
    }
}

} // namespace
} // namespace quenvar
