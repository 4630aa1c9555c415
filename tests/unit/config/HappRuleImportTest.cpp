/*
 * Writes Happ preference files into a temporary home directory and checks what
 * HappRuleImport::load makes of them: the paths and routing mode, or the error. Preferences builds
 * a valid property list, a test changes a part of it, encode turns it into bytes and the fixture
 * puts them where load looks. failure() turns the outcome into a string that is compared with a
 * message key. That works while no localized lookup is set, because the message is then the key
 * itself, so a test that sets a lookup has to take it away again.
 */
#include "QuenvarCore/config/HappRuleImport.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/format/BinaryPropertyListWriter.h"
#include "tests/support/PropertyListWriter.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

namespace fs = std::filesystem;

constexpr const char* notFoundKey = "ui.happPreferencesWereNotFoundOpenHappAndConfigure";
// Used for a path that holds something other than a regular file, as well as for size.
constexpr const char* tooLargeKey = "ui.theRulesFileIsTooLargeOrIsNot";
// The property list cannot be read, or enabled, mode or the list has the wrong shape.
constexpr const char* unrecognizedKey = "ui.couldNotRecognizeHappPerAppRulesNothingWas";
// The list has the right shape, but one of its entries is not an exact executable path.
constexpr const char* unsupportedKey = "ui.importSupportsExactExecutablePathsOnlyNamesPatternsAnd";

// The accepted form of an entry: these two keys and no others, with matchMode "path".
PropertyList entry(std::string path) {
    return PropertyList::dictionary(
        {{"matchMode", PropertyList::string("path")}, {"path", PropertyList::string(std::move(path))}});
}

// The defaults make a file that load accepts, with bypass for one path, so a test sets just the
// field it is about. An empty optional leaves its key out of the file, which is different from a
// value of the wrong type.
struct Preferences {
    std::optional<PropertyList> enabled = PropertyList::boolean(true);
    std::optional<PropertyList> mode = PropertyList::integer(1);
    std::optional<PropertyList> appList = PropertyList::array({entry("/usr/bin/curl")});

    // Happ keeps many other settings beside the rules; they are ignored.
    PropertyList value() const {
        // The dots belong to the key names. All keys lie side by side in the top dictionary; there
        // are no nested ones to walk through.
        PropertyList::Dictionary entries{{"Preferences.TunnelSettings.Other", PropertyList::string("x")}};
        if (enabled) {
            entries.push_back({"Preferences.TunnelSettings.PerAppProxy.enabled", *enabled});
        }
        if (mode) {
            entries.push_back({"Preferences.TunnelSettings.PerAppProxy.mode", *mode});
        }
        if (appList) {
            entries.push_back({"Preferences.TunnelSettings.PerAppProxy.appList", *appList});
        }
        return PropertyList::dictionary(std::move(entries));
    }
};

enum class Format { binary, xml };

// Most cases run in both formats, since load has to give the same answer whichever way the file
// was saved.
std::string encode(const PropertyList& value, Format format) {
    return format == Format::binary ? writeBinaryPropertyList(value) : test::xmlPropertyList(value);
}

class HappRuleImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "happ-import-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real name afterwards. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        // An output stream does not create missing directories, so they have to exist before the
        // first write.
        fs::create_directories(home_ / "Library" / "Preferences");
        file_ = HappRuleImport::preferencesFile(home_);
    }
    void TearDown() override {
        // With an error code neither call throws; several tests never create file_, and
        // permissions then reports an error that does not matter. remove_all deletes links
        // themselves and leaves their targets alone.
        std::error_code ignored;
        fs::permissions(file_, fs::perms::owner_all, ignored);
        fs::remove_all(home_, ignored);
    }

    void write(const std::string& bytes) const { writeTo(file_, bytes); }
    // Truncating lets a loop write one case after another to the same file. The fatal check ends
    // just this function, not the test that called it.
    static void writeTo(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }

    // The description of the ClientError message load throws, or a note of what happened instead.
    std::string failure() const { return failure(home_); }
    // Both notes are in parentheses and equal no key, so a comparison fails and shows what
    // happened. The handler for ClientError stands first, leaving errors of other types to the
    // general one.
    static std::string failure(const fs::path& home) {
        try {
            HappRuleImport::load(home);
        } catch (const ClientError& error) {
            EXPECT_EQ(error.kind(), ClientError::Kind::message);
            return error.what();
        } catch (const std::exception& error) {
            return std::string("(other error) ") + error.what();
        }
        return "(load succeeded)";
    }

    fs::path home_;
    fs::path file_;
};

