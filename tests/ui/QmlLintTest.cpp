// Checks over the QML sources: every text item reads no markup, and no text is written into the QML but through
// qsTr (whose keys the language tables' test finds in both tables).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Found from the source tree through a macro that the build defines, so the checks read the QML
// files as written and need no working directory.
const fs::path qmlDirectory = fs::path(QUENVAR_TEST_SOURCE_DIR) / ".." / "QuenvarVPN" / "ui";

// Read in binary, so offsets in the string are byte offsets in the file. A file that cannot be
// opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the files directly in the directory and does not descend into subdirectories. The order is
// whatever the file system gives, and a missing directory throws.
std::vector<fs::path> qmlFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(qmlDirectory)) {
        if (entry.path().extension() == ".qml") {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The dot counts as part of a word so that a qualified name stays whole: the `label:` in
// `grid.label:` is not taken for a property of its own.
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The source with comments and string contents blanked (quotes kept), so that braces and words are found only in
// code.
std::string codeOnly(std::string_view source) {
    // Characters are overwritten and not removed, so the copy keeps its length and an offset found
    // in it also holds for the source.
    std::string code(source);
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code.compare(i, 2, "//") == 0) {
            while (i < code.size() && code[i] != '\n') {
                code[i++] = ' ';
            }
        } else if (code.compare(i, 2, "/*") == 0) {
            const std::size_t end = code.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? code.size() : end + 2;
            for (; i < stop; ++i) {
                if (code[i] != '\n') {
                    code[i] = ' ';
                }
            }
        } else if (code[i] == '"' || code[i] == '\'') {
            // Steps over the opening quote and remembers its kind, so an apostrophe inside a
            // double-quoted string does not end it.
            const char quote = code[i++];
            while (i < code.size() && code[i] != quote) {
                // A backslash takes the next character with it: in "a\"b" the escaped quote is
                // blanked and the string goes on to the last quote.
                if (code[i] == '\\' && i + 1 < code.size()) {
                    code[i++] = ' ';
                }
                code[i++] = ' ';
            }
        }
    }
    return code;
}

// The body of each instance of `type` ("Text {" ... "}"), as [open, close) offsets into `code`.
std::vector<std::pair<std::size_t, std::size_t>> instances(const std::string& code, std::string_view type) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // The search goes on one character after the hit and not after its body, so a Text nested in
    // another Text is found as well.
    for (std::size_t at = code.find(type); at != std::string::npos; at = code.find(type, at + 1)) {
        // Drops a longer name that ends in the type, such as `MyText {`.
        if (at > 0 && isWordChar(code[at - 1])) {
            continue;
        }
        std::size_t next = at + type.size();
        while (next < code.size() && (code[next] == ' ' || code[next] == '\t')) {
            ++next;
        }
        // Drops a longer name that begins with the type, as `TextMetrics {` has an M here, and
        // mentions without a body such as `Text.PlainText`.
        if (next >= code.size() || code[next] != '{') {
            continue;
        }
        // The opening brace makes the depth 1 and its partner brings it back to 0: `{ a { b } }`
        // runs 1, 2, 1, 0. If the partner is missing, the body reaches to the end of the code.
        int depth = 0;
        std::size_t close = next;
        for (; close < code.size(); ++close) {
            depth += code[close] == '{' ? 1 : code[close] == '}' ? -1 : 0;
            if (depth == 0) {
                break;
            }
        }
        found.emplace_back(next, close);
    }
    return found;
}

// Whether the instance's own level (not its children's) holds `line`.
bool ownLevelHolds(const std::string& code, std::pair<std::size_t, std::size_t> body, std::string_view line) {
    // The range starts on the opening brace, so the instance's own lines are at depth 1 and those
    // of a child at 2 or more. In `Text { Item { textFormat: Text.PlainText } }` the line is met
    // at depth 2 and does not count for the Text.
    int depth = 0;
    for (std::size_t i = body.first; i < body.second; ++i) {
        depth += code[i] == '{' ? 1 : code[i] == '}' ? -1 : 0;
        if (depth == 1 && code.compare(i, line.size(), line) == 0) {
            return true;
        }
    }
    return false;
}

// The faults of one QML source against the plain-text rule: a text item without Text.PlainText, the attached
// ToolTip (its text item reads markup), a dialog without a header of its own (its title is rich).
std::vector<std::string> plainTextFaults(std::string_view source) {
    // The rules are looked up in the blanked copy: a commented-out rule must not satisfy them, and
    // a brace inside a string must not shift the depth.
    const std::string code = codeOnly(source);
    std::vector<std::string> faults;
    for (std::string_view type : {"Text", "Label", "TextEdit", "TextArea"}) {
        for (const auto& body : instances(code, type)) {
            // The line is compared as spelled here, with one space after the colon.
            if (!ownLevelHolds(code, body, "textFormat: Text.PlainText")) {
                faults.push_back(std::string(type) + " at offset " + std::to_string(body.first));
            }
        }
    }
    for (const auto& body : instances(code, "Dialog")) {
        if (!ownLevelHolds(code, body, "header:")) {
            faults.push_back("Dialog without its own header at offset " + std::to_string(body.first));
        }
    }
    // An attached property can stand on any object at any level, so the whole code is searched.
    // The result is one entry, however many uses there are.
    if (code.find("ToolTip.") != std::string::npos) {
        faults.push_back("attached ToolTip");
    }
    return faults;
}

