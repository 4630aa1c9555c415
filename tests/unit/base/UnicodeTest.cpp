/*
 * Checks the UTF-8 text helpers: normalization, lower case, emoji and flags, splitting into
 * clusters and scalars, repair, trimming and the plain-text test. Nearly all tests walk a table of
 * named rows, and the name goes into the trace so that a failure points to its row. Ill-formed
 * input appears in most tables because the helpers treat it differently: some replace it with
 * U+FFFD, some keep its bytes and some refuse it.
 */
#include "QuenvarCore/base/Unicode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::unicode {
namespace {

// A flag is a pair of regional indicators, each one scalar of four bytes, so flagDE is 8 bytes
// long. riD is its first half alone.
const std::string flagDE = "\U0001F1E9\U0001F1EA";
const std::string flagFR = "\U0001F1EB\U0001F1F7";
const std::string riD = "\U0001F1E9";

struct TextRow {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Unicode, Nfc) {
    // Canonical order sorts marks by combining class, so the dot below (220) moves before the dot
    // above (230). The Kelvin sign maps to K for good, as composition does not bring it back.
    const TextRow rows[] = {
        {"decomposed e acute", "e\u0301", "\u00E9"},
        {"Kelvin sign becomes K", "\u212A", "K"},
        {"Hangul jamo compose", "\u1112\u1161\u11AB", "\uD55C"},
        {"marks reordered, no precomposed form", "q\u0307\u0323", "q\u0323\u0307"},
        {"already composed", "Германия \u00E9", "Германия \u00E9"},
        {"invalid byte replaced", "a\xFF", "a\uFFFD"},
        {"empty", "", ""},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nfc(row.input), row.expected);
    }
}

TEST(Unicode, Lowercased) {
    // Results can differ in length from their input: U+0130 becomes two scalars, and the capital
    // sharp s shrinks from three bytes to two. Sigma depends on its neighbours, with a form of its
    // own at the end of a word.
    const TextRow rows[] = {
        {"Cyrillic", "ЖИЗНЬ", "жизнь"},
        {"dotted capital I keeps its dot", "\u0130", "i\u0307"},
        {"plain I is not Turkish", "I", "i"},
        {"final sigma", "ΟΔΟΣ", "οδος"},
        {"capital sharp s", "\u1E9E", "\u00DF"},
        {"ASCII and digits", "Auto 1", "auto 1"},
        {"invalid byte replaced", "A\xC0", "a\uFFFD"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lowercased(row.input), row.expected);
    }
}

TEST(Unicode, CanonicalEquivalence) {
    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool equivalent;
    };
    // Marks of different classes may swap without changing the text. Acute and grave share a
    // class, so their order counts. The fi ligature has only a compatibility mapping, which
    // canonical equivalence ignores.
    const Row rows[] = {
        {"composed and decomposed", "Zürich", "Zu\u0308rich", true},
        {"Angstrom sign and A ring", "\u212B", "\u00C5", true},
        {"Kelvin sign and K", "\u212A", "K", true},
        {"mark order of distinct classes", "a\u0323\u0307", "a\u0307\u0323", true},
        {"mark order of the same class", "a\u0301\u0300", "a\u0300\u0301", false},
        {"compatibility only", "\uFB01", "fi", false},
        {"different letters", "\u00E9", "e", false},
        {"case differs", "Berlin", "berlin", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isCanonicallyEquivalent(row.a, row.b), row.equivalent);
        // The relation must hold both ways round, whichever side needs normalizing.
        EXPECT_EQ(isCanonicallyEquivalent(row.b, row.a), row.equivalent);
    }
}