TEST_F(HappRuleImportTest, PathIsTheHappPreferencesFileUnderHome) {
    // Spelled out here because the other tests ask preferencesFile for the path and would follow
    // it anywhere.
    EXPECT_EQ(HappRuleImport::preferencesFile("/home/u"), fs::path("/home/u/Library/Preferences/com.happ.plist"));
}

// With the rules switched off the mode is all, whatever number is stored. Switched on, 0 is all, 1
// is bypass and 2 is onlySelected. The paths are read in all six cases.
TEST_F(HappRuleImportTest, ModeFollowsEnabledAndModeInBothFormats) {
    struct Case {
        bool enabled;
        int mode;
        AppRoutingMode expected;
    };
    const Case cases[] = {
        {true, 0, AppRoutingMode::all},  {true, 1, AppRoutingMode::bypass}, {true, 2, AppRoutingMode::onlySelected},
        {false, 0, AppRoutingMode::all}, {false, 1, AppRoutingMode::all},   {false, 2, AppRoutingMode::all},
    };
    for (Format format : {Format::binary, Format::xml}) {
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(format == Format::binary ? "binary" : "xml") + " enabled " +
                         (row.enabled ? "true" : "false") + " mode " + std::to_string(row.mode));
            Preferences preferences;
            preferences.enabled = PropertyList::boolean(row.enabled);
            preferences.mode = PropertyList::integer(row.mode);
            // /usr/bin/b is there twice. The result keeps its first place and otherwise the order
            // of the file, so it is b, a, c and not sorted.
            preferences.appList = PropertyList::array(
                {entry("/usr/bin/b"), entry("/opt/Happ/a"), entry("/usr/bin/b"), entry("/usr/local/bin/c")});
            write(encode(preferences.value(), format));
            HappRuleImport expected{{"/usr/bin/b", "/opt/Happ/a", "/usr/local/bin/c"}, row.expected};
            EXPECT_EQ(HappRuleImport::load(home_), expected);
        }
    }
}

TEST_F(HappRuleImportTest, LoadWithoutArgumentsReadsTheHomeOfTheEnvironment) {
    Preferences preferences;
    preferences.mode = PropertyList::integer(2);
    write(encode(preferences.value(), Format::binary));
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    HappRuleImport loaded = HappRuleImport::load();
    // Unset again if it was unset before; an empty HOME would not be the same state for later
    // tests.
    previous ? ::setenv("HOME", previous->c_str(), 1) : ::unsetenv("HOME");
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(loaded, (HappRuleImport{{"/usr/bin/curl"}, AppRoutingMode::onlySelected}));
}

// The largest list that is accepted; the next test has one of 129 entries refused. The paths are
// distinct, so none is dropped as a repetition.
TEST_F(HappRuleImportTest, ListOfExactly128EntriesIsRead) {
    PropertyList::Array entries;
    std::vector<std::string> paths;
    for (int i = 0; i < 128; ++i) {
        paths.push_back("/usr/bin/tool" + std::to_string(i));
        entries.push_back(entry(paths.back()));
    }
    Preferences preferences;
    preferences.appList = PropertyList::array(entries);
    write(encode(preferences.value(), Format::binary));
    EXPECT_EQ(HappRuleImport::load(home_), (HappRuleImport{paths, AppRoutingMode::bypass}));
}

