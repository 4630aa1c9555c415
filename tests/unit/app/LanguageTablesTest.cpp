/*
 * Checks how interface texts are chosen from a Russian and an English table by a stored language
 * setting, with the key itself as the answer when the chosen table lacks it. Small tables made in
 * the test cover lookup, strict parsing and loading from a bundle. The installed lookup behind
 * localized() is global state, so the test that sets it also clears it. The last test scans the
 * program's sources for keys and compares them with the tables in the real bundle.
 */
#include "QuenvarVPN/shell/LanguageTables.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "tests/support/TempDirectory.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// Deliberately uneven: one key in both tables, one only in the Russian table, and one Russian
// sentence that is a key only of the English table.
LanguageTables sampleTables() {
    return LanguageTables({{"ui.support", "Поддержка"}, {"ui.onlyRussian", "Только по-русски"}},
                          {{"ui.support", "Support"}, {"Не подключено", "Not connected"}});
}

TEST(LanguageTablesTest, TheLanguageIsEnglishOnlyForExactlyEn) {
    InMemoryKeyValueStore defaults;
    // An empty store gives Russian, the same as an unknown value.
    EXPECT_EQ(interfaceLanguage(defaults), "ru");
    struct Row {
        SettingValue stored;
        std::string language;
    };
    const Row rows[] = {{std::string("en"), "en"},  {std::string("ru"), "ru"}, {std::string("EN"), "ru"},
                        {std::string("en "), "ru"}, {std::string("de"), "ru"}, {true, "ru"}};
    for (const Row& row : rows) {
        // Each row overwrites the same setting. The last one stores a value that is not text,
        // which must count as Russian rather than fail.
        defaults.setValue("appLanguage", row.stored);
        EXPECT_EQ(interfaceLanguage(defaults), row.language);
    }
}

TEST(LanguageTablesTest, LookupFallsBackToTheKeyNeverToTheOtherLanguage) {
    const LanguageTables tables = sampleTables();
    EXPECT_EQ(tables.lookup("ui.support", "ru"), "Поддержка");
    EXPECT_EQ(tables.lookup("ui.support", "en"), "Support");
    EXPECT_EQ(tables.lookup("ui.onlyRussian", "en"), "ui.onlyRussian");
    EXPECT_EQ(tables.lookup("ui.missing", "ru"), "ui.missing");
    // Russian sentences are keys of the English table and come back unchanged in Russian.
    EXPECT_EQ(tables.lookup("Не подключено", "en"), "Not connected");
    // Falls out of the key fallback: the Russian table has no such entry, and the key is already
    // the Russian sentence.
    EXPECT_EQ(tables.lookup("Не подключено", "ru"), "Не подключено");
}

TEST(LanguageTablesTest, InstalledLookupReadsTheLanguageAtEveryCall) {
    // The installed lookup shares this store, so changes made through the test's pointer show at
    // the next call without installing again.
    auto defaults = std::make_shared<InMemoryKeyValueStore>();
    installLanguageTables(std::make_shared<const LanguageTables>(sampleTables()), defaults);
    EXPECT_EQ(localized("ui.support"), "Поддержка");
    defaults->set("appLanguage", "en");
    EXPECT_EQ(localized("ui.support"), "Support");
    defaults->set("appLanguage", "EN");
    EXPECT_EQ(localized("ui.support"), "Поддержка");
    // An empty function removes the lookup, so localized() returns its key; it also keeps these
    // sample tables from reaching later tests in the process.
    setLocalizedLookup({});
    EXPECT_EQ(localized("ui.support"), "ui.support");
}