TEST(Unicode, EmojiPresentation) {
    struct Row {
        const char* name;
        std::string text;
        bool expected;
    };
    const Row rows[] = {
        {"flag", flagDE, true},
        {"lone regional indicator", riD, true},
        {"heart without selector", "\u2764", false},
        {"heart with selector 16", "\u2764\uFE0F", true},
        {"keycap", "1\uFE0F\u20E3", true},
        {"copyright sign", "\u00A9", false},
        {"copyright sign with selector 16", "\u00A9\uFE0F", true},
        {"watch has emoji presentation", "\u231A", true},
        {"snail after text", "Fast \U0001F40C", true},
        {"plain ASCII", "Germany", false},
        {"empty", "", false},
        {"truncated emoji bytes", "\xF0\x9F\x90", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(containsEmojiPresentation(row.text), row.expected);
    }
}

TEST(Unicode, NonRegionalIndicator) {
    struct Row {
        const char* name;
        std::string text;
        bool expected;
    };
    // Each scalar is judged alone, so three indicators pass as well as a proper pair does. Empty
    // text contains nothing else and gives false; truncated bytes are no indicator and give true.
    const Row rows[] = {
        {"flag", flagDE, false},
        {"plain letters", "DE", true},
        {"empty", "", false},
        {"lone regional indicator", riD, false},
        {"three regional indicators", flagDE + riD, false},
        {"flag and a space", flagDE + " ", true},
        {"truncated regional indicator", "\xF0\x9F\x87", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(containsNonRegionalIndicator(row.text), row.expected);
    }
}

TEST(Unicode, FlagsAndCountryCodes) {
    // Letters map by their distance from A: A is U+1F1E6, so D, three further, is U+1F1E9 and E is
    // U+1F1EA.
    EXPECT_EQ(flagFromCountryCode("DE"), flagDE);
    EXPECT_EQ(flagFromCountryCode("FR"), flagFR);
    EXPECT_EQ(flagFromCountryCode("AZ"), "\U0001F1E6\U0001F1FF");
    // The last entry is two characters but three bytes, with a first letter outside A to Z.
    for (const char* code : {"de", "D", "DEU", "D1", "", "\xC3\x84X"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(flagFromCountryCode(code), std::nullopt);
    }

    EXPECT_EQ(countryCodeFromFlag(flagDE), "DE");
    EXPECT_EQ(countryCodeFromFlag("\U0001F1E6\U0001F1FF"), "AZ");
    // Exactly one complete pair is accepted. Cutting flagDE to 7 bytes leaves its second indicator
    // without its last byte.
    const std::string notFlags[] = {riD, flagDE + flagFR, flagDE + " ", "DE", "", flagDE.substr(0, 7), "\U0001F310"};
    for (const std::string& text : notFlags) {
        SCOPED_TRACE(text);
        EXPECT_EQ(countryCodeFromFlag(text), std::nullopt);
    }
    // Both ends of the range are probed from inside and outside: U+1F1E6 to U+1F1FF are the 26
    // letters.
    EXPECT_FALSE(isRegionalIndicator(U'\U0001F1E5'));
    EXPECT_TRUE(isRegionalIndicator(U'\U0001F1E6'));
    EXPECT_TRUE(isRegionalIndicator(U'\U0001F1FF'));
    EXPECT_FALSE(isRegionalIndicator(U'\U0001F200'));
}

TEST(Unicode, GraphemeClusters) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> clusters;
    };
    // Four emoji and three joiners, seven scalars in 25 bytes, that must still count as one
    // cluster.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    // Regional indicators pair up from the left, so the third of three is left alone. Ill-formed
    // bytes come back unchanged, and a truncated sequence such as F0 9F 98 stays together as one
    // cluster.
    const Row rows[] = {
        {"flag", flagDE, {flagDE}},
        {"two flags", flagDE + flagFR, {flagDE, flagFR}},
        {"odd regional indicator stands alone", flagDE + riD, {flagDE, riD}},
        {"family joined by ZWJ", family, {family}},
        {"stacked combining marks", "Z\u0324\u0308a", {"Z\u0324\u0308", "a"}},
        {"keycap", "1\uFE0F\u20E3", {"1\uFE0F\u20E3"}},
        {"Hangul jamo syllable", "\u1112\u1161\u11AB", {"\u1112\u1161\u11AB"}},
        {"CR LF", "a\r\nb", {"a", "\r\n", "b"}},
        {"flag before a city", flagDE + " Берлин", {flagDE, " ", "Б", "е", "р", "л", "и", "н"}},
        {"ill-formed bytes are one cluster each", "a\xFF\xF0\x9F\x98z", {"a", "\xFF", "\xF0\x9F\x98", "z"}},
        {"empty", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The clusters are views into row.text, which outlives them here; they are copied into
        // strings only to be compared with the expected list.
        std::vector<std::string_view> clusters = graphemeClusters(row.text);
        EXPECT_EQ(std::vector<std::string>(clusters.begin(), clusters.end()), row.clusters);
        EXPECT_EQ(graphemeCount(row.text), row.clusters.size());
    }
}

TEST(Unicode, PrefixScalarsNeverSplitsASequence) {
    const std::string grin = "\U0001F600";
    struct Row {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // The count is in scalars, neither bytes nor visible characters. A flag may thus be cut in
    // half, but a four-byte sequence may not, and an ill-formed piece counts as one scalar.
    const Row rows[] = {
        {"stops before a 4-byte scalar", "a" + grin + "b", 1, "a"},
        {"takes the 4-byte scalar whole", "a" + grin + "b", 2, "a" + grin},
        {"shorter text kept whole", "ab", 5, "ab"},
        {"zero", grin, 0, ""},
        {"a flag counts as two scalars", flagDE + "x", 1, riD},
        {"truncated sequence is one scalar", "\xF0\x9F\x98x", 1, "\xF0\x9F\x98"},
        {"stray continuation bytes are one each", "\x80\x80z", 2, "\x80\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(prefixScalars(row.text, row.count), row.expected);
    }

    // The leading x shifts each four-byte scalar off the multiples of four, so a cut made at a
    // round byte offset would split one.
    std::string longLine = "x";
    for (int i = 0; i < 2000; ++i) {
        longLine += grin;
    }
    std::string_view cut = prefixScalars(longLine, 1800);
    // The 1800 scalars are the x and 1799 emoji, which makes 1 + 7196 = 7197 bytes.
    EXPECT_EQ(cut.size(), 1 + 1799 * 4u);
    EXPECT_TRUE(isValidUtf8(cut));
}

TEST(Unicode, InvalidUtf8) {
    struct Row {
        const char* name;
        std::string bytes;
        std::u32string scalars;
    };
    // The number of replacements follows how far a sequence could still have become valid. E2 82
    // is a proper beginning, so it yields one U+FFFD. In E0 80 AF the 80 may not follow E0, so
    // each of the three bytes yields its own.
    const Row rows[] = {
        {"valid mixed widths", "aЖ\u20AC\U0001F600", U"aЖ\u20AC\U0001F600"},
        {"replacement character itself is valid", "\uFFFD", U"\uFFFD"},
        {"lone continuation byte", "\x80", U"\uFFFD"},
        {"byte never used", "\xFF", U"\uFFFD"},
        {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"overlong three-byte form", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "a\xE2\x82", U"a\uFFFD"},
        {"truncated in the middle", "\xE2\x82z", U"\uFFFDz"},
        {"truncated four-byte then lead", "\xF0\x9F\x98\xF0\x9F\x98\x80", U"\uFFFD\U0001F600"},
        {"NUL is a scalar", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char32_t> decoded = scalars(row.bytes);
        EXPECT_EQ(std::u32string(decoded.begin(), decoded.end()), row.scalars);
        // The expected repair is the row's scalars encoded again, which also ties encode to
        // scalars and repairedUtf8.
        std::string expectedRepair;
        for (char32_t scalar : row.scalars) {
            expectedRepair += encode(scalar);
        }
        EXPECT_EQ(repairedUtf8(row.bytes), expectedRepair);
        // A text is valid exactly when repairing it changes nothing. Looking for U+FFFD in the
        // result would not do, because a text may rightly contain that character.
        EXPECT_EQ(isValidUtf8(row.bytes), expectedRepair == row.bytes);
        EXPECT_TRUE(isValidUtf8(repairedUtf8(row.bytes)));
    }
    // A surrogate and the first value above U+10FFFF cannot be encoded, so both give the
    // replacement character.
    EXPECT_EQ(encode(0xD800), "\uFFFD");
    EXPECT_EQ(encode(0x110000), "\uFFFD");
}

TEST(Unicode, Trimmed) {
    // Trimming works on the ends only and hands back ill-formed bytes as they are, unlike nfc and
    // lowercased, which replace them.
    const TextRow rows[] = {
        {"ASCII white space and line breaks", " \t\r\n DE \n", "DE"},
        {"no-break and ideographic spaces", "\u00A0\u3000Берлин\u2009", "Берлин"},
        {"line and paragraph separators, NEL", "\u2028x y\u2029\u0085", "x y"},
        {"zero-width space is not white space", "\u200Bx ", "\u200Bx"},
        {"only white space", " \u00A0\n", ""},
        {"ill-formed byte is kept", " \xFF ", "\xFF"},
        {"empty", "", ""},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trimmed(row.input), row.expected);
    }
}

// Names and labels are shown to the user and written into documents: besides the C0 and C1 controls, the line
// separators and the bidirectional controls count, which would reorder what is shown around them.
TEST(Unicode, PlainText) {
    struct Row {
        std::string name;
        std::string text;
        bool plain;
    };
    // The refused ranges are probed at their edges, with neighbours that must pass: U+2027 before
    // U+2028, U+202F after U+202E, U+2065 before U+2066 and U+206A after U+2069. Ill-formed text
    // is never plain, even when its bytes hold no control.
    const Row rows[] = {
        {"Latin, Cyrillic, a flag and an emoji",
         "Frankfurt \u00B7 \u041C\u043E\u0441\u043A\u0432\u0430 " + flagDE + " \U0001F680", true},
        {"empty", "", true},
        {"space and tilde", " ~", true},
        {"NUL", std::string("a\0b", 3), false},
        {"tab", "a\tb", false},
        {"unit separator U+001F", "a\x1F", false},
        {"DEL", "a\x7F", false},
        {"first C1 control U+0080", "a\u0080", false},
        {"next line U+0085", "a\u0085", false},
        {"last C1 control U+009F", "a\u009F", false},
        {"no-break space U+00A0", "a\u00A0b", true},
        {"U+2027 before the separators", "a\u2027", true},
        {"line separator U+2028", "a\u2028b", false},
        {"paragraph separator U+2029", "a\u2029b", false},
        {"left-to-right embedding U+202A", "\u202Aab", false},
        {"pop directional formatting U+202C", "ab\u202C", false},
        {"right-to-left override U+202E", "\u202Egnp.exe", false},
        {"narrow no-break space U+202F", "a\u202Fb", true},
        {"U+2065 before the isolates", "a\u2065", true},
        {"left-to-right isolate U+2066", "a\u2066b", false},
        {"pop directional isolate U+2069", "a\u2069", false},
        {"U+206A after the isolates", "a\u206A", true},
        {"right-to-left mark U+200F stays", "a\u200Fb", true},
        {"ill-formed UTF-8", "a\xC3\x28", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"cut at the end", "\xE2\x80", false},
    };
    // Long texts are passed a word at a time: a control character is found at every place in the word.
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Offsets 0 to 16 take the character through two full stretches of 8 bytes and into a third.
    // The filler is space (20) and tilde (7E), the lowest and highest plain ASCII bytes, right
    // beside the refused 1F and 7F.
    for (std::size_t at = 0; at < 17; ++at) {
        // The lone C3 is always followed by at least four tildes, so it is a lead byte without its
        // continuation.
        for (const std::string& character : {std::string(1, '\0'), std::string("\x1F"), std::string("\x7F"),
                                             std::string("\u0085"), std::string("\u202E"), std::string("\xC3")}) {
            all.push_back(
                {"control in a long text", std::string(at, ' ') + character + std::string(20 - at, '~'), false});
        }
        // The counterpart that must pass: a two-byte letter at the same offsets, so bytes above 7F
        // alone are no reason to refuse a text.
        all.push_back({"letters in a long text", std::string(at, ' ') + "\u0416" + std::string(20 - at, '~'), true});
    }
    for (const Row& row : all) {
        SCOPED_TRACE(row.name + (" " + std::to_string(row.text.size())));
        EXPECT_EQ(isPlainText(row.text), row.plain);
        // Works the answer out a second time, scalar by scalar, and holds it against the same
        // column. The validity check is needed because ill-formed bytes decode to U+FFFD, which is
        // not a control character.
        bool control = false;
        for (char32_t scalar : scalars(row.text)) {
            control = control || isControlCharacter(scalar);
        }
        EXPECT_EQ(!control && isValidUtf8(row.text), row.plain);
    }
}

} // namespace
} // namespace quenvar::unicode