TEST_F(HappRuleImportTest, DataOfAnotherShapeIsNotRecognized) {
    PropertyList::Array tooMany;
    for (int i = 0; i < 129; ++i) {
        tooMany.push_back(entry("/usr/bin/tool" + std::to_string(i)));
    }
    struct Case {
        const char* name;
        // Applied to valid preferences, so the one change is the reason for the refusal.
        std::function<void(Preferences&)> change;
    };
    const Case cases[] = {
        {"enabled missing",
         [](Preferences& p) {
             p.enabled.reset();
         }},
        {"enabled an integer",
         [](Preferences& p) {
             // Types are not converted: 1 is no Boolean here, just as the real 1.0 and true are no
             // integer mode below.
             p.enabled = PropertyList::integer(1);
         }},
        {"enabled a string",
         [](Preferences& p) {
             p.enabled = PropertyList::string("true");
         }},
        {"mode missing",
         [](Preferences& p) {
             p.mode.reset();
         }},
        {"mode a real",
         [](Preferences& p) {
             p.mode = PropertyList::real(1.0);
         }},
        {"mode a string",
         [](Preferences& p) {
             p.mode = PropertyList::string("1");
         }},
        {"mode a Boolean",
         [](Preferences& p) {
             p.mode = PropertyList::boolean(true);
         }},
        {"mode 3",
         [](Preferences& p) {
             p.mode = PropertyList::integer(3);
         }},
        {"mode -1",
         [](Preferences& p) {
             p.mode = PropertyList::integer(-1);
         }},
        {"mode 3 with the rules switched off",
         [](Preferences& p) {
             // The mode has to be valid even when the rules are off and it would not affect the
             // result.
             p.enabled = PropertyList::boolean(false);
             p.mode = PropertyList::integer(3);
         }},
        {"list missing",
         [](Preferences& p) {
             p.appList.reset();
         }},
        {"list a dictionary",
         [](Preferences& p) {
             // This dictionary would be a valid entry, but it has to stand inside an array.
             p.appList = entry("/usr/bin/curl");
         }},
        {"129 entries",
         [&](Preferences& p) {
             p.appList = PropertyList::array(tooMany);
         }},
        {"an entry that is a string, after a bad entry",
         [](Preferences& p) {
             // "relative" alone would give unsupportedKey. The string after it still decides the
             // message, so the kinds of all entries have to be checked before any path is judged.
             p.appList = PropertyList::array({entry("relative"), PropertyList::string("/usr/bin/curl")});
         }},
    };
    for (Format format : {Format::binary, Format::xml}) {
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(format == Format::binary ? "binary: " : "xml: ") + row.name);
            Preferences preferences;
            row.change(preferences);
            write(encode(preferences.value(), format));
            EXPECT_EQ(failure(), unrecognizedKey);
        }
    }

    // Half of a binary property list lacks the trailer at its end, without which the objects
    // cannot be located. The XML text loses its last 12 characters and with them the end of the
    // document.
    std::string binary = encode(Preferences().value(), Format::binary);
    std::string xml = encode(Preferences().value(), Format::xml);
    // Written as raw bytes, since Preferences cannot express them. The first wraps a valid
    // dictionary in an array and so tests the top level alone.
    const std::pair<const char*, std::string> files[] = {
        {"top level an array", encode(PropertyList::array({Preferences().value()}), Format::binary)},
        {"empty file", ""},
        {"JSON", R"({"Preferences.TunnelSettings.PerAppProxy.enabled": true})"},
        {"truncated binary property list", binary.substr(0, binary.size() / 2)},
        {"truncated XML property list", xml.substr(0, xml.size() - 12)},
        {"XML entity expansion",
         R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY a "/usr/bin/aaaaaaaaaaaaaaaa">]><plist><string>&a;</string></plist>)"},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        write(bytes);
        EXPECT_EQ(failure(), unrecognizedKey);
    }
}

