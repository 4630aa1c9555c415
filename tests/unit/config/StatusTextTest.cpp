/*
 * Checks the texts built for traffic amounts, the masking of addresses and identifiers in log
 * lines, and the recognition of two HTTPS check failure messages. The traffic tests depend on a
 * lookup function held outside the fixture, which is installed before each fixture test and
 * cleared after it. The remaining tests pass strings straight in and compare the result.
 */
#include "QuenvarCore/config/StatusText.h"

#include "QuenvarCore/base/Localized.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

class TrafficFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // Echoes the key without its "ui." prefix plus a three-decimal format, so one expected
        // string shows both the chosen unit and the unrounded value. The terabyte fraction key
        // gets a realistic one-decimal format instead.
        setLocalizedLookup([](std::string_view key) -> std::string {
            if (key == "ui.terabytesFraction") {
                return "%.1f TB";
            }
            return std::string(key.substr(3)) + " %.3f";
        });
    }
    // Without this reset the stub would outlive the fixture, and the test that expects a bare key
    // could fail.
    void TearDown() override { setLocalizedLookup({}); }
};

TEST_F(TrafficFormat, UnitKeyAndValueByByteCount) {
    // The cast comes first because shifting a 32-bit int by 40 is undefined.
    const std::int64_t tebibyte = std::int64_t(1) << 40;
    const std::vector<std::tuple<const char*, std::int64_t, const char*, std::string>> cases = {
        {"just below a mebibyte", 1'048'575, "ru", "kilobytesWhole 1023,999"},
        {"negative", -2048, "ru", "kilobytesWhole -2,000"},
        {"one mebibyte", 1'048'576, "ru", "megabytesWhole 1,000"},
        {"just below a gibibyte", 1'073'741'823, "en", "megabytesWhole 1024.000"},
        {"one gibibyte", 1'073'741'824, "en", "gigabytesWhole 1.000"},
        {"10.5 tebibytes", tebibyte * 21 / 2, "en", "terabytesWhole 10.500"},
        {"1.5 tebibytes", tebibyte * 3 / 2, "ru", "1,5 TB"},
        {"2.04 tebibytes", static_cast<std::int64_t>(static_cast<double>(tebibyte) * 2.04), "en",
         "terabytesWhole 2.040"},
        {"2.06 tebibytes", static_cast<std::int64_t>(static_cast<double>(tebibyte) * 2.06), "en", "2.1 TB"},
    };
    for (const auto& [name, bytes, locale, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(formatTrafficBytes(bytes, locale), expected);
    }
}

TEST(TrafficFormatWithoutTables, TheKeyComesBack) {
    EXPECT_EQ(formatTrafficBytes(5 * 1024), "ui.kilobytesWhole");
}

// An address runs up to whitespace, a no-break space included, or a closing parenthesis or
// bracket, which survive. A 32-digit hex run is masked only when it stands alone: an adjoining
// letter, Cyrillic too, digit or underscore leaves it untouched.
TEST(RedactLogText, AddressesAndIdentifiers) {
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"address before a parenthesis", "(см. https://sub.example.com/abc?x=1) ок", "(см. [URL скрыт]) ок"},
        {"address before a bracket and a space", "[http://a.b/c] и http://d.e f", "[[URL скрыт]] и [URL скрыт] f"},
        {"scheme alone", "https:// пусто", "https:// пусто"},
        {"upper-case scheme stays", "HTTPS://example.com", "HTTPS://example.com"},
        {"UUID in capitals", "id=5B0C8F7E-3F7A-4B9E-9C1D-2A6E4F8B1C3D.", "id=[ID скрыт]."},
        {"32 hex digits", "token 0123456789abcdef0123456789ABCDEF end", "token [ID скрыт] end"},
        {"32 hex glued to letters", "x0123456789abcdef0123456789abcdef", "x0123456789abcdef0123456789abcdef"},
        {"33 hex digits", "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdef0"},
        {"glued to a Cyrillic letter", "ключ0123456789abcdef0123456789abcdef", "ключ0123456789abcdef0123456789abcdef"},
        {"after an underscore", "_0123456789abcdef0123456789abcdef", "_0123456789abcdef0123456789abcdef"},
        {"UUID inside an address goes with it", "https://x.example/5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3d",
         "[URL скрыт]"},
        {"no-break space ends an address", "http://a.example\u00A0b", "[URL скрыт]\u00A0b"},
    };
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(redactLogText(text), expected);
    }
}

TEST(HTTPSCheckFailure, RecognisesBothRefusals) {
    EXPECT_TRUE(isHTTPSCheckFailure("Туннель создан, но проверка HTTPS через VPN не прошла за 12 секунд."));
    // The phrase is found even with a prefix before it and another sentence after it.
    EXPECT_TRUE(isHTTPSCheckFailure("[Quenvar] Нет ответа через системный прокси. Настройки сети не изменены."));
    EXPECT_FALSE(isHTTPSCheckFailure("туннель создан, но проверка https"));
    EXPECT_FALSE(isHTTPSCheckFailure("Локальный DNS VPN не запустился."));
}

} // namespace
} // namespace quenvar