// The colon belongs to each entry, so a property is matched where it gets a value and not where it
// is read, as in `width: label.width`.
constexpr std::string_view textProperties[] = {
    "text:", "title:", "placeholderText:", "label:", "Accessible.name:", "Accessible.description:"};

// Whether a literal reads as words: a Latin or Cyrillic letter (separators such as " · " are no text).
bool holdsWords(std::string_view literal) {
    for (std::size_t i = 0; i < literal.size(); ++i) {
        // Without the cast a plain char may be signed, and bytes from 0x80 up would be negative
        // and never equal 0xd0.
        const unsigned char c = static_cast<unsigned char>(literal[i]);
        // In UTF-8 the Russian letters begin with the byte 0xd0 or 0xd1 (П is d0 9f), while the
        // middle dot is c2 b7 and so is no word.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0xd0 || c == 0xd1) {
            return true;
        }
    }
    return false;
}

// The text properties whose value holds a literal with words outside qsTr("…").
std::vector<std::string> literalTextFaults(std::string_view source) {
    // Reads the source itself, since `codeOnly` blanks the very literals looked for here. It goes
    // line by line, so a value is judged by what stands on the line of its property.
    std::vector<std::string> faults;
    std::istringstream lines{std::string(source)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        for (std::string_view property : textProperties) {
            for (std::size_t at = line.find(property); at != std::string::npos; at = line.find(property, at + 1)) {
                // Skips a hit inside a longer name, such as the `title:` of `subtitle:`.
                if (at > 0 && isWordChar(line[at - 1])) {
                    continue;
                }
                std::string value = line.substr(at + property.size());
                // Cuts every translated call out before the literals are looked at; the 6 is the
                // length of `qsTr("`. From `qsTr("ui.a") + " more"` there remains ` + " more"`,
                // whose literal holds words. Each cut shortens the value, so the search begins
                // again at its start.
                for (std::size_t call = value.find("qsTr(\""); call != std::string::npos;
                     call = value.find("qsTr(\"")) {
                    const std::size_t end = value.find("\")", call + 6);
                    value.erase(call, end == std::string::npos ? std::string::npos : end + 2 - call);
                }
                // Pairs a quote with the next one of the same kind. A literal without words leads
                // on to the next literal, and the first one with words ends the loop, so a
                // property gives at most one fault.
                for (std::size_t open = value.find_first_of("\"'"); open != std::string::npos;) {
                    const std::size_t close = value.find(value[open], open + 1);
                    if (close == std::string::npos) {
                        break;
                    }
                    if (holdsWords(std::string_view(value).substr(open + 1, close - open - 1))) {
                        faults.push_back(std::to_string(number) + ": " + line);
                        break;
                    }
                    open = value.find_first_of("\"'", close + 1);
                }
            }
        }
    }
    return faults;
}

// Tries the checkers on sources whose fault counts are known, so a checker that finds nothing any
// more fails here, even while the views themselves have no faults. Each source goes through both
// checkers and must stay silent in the one it was not made for.
TEST(QmlLintTest, TheCheckersFindTheFaultsOfSmallSources) {
    struct Row {
        const char* name;
        const char* source;
        std::size_t plainFaults;
        std::size_t literalFaults;
    };
    const Row rows[] = {
        {"plain text item", "Text {\n textFormat: Text.PlainText\n text: qsTr(\"ui.ok\")\n}", 0, 0},
        {"rich by default", "Text {\n text: name\n}", 1, 0},
        {"plain only in a child", "Text {\n Item {\n textFormat: Text.PlainText\n }\n}", 1, 0},
        {"label", "Label { text: x }", 1, 0},
        {"braces in a string", "Text {\n textFormat: Text.PlainText\n text: \"}\" + qsTr(\"ui.ok\")\n}", 0, 0},
        {"commented-out rule", "Text {\n // textFormat: Text.PlainText\n}", 1, 0},
        {"attached tool tip", "Button { ToolTip.visible: hovered }", 1, 0},
        {"dialog title", "Dialog { title: qsTr(\"ui.ok\") }", 1, 0},
        {"literal text", "Button { text: \"Connect\" }", 0, 1},
        {"literal beside a key", "Item { placeholderText: qsTr(\"ui.a\") + \" more\" }", 0, 1},
        {"literal accessible name", "Item { Accessible.name: 'Power' }", 0, 1},
        {"TextMetrics is no text item", "TextMetrics { text: value }", 0, 0},
        {"object names are no text", "Item { objectName: \"power-button\" }", 0, 0},
        {"a separator is no text", "Item { text: a + \" · \" + b }", 0, 0},
        {"a Russian literal", "Item { text: \"Подключено\" }", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plainTextFaults(row.source).size(), row.plainFaults);
        EXPECT_EQ(literalTextFaults(row.source).size(), row.literalFaults);
    }
}

TEST(QmlLintTest, EveryTextItemOfTheViewsIsPlainAndEveryTextComesFromTheTables) {
    const std::vector<fs::path> files = qmlFiles();
    // With no files the loop below would pass without having read anything.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string source = readText(file);
        for (const std::string& fault : plainTextFaults(source)) {
            // ADD_FAILURE does not end the test, so one run lists the faults of all files.
            ADD_FAILURE() << "markup may be read: " << fault;
        }
        for (const std::string& fault : literalTextFaults(source)) {
            ADD_FAILURE() << "text outside the tables: " << fault;
        }
    }
}

} // namespace