// One path of up to 1023 bytes, absolute, without control characters and without "." or ".." as a
// whole component, is what an entry may hold. An application bundle and the root alone are refused
// as well.
TEST_F(HappRuleImportTest, EntriesOtherThanExactExecutablePathsAreRefused) {
    // The slash and 1022 letters make 1023 bytes, the longest path accepted.
    const std::string longest = "/" + std::string(1022, 'a');
    struct Case {
        const char* name;
        PropertyList entry;
        bool accepted;
    };
    // The limit counts bytes: 1022 of them plus "é", which takes two in UTF-8, are 1023 characters
    // but 1024 bytes. Dots inside a name, as in .hidden or a.b, are allowed. An extra key is
    // refused even when matchMode and path are right.
    const Case cases[] = {
        {"1023-byte path", entry(longest), true},
        {"path with a dot inside a name", entry("/usr/bin/.hidden/a.b"), true},
        {"1024-byte path", entry(longest + "a"), false},
        {"1023 characters but 1024 UTF-8 bytes", entry(std::string(longest, 0, 1022) + "é"), false},
        {"relative path", entry("usr/bin/curl"), false},
        {"empty path", entry(""), false},
        {"root alone", entry("/"), false},
        {"application bundle", entry("/Applications/Safari.app"), false},
        {"dot component", entry("/usr/./bin/curl"), false},
        {"dot-dot component", entry("/usr/bin/../sbin/x"), false},
        {"trailing dot-dot", entry("/usr/bin/.."), false},
        {"trailing dot", entry("/usr/bin/."), false},
        {"newline", entry("/usr/bin/cu\nrl"), false},
        {"tab", entry("/usr/bin/cu\trl"), false},
        {"delete", entry("/usr/bin/cu\x7Frl"), false},
        {"C1 control U+0085", entry("/usr/bin/cu\xC2\x85rl"), false},
        {"extra key",
         PropertyList::dictionary({{"matchMode", PropertyList::string("path")},
                                   {"path", PropertyList::string("/usr/bin/curl")},
                                   {"enabled", PropertyList::boolean(true)}}),
         false},
        {"matchMode missing", PropertyList::dictionary({{"path", PropertyList::string("/usr/bin/curl")}}), false},
        {"matchMode name",
         PropertyList::dictionary(
             {{"matchMode", PropertyList::string("name")}, {"path", PropertyList::string("/usr/bin/curl")}}),
         false},
        {"matchMode an integer",
         PropertyList::dictionary(
             {{"matchMode", PropertyList::integer(0)}, {"path", PropertyList::string("/usr/bin/curl")}}),
         false},
        {"path missing", PropertyList::dictionary({{"matchMode", PropertyList::string("path")}}), false},
        {"path data",
         PropertyList::dictionary(
             {{"matchMode", PropertyList::string("path")}, {"path", PropertyList::data({'/', 'a'})}}),
         false},
        {"other key instead of path",
         PropertyList::dictionary(
             {{"matchMode", PropertyList::string("path")}, {"pattern", PropertyList::string("/usr/bin/*")}}),
         false},
        {"empty entry", PropertyList::dictionary({}), false},
    };
    for (Format format : {Format::binary, Format::xml}) {
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(format == Format::binary ? "binary: " : "xml: ") + row.name);
            Preferences preferences;
            // A valid entry goes first, so the test also shows that one bad entry refuses the
            // whole import instead of being skipped.
            preferences.appList = PropertyList::array({entry("/usr/bin/curl"), row.entry});
            write(encode(preferences.value(), format));
            if (row.accepted) {
                // Reading the path back from the row relies on the accepted rows having a string
                // there; several refused ones do not.
                EXPECT_EQ(HappRuleImport::load(home_).paths,
                          (std::vector<std::string>{"/usr/bin/curl", *row.entry.find("path")->asString()}));
            } else {
                EXPECT_EQ(failure(), unsupportedKey);
            }
        }
    }
}

// An XML file of exactly size bytes: a valid document padded with a comment.
std::string xmlOfSize(std::size_t size) {
    // size has to be at least the document plus the 7 characters of an empty comment. Below that
    // the unsigned subtraction would wrap round to a huge count. XML allows a comment after the
    // root element, so the result stays valid.
    std::string document = encode(Preferences().value(), Format::xml);
    std::string padding = "<!---->";
    document += "<!--" + std::string(size - document.size() - padding.size(), ' ') + "-->";
    EXPECT_EQ(document.size(), size);
    return document;
}

TEST_F(HappRuleImportTest, FilesUpTo4MiBAreRead) {
    // 4,194,304 is 4 * 1024 * 1024. Both files are valid XML, so the one extra byte is all that
    // makes the second fail.
    write(xmlOfSize(4'194'304));
    EXPECT_EQ(HappRuleImport::load(home_), (HappRuleImport{{"/usr/bin/curl"}, AppRoutingMode::bypass}));
    write(xmlOfSize(4'194'305));
    EXPECT_EQ(failure(), tooLargeKey);
}