TEST(LanguageTablesTest, ATableIsOneStrictObjectOfTexts) {
    EXPECT_EQ(LanguageTables::readTable(R"({"a":"b","c":"d"})"), (LanguageTables::Table{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(LanguageTables::readTable("{}"), LanguageTables::Table{});
    // In order: a repeated key, a number, a nested object, an array at the top, a missing closing
    // brace, a null, and a text of 1 MiB, which with its 8 bytes of JSON around it makes 1,048,584
    // bytes. One bad entry rejects the whole table.
    for (const std::string& bad :
         std::vector<std::string>{R"({"a":"b","a":"c"})", R"({"a":1})", R"({"a":{"b":"c"}})", R"(["a"])", R"({"a":"b")",
                                  R"({"a":null})", std::string("{\"a\":\"") + std::string(1024 * 1024, 'x') + "\"}"}) {
        SCOPED_TRACE(bad.substr(0, 40));
        EXPECT_EQ(LanguageTables::readTable(bad), std::nullopt);
    }
}

TEST(LanguageTablesTest, AMissingOrBrokenTableShowsTheKeys) {
    TempDirectory bundle;
    // The Russian file lacks its closing brace and the English one is never written, so a single
    // load covers both the broken and the missing case. Neither throws; each leaves an empty
    // table.
    bundle.writeFile("resources/languages/ru.json", R"({"ui.support":"Поддержка")", 0644);
    const LanguageTables tables = LanguageTables::load(BundleInfo::read(bundle.root()));
    EXPECT_TRUE(tables.russian().empty());
    EXPECT_TRUE(tables.english().empty());
    EXPECT_EQ(tables.lookup("ui.support", "ru"), "ui.support");
}

// The keys the sources use: every "ui." literal, and every literal handed to localized() or qsTr() (adjacent literals
// joined).
class KeyScanner {
public:
    // Works on plain text without parsing the language, so literals inside comments are found too.
    // Results add up over calls, one call per source file.
    void scan(const std::string& text) {
        for (std::size_t at = text.find("\"ui."); at != std::string::npos; at = text.find("\"ui.", at + 1)) {
            // For "ui.support" with its quote at 0, end starts at 4, stops at the closing quote at
            // 11, and the 10 characters from 1 are the key.
            std::size_t end = at + 4;
            while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            // The closing quote must follow the letters and digits directly. A bare "ui." prefix,
            // or a literal with another dot or a blank in it, is no key.
            if (end < text.size() && text[end] == '"' && end > at + 4) {
                interfaceKeys.insert(text.substr(at + 1, end - at - 1));
            }
        }
        // The views hand their texts to qsTr, which answers with localized().
        for (std::string_view call : {"localized(", "qsTr("}) {
            for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
                std::size_t cursor = at + call.size();
                std::string literal;
                bool any = false;
                // Literals are appended until something other than a quote follows, so
                // localized("a" "b") yields "ab". A call on a variable reads none and is left out
                // through `any`.
                while (readLiteral(text, cursor, literal)) {
                    any = true;
                }
                // Keys that start with "ui." were already collected by the first loop; what
                // remains are sentences.
                if (any && !literal.starts_with("ui.")) {
                    sentenceKeys.insert(literal);
                }
            }
        }
    }

    std::set<std::string> interfaceKeys;
    std::set<std::string> sentenceKeys;

private:
    static void skipSpace(const std::string& text, std::size_t& cursor) {
        while (cursor < text.size() && std::isspace(static_cast<unsigned char>(text[cursor]))) {
            ++cursor;
        }
    }
    // On success the literal's content is appended and the cursor stands behind the closing quote.
    // On false only blanks, line breaks included, have been skipped and the literal is unchanged.
    static bool readLiteral(const std::string& text, std::size_t& cursor, std::string& literal) {
        skipSpace(text, cursor);
        if (cursor >= text.size() || text[cursor] != '"') {
            return false;
        }
        for (++cursor; cursor < text.size() && text[cursor] != '"'; ++cursor) {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the literal.
            if (text[cursor] == '\\' && cursor + 1 < text.size()) {
                ++cursor;
            }
            literal.push_back(text[cursor]);
        }
        ++cursor;
        return true;
    }
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

TEST(LanguageTablesTest, EveryKeyTheSourcesUseIsInTheShippedTables) {
    const std::filesystem::path root = std::filesystem::path(QUENVAR_TEST_SOURCE_DIR).parent_path();
    KeyScanner scanner;
    // The tests lie outside these two folders, so sample keys such as "ui.onlyRussian" do not
    // count as used.
    for (const char* folder : {"QuenvarCore", "QuenvarVPN"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h" || extension == ".qml")) {
                scanner.scan(readFile(entry.path()));
            }
        }
    }
    // The scan itself must work: these are known uses in the core and in the views.
    ASSERT_TRUE(scanner.interfaceKeys.count("ui.deviceLimitReachedEachClientCountsAsASeparate"));
    ASSERT_TRUE(scanner.interfaceKeys.count("ui.support"));
    ASSERT_TRUE(scanner.sentenceKeys.count("Справка"));
    ASSERT_TRUE(scanner.sentenceKeys.count("Установка обновления сейчас недоступна. Откройте приложение заново."));

    const LanguageTables tables = LanguageTables::load(BundleInfo::read(QUENVAR_APP_BUNDLE));
    // Loading does not throw for a missing or broken table; stopping here avoids reporting every
    // single key as missing.
    ASSERT_FALSE(tables.russian().empty());
    ASSERT_FALSE(tables.english().empty());
    for (const std::string& key : scanner.interfaceKeys) {
        EXPECT_TRUE(tables.russian().count(key)) << key << " is missing from the Russian table";
        EXPECT_TRUE(tables.english().count(key)) << key << " is missing from the English table";
    }
    // Checked only against the English table: in Russian a sentence is its own text through the
    // key fallback.
    for (const std::string& sentence : scanner.sentenceKeys) {
        EXPECT_TRUE(tables.english().count(sentence)) << "\"" << sentence << "\" is missing from the English table";
    }
}

} // namespace
} // namespace quenvar