// Links are followed and the kind of their target counts. Opening a FIFO for reading normally
// waits for a writer, and /dev/zero never ends, so for these load has to return the error without
// waiting or reading on.
TEST_F(HappRuleImportTest, WhatLiesAtThePathDecides) {
    // Lies beside the homes made for the rows, so that none of them changes it.
    const fs::path valid = home_ / "valid.plist";
    writeTo(valid, encode(Preferences().value(), Format::binary));
    struct Case {
        const char* name;
        std::function<void(const fs::path& home, const fs::path& file)> make;
        const char* expected; // null: the file is read
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, notFoundKey},
        {"no Preferences directory", [](const fs::path& home, const fs::path&) { fs::remove_all(home / "Library"); },
         notFoundKey},
        {"a file where Library should be",
         [](const fs::path& home, const fs::path&) {
             // The lookup then fails because a path component is no directory, not because a name
             // is absent. Both count as not found.
             fs::remove_all(home / "Library");
             writeTo(home / "Library", "x");
         },
         notFoundKey},
        {"a directory", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, tooLargeKey},
        {"a FIFO without a writer",
         [](const fs::path&, const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, tooLargeKey},
        {"a link to a valid file", [&](const fs::path&, const fs::path& file) { fs::create_symlink(valid, file); },
         nullptr},
        {"a dangling link",
         [](const fs::path& home, const fs::path& file) { fs::create_symlink(home / "missing", file); }, notFoundKey},
        {"a link to a directory",
         [](const fs::path& home, const fs::path& file) { fs::create_directory_symlink(home, file); }, tooLargeKey},
        {"a link to a device", [](const fs::path&, const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         tooLargeKey},
    };
    int number = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own home, home0, home1 and so on, so nothing an earlier row left at
        // the path affects the next.
        fs::path home = home_ / ("home" + std::to_string(number++));
        fs::create_directories(home / "Library" / "Preferences");
        row.make(home, HappRuleImport::preferencesFile(home));
        if (row.expected == nullptr) {
            EXPECT_EQ(HappRuleImport::load(home), (HappRuleImport{{"/usr/bin/curl"}, AppRoutingMode::bypass}));
        } else {
            EXPECT_EQ(failure(home), row.expected);
        }
    }
}

// Catches SystemError alone; a ClientError would leave the function and fail the test. The value
// returned when load succeeds has code 0, which equals neither error number the tests expect.
SystemError readError(const fs::path& home) {
    try {
        HappRuleImport::load(home);
    } catch (const SystemError& error) {
        return error;
    }
    return SystemError("none", 0, "(no system error)");
}

TEST_F(HappRuleImportTest, ReadErrorsArePassedOnWithTheSystemsDescription) {
    // Reading /proc/self/mem at offset 0 fails with EIO, also for root.
    fs::create_symlink("/proc/self/mem", file_);
    // /proc/self/mem presents itself as a regular file, so it gets past the check that refuses
    // devices and fails at the read. The error has to arrive as a SystemError, not as one of the
    // message keys.
    SystemError error = readError(home_);
    EXPECT_EQ(error.code(), EIO);
    EXPECT_STREQ(error.what(), "Input/output error");
}

TEST_F(HappRuleImportTest, UnreadableFileIsPassedOnWithTheSystemsDescription) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads a file of mode 000; the EIO case covers passing read errors on";
    }
    write(encode(Preferences().value(), Format::binary));
    // Taken away after writing, since the write needs the permission too.
    fs::permissions(file_, fs::perms::none);
    SystemError error = readError(home_);
    // The file exists but cannot be opened, and that must not be reported as not found.
    EXPECT_EQ(error.code(), EACCES);
    EXPECT_STREQ(error.what(), "Permission denied");
}

// No file is written, so load takes the not found path and its message goes through the lookup.
TEST_F(HappRuleImportTest, MessagesAreTheLocalizedTexts) {
    setLocalizedLookup([](std::string_view key) {
        return key == notFoundKey ? std::string("Настройки Happ не найдены.") : std::string(key);
    });
    std::string message = failure();
    // Reset before the check, because the lookup outlives this test and the others compare
    // messages with bare keys.
    setLocalizedLookup(nullptr);
    EXPECT_EQ(message, "Настройки Happ не найдены.");
}

} // namespace
} // namespace quenvar
