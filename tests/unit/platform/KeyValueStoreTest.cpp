/*
 * Runs one contract over an in-memory store, a JSON file store and a JSON file store read back
 * through a new object, then pins what only the file store does. The contract tests write through
 * writer() and afterwards take reader(), which for the reopened kind builds its store from the
 * file at that moment, so writes have to come first. The remaining tests cover the exact bytes and
 * modes of the document, entries whose value does not fit their tag, damaged files, failing writes
 * and concurrent writers. Every test works in its own temporary directory, so none sees another's
 * settings.
 */
#include "QuenvarCore/platform/KeyValueStore.h"

#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "tests/support/TempDirectory.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// A store to write to and, after the writes, the store to read from: the same object, or for the reopened file a
// new store over what the first one wrote.
struct StoreKind {
    const char* name;
    // Called once for the writer and again for each reopened reader, with the same path. The
    // in-memory kind ignores the path, so its data lives only in the object; that is why it has no
    // reopened variant.
    std::function<std::unique_ptr<KeyValueStore>(const std::filesystem::path& file)> make;
    bool reopen;
};

// GoogleTest finds this overload through the argument's namespace and prints the kind's name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The names become part of the test names, so they must be unique and keep to letters and digits.
const StoreKind storeKinds[] = {
    {"InMemory", [](const std::filesystem::path&) { return std::make_unique<InMemoryKeyValueStore>(); }, false},
    {"JSONFile", [](const std::filesystem::path& file) { return std::make_unique<JSONFileKeyValueStore>(file); },
     false},
    {"JSONFileReopened",
     [](const std::filesystem::path& file) { return std::make_unique<JSONFileKeyValueStore>(file); }, true},
};

class KeyValueStoreContract : public testing::TestWithParam<StoreKind> {
protected:
    // Members are initialised in the order they are declared: the directory, then the path inside
    // it, then the store built from that path. Moving writer_ above file_ would hand the factory
    // an unconstructed path.
    KeyValueStoreContract()
        : file_(dir_.path("config/QuenvarVPN/settings.json"))
        , writer_(GetParam().make(file_)) {}

    KeyValueStore& writer() { return *writer_; }
    // Call this after the last write. For the reopened kind each call replaces the previous
    // reader, so a reference from an earlier call dangles after the next one. The writer stays
    // alive meanwhile, which means its data must have reached the file without the help of its
    // destructor.
    const KeyValueStore& reader() {
        if (GetParam().reopen) {
            reopened_ = GetParam().make(file_);
            return *reopened_;
        }
        return *writer_;
    }

    // Declared first and so destroyed last: both stores are gone before the directory is removed.
    TempDirectory dir_;
    std::filesystem::path file_;
    std::unique_ptr<KeyValueStore> writer_;
    std::unique_ptr<KeyValueStore> reopened_;
};

// Exact equality: a double must come back with the same bits (0.1 stays 0.1, -0.0 stays negative).
template <class T>
bool identical(const T& left, const T& right) {
    if constexpr (std::is_same_v<T, double>) {
        // With == the values 0.0 and -0.0 compare equal although their sign bits differ, so a
        // store that lost the sign would pass unnoticed.
        return std::bit_cast<std::uint64_t>(left) == std::bit_cast<std::uint64_t>(right);
    } else {
        return left == right;
    }
}

// Checks one read of type T against what was stored. If the stored variant holds a T, the value
// must come back through both read() and get(); otherwise read() must report a wrong type and
// get() must give nothing. Either way the key is present, so absent() is false.
template <class T>
void expectTypedRead(const KeyValueStore& store, std::string_view key, const SettingValue& stored) {
    SettingRead<T> result = store.read<T>(key);
    EXPECT_FALSE(result.absent());
    if (const T* expected = std::get_if<T>(&stored)) {
        // ASSERT leaves this helper, not the whole test, which keeps value() from being called on
        // a result without one while the other types are still tried.
        ASSERT_TRUE(result.hasValue());
        EXPECT_FALSE(result.wrongType());
        EXPECT_TRUE(identical(result.value(), *expected));
        ASSERT_TRUE(store.get<T>(key).has_value());
        EXPECT_TRUE(identical(*store.get<T>(key), *expected));
    } else {
        EXPECT_TRUE(result.wrongType());
        EXPECT_FALSE(result.hasValue());
        EXPECT_EQ(store.get<T>(key), std::nullopt);
    }
}

// Reads the same key as each of the six types. For a row such as int 1 the int read must match,
// and the other five must say wrong type, even though 1 could pass for true or 1.0. Each block
// ends its trace, so a failure names just the read it came from.
void expectReadsOfEveryType(const KeyValueStore& store, std::string_view key, const SettingValue& stored) {
    {
        SCOPED_TRACE("read as string");
        expectTypedRead<std::string>(store, key, stored);
    }
    {
        SCOPED_TRACE("read as bool");
        expectTypedRead<bool>(store, key, stored);
    }
    {
        SCOPED_TRACE("read as int");
        expectTypedRead<std::int64_t>(store, key, stored);
    }
    {
        SCOPED_TRACE("read as double");
        expectTypedRead<double>(store, key, stored);
    }
    {
        SCOPED_TRACE("read as string list");
        expectTypedRead<SettingStringList>(store, key, stored);
    }
    {
        SCOPED_TRACE("read as bytes");
        expectTypedRead<SettingBytes>(store, key, stored);
    }
}

struct TypedValue {
    const char* name;
    SettingValue value;
};

// The rows put lookalikes side by side: the string "1", true, int 1 and double 1.0 must stay four
// different things. The int limits would lose digits if they passed through a double, and byte
// strings of zero to four bytes go through every Base64 padding length.
const TypedValue typedValues[] = {
    {"empty string", std::string()},
    {"string with non-ASCII text", std::string("Сервер \"1\"\n")},
    {"string that reads like a number", std::string("1")},
    {"true", true},
    {"false", false},
    {"int 0", std::int64_t{0}},
    {"int 1", std::int64_t{1}},
    {"int -1", std::int64_t{-1}},
    {"int max", std::numeric_limits<std::int64_t>::max()},
    {"int min", std::numeric_limits<std::int64_t>::min()},
    {"double 1.0", 1.0},
    {"double 0.0", 0.0},
    {"double -0.0", -0.0},
    {"double 0.1", 0.1},
    {"double 1e300", 1e300},
    {"double smallest subnormal", std::numeric_limits<double>::denorm_min()},
    {"empty string list", SettingStringList{}},
    {"string list", SettingStringList{"a", "", "ü"}},
    {"empty bytes", SettingBytes{}},
    {"one byte", SettingBytes{0xFF}},
    {"two bytes", SettingBytes{0x00, 0xFB}},
    {"three bytes", SettingBytes{0xFB, 0xFF, 0xBF}},
    {"four bytes with zero", SettingBytes{'a', 0x00, 'b', 0x80}},
};

// The row name also serves as the key, so two rows with the same name would overwrite each other.
// All rows are written before the reader is taken, which also shows that later writes leave
// earlier keys alone.
TEST_P(KeyValueStoreContract, EveryTypeReadsBackOnlyAsItself) {
    for (const TypedValue& row : typedValues) {
        writer().setValue(row.name, row.value);
    }
    const KeyValueStore& store = reader();
    for (const TypedValue& row : typedValues) {
        SCOPED_TRACE(row.name);
        expectReadsOfEveryType(store, row.name, row.value);
    }
}

TEST_P(KeyValueStoreContract, MissingKeyIsAbsentForEveryType) {
    // Another key is written first, so the reopened kind finds a real document that merely lacks
    // the key rather than no file at all.
    writer().set("present", true);
    const KeyValueStore& store = reader();
    EXPECT_TRUE(store.read<std::string>("missing").absent());
    EXPECT_TRUE(store.read<bool>("missing").absent());
    EXPECT_TRUE(store.read<std::int64_t>("missing").absent());
    EXPECT_TRUE(store.read<double>("missing").absent());
    EXPECT_TRUE(store.read<SettingStringList>("missing").absent());
    EXPECT_TRUE(store.read<SettingBytes>("missing").absent());
    // Absent and wrong type are separate outcomes: a key that does not exist must not look like
    // one holding another type.
    EXPECT_FALSE(store.read<bool>("missing").wrongType());
    EXPECT_EQ(store.value("missing"), std::nullopt);
}

// The second set replaces the type together with the value, so "interval" ends as the text "five"
// and the old 5 cannot be read as an int any more. Removing a key that was never set has to pass
// without an exception.
TEST_P(KeyValueStoreContract, SetOverwritesTypeAndRemoveMakesAbsent) {
    writer().set("interval", 5);
    writer().set("interval", "five");
    writer().set("gone", 1.5);
    writer().remove("gone");
    writer().remove("never there");
    const KeyValueStore& store = reader();
    EXPECT_EQ(store.get<std::string>("interval"), "five");
    EXPECT_TRUE(store.read<std::int64_t>("interval").wrongType());
    EXPECT_TRUE(store.read<double>("gone").absent());
}

// Signed and unsigned 7 both land in the 64-bit integer type and a float widens to double; 0.5 is
// exact in both, so plain equality is enough. The literal "x" matters because a char pointer
// converts to bool by a built-in conversion, which overload resolution prefers to building a
// string.
TEST_P(KeyValueStoreContract, ConvenienceSetKeepsTheNaturalType) {
    writer().set("int", 7);
    writer().set("unsigned", 7u);
    writer().set("float", 0.5f);
    writer().set("bool", true);
    writer().set("text", "x");
    writer().set("view", std::string_view("y"));
    const KeyValueStore& store = reader();
    EXPECT_EQ(store.get<std::int64_t>("int"), 7);
    EXPECT_EQ(store.get<std::int64_t>("unsigned"), 7);
    EXPECT_EQ(store.get<double>("float"), 0.5);
    EXPECT_EQ(store.get<bool>("bool"), true);
    EXPECT_TRUE(store.read<std::int64_t>("bool").wrongType());
    EXPECT_EQ(store.get<std::string>("text"), "x");
    EXPECT_EQ(store.get<std::string>("view"), "y");
}

// The in-memory store has to refuse the same values as the file store, so code tried against one
// does not meet new errors with the other.
TEST_P(KeyValueStoreContract, ValuesAJSONDocumentCannotHoldAreRefusedAndChangeNothing) {
    struct Refused {
        const char* name;
        std::string key;
        SettingValue value;
    };
    // Four rows aim at the key that already holds a value, so a refusal that came after the old
    // value was dropped would show up. The last row has a good value under a bad key.
    const Refused refused[] = {
        {"NaN", "kept", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", "kept", -std::numeric_limits<double>::infinity()},
        {"invalid UTF-8 string", "kept", std::string("\xC0\xAF")},
        {"lone surrogate in a list", "kept", SettingStringList{"ok", "\xED\xA0\x80"}},
        {"invalid UTF-8 key", "\xFF", std::string("value")},
    };
    writer().set("kept", "before");
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(writer().setValue(row.key, row.value), std::invalid_argument);
    }
    // For the reopened kind this reads the file again, so it also shows that no refused value was
    // written there.
    EXPECT_EQ(reader().get<std::string>("kept"), "before");
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyValueStoreContract, testing::ValuesIn(storeKinds),
                         [](const testing::TestParamInfo<StoreKind>& info) { return info.param.name; });

// Pins the document byte for byte. The keys are set in the order b, a, c, d, e but come out
// sorted, and 1.0 keeps its fraction. The two bytes of "hi" appear as Base64 "aGk=".
TEST(JSONFileKeyValueStore, WritesATaggedSortedCompactPrivateDocument) {
    TempDirectory dir;
    JSONFileKeyValueStore store(dir.path("config/QuenvarVPN/settings.json"));
    store.set("b", true);
    store.set("a", 5);
    store.set("c", 1.0);
    store.set("d", SettingBytes{'h', 'i'});
    store.set("e", SettingStringList{"x"});
    EXPECT_EQ(dir.readFile("config/QuenvarVPN/settings.json"),
              R"({"a":{"type":"int","value":5},"b":{"type":"bool","value":true},"c":{"type":"double","value":1.0},)"
              R"("d":{"type":"bytes","value":"aGk="},"e":{"type":"stringList","value":["x"]}})");
    // The directory was created by the store on its first write, so its mode is the store's doing
    // as well: owner only, like the file.
    EXPECT_EQ(dir.readMode("config/QuenvarVPN/settings.json"), 0600u);
    EXPECT_EQ(dir.readMode("config/QuenvarVPN"), 0700u);
    // Five writes leave one entry in the directory, so no temporary or lock file may remain next
    // to the settings.
    EXPECT_EQ(dir.list("config/QuenvarVPN"), std::vector<std::string>{"settings.json"});
}

struct HandWrittenEntry {
    const char* name;
    const char* json;
    // No value means the entry must be dropped, and then the store must also report itself
    // damaged.
    std::optional<SettingValue> expected;
};

// The number rule runs one way: 1 is accepted under the double tag, but 1.0 is refused under the
// int tag. The largest int is 9223372036854775807, and one more is refused rather than wrapped or
// rounded. "aGk" lacks its padding, while in "aGl=" the last letter sets bits beyond the two
// decoded bytes, which "aGk=" leaves at zero.
const HandWrittenEntry handWrittenEntries[] = {
    {"double written without a fraction", R"({"type":"double","value":1})", SettingValue(1.0)},
    {"int written with a fraction", R"({"type":"int","value":1.0})", std::nullopt},
    {"bool written as a number", R"({"type":"bool","value":1})", std::nullopt},
    {"int written as a bool", R"({"type":"int","value":true})", std::nullopt},
    {"int above the int64 range", R"({"type":"int","value":9223372036854775808})", std::nullopt},
    {"largest int", R"({"type":"int","value":9223372036854775807})",
     SettingValue(std::numeric_limits<std::int64_t>::max())},
    {"string written as a number", R"({"type":"string","value":1})", std::nullopt},
    {"list with a number", R"({"type":"stringList","value":["a",1]})", std::nullopt},
    {"bytes that are not Base64", R"({"type":"bytes","value":"aGk"})", std::nullopt},
    {"bytes with stray bits", R"({"type":"bytes","value":"aGl="})", std::nullopt},
    {"unknown type", R"({"type":"date","value":"2024-01-01"})", std::nullopt},
    {"untagged value", R"(5)", std::nullopt},
    {"extra member", R"({"type":"int","value":5,"note":"x"})", std::nullopt},
};

// Files written by hand or by another version: the tag decides the type, and an entry whose value does not fit
// its tag is dropped rather than guessed.
TEST(JSONFileKeyValueStore, ReadsEntriesByTheirTagOnly) {
    for (const HandWrittenEntry& row : handWrittenEntries) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        // The entry under test sits beside a good one in the same document, so each row also shows
        // that one bad entry does not take its neighbour with it.
        dir.writeFile("settings.json",
                      std::string(R"({"kept":{"type":"string","value":"yes"},"probe":)") + row.json + "}");
        JSONFileKeyValueStore store(dir.path("settings.json"));
        EXPECT_EQ(store.get<std::string>("kept"), "yes");
        EXPECT_EQ(store.value("probe"), row.expected);
        EXPECT_EQ(store.damaged(), !row.expected.has_value());
    }
}

TEST(JSONFileKeyValueStore, ADamagedFileReadsEmptyAndIsMovedAsideBeforeTheFirstWrite) {
    struct Damaged {
        const char* name;
        std::function<void(TempDirectory&)> plant;
        bool keepsContent; // whether the moved-aside entry is the original regular file
    };
    // Stops right after the "value" colon, so the document has a plausible start but no end.
    const std::string original = "{\"a\":{\"type\":\"int\",\"value\":";
    const Damaged cases[] = {
        {"truncated JSON", [&](TempDirectory& dir) { dir.writeFile("settings.json", original); }, true},
        {"empty file", [](TempDirectory& dir) { dir.writeFile("settings.json", ""); }, true},
        {"array document", [](TempDirectory& dir) { dir.writeFile("settings.json", "[1,2]"); }, true},
        {"invalid UTF-8", [](TempDirectory& dir) { dir.writeFile("settings.json", "{\"\xFF\":1}"); }, true},
        {"directory", [](TempDirectory& dir) { dir.makeDirectory("settings.json"); }, false},
        {"named pipe", [](TempDirectory& dir) { dir.plantFIFO("settings.json"); }, false},
        {"symbolic link",
         [](TempDirectory& dir) {
             dir.writeFile("elsewhere.json", R"({"a":{"type":"int","value":1}})");
             dir.plantSymlink("elsewhere.json", "settings.json");
         },
         false},
    };
    for (const Damaged& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        row.plant(dir);
        std::string before;
        // Only regular files are read back here: a directory has no content to read, and opening a
        // named pipe can block until a writer appears.
        if (row.keepsContent) {
            before = dir.readFile("settings.json");
        }
        {
            JSONFileKeyValueStore store(dir.path("settings.json"));
            EXPECT_TRUE(store.damaged());
            EXPECT_EQ(store.value("a"), std::nullopt);
        }
        // Only reading: the damaged file stays where it is.
        EXPECT_FALSE(dir.exists("settings.json.corrupt"));
        if (row.keepsContent) {
            EXPECT_EQ(dir.readFile("settings.json"), before);
        }

        // A new store has to find the damage again by itself, since the first one left no trace of
        // it on disk.
        JSONFileKeyValueStore store(dir.path("settings.json"));
        store.set("b", true);
        // One successful write ends the damaged state, because the path now holds a document of
        // the store's own.
        EXPECT_FALSE(store.damaged());
        ASSERT_TRUE(dir.exists("settings.json.corrupt"));
        if (row.keepsContent) {
            EXPECT_EQ(dir.readFile("settings.json.corrupt"), before);
        }
        // Only the new key is present: nothing from the damaged file is carried over, not even the
        // entry that the symbolic link led to.
        EXPECT_EQ(dir.readFile("settings.json"), R"({"b":{"type":"bool","value":true}})");
        EXPECT_EQ(JSONFileKeyValueStore(dir.path("settings.json")).get<bool>("b"), true);
        // The name is a char pointer, so it is compared through a string_view; == on two pointers
        // would compare addresses. The file behind the link must be unchanged, which shows the
        // write did not go through the link.
        if (row.name == std::string_view("symbolic link")) {
            EXPECT_EQ(dir.readFile("elsewhere.json"), R"({"a":{"type":"int","value":1}})");
        }
    }
}

// Here the document parses and only one entry is bad. The first write leaves that entry out of the
// new file, so the copy moved aside is the one place where its text survives.
TEST(JSONFileKeyValueStore, APartlyDamagedFileKeepsItsGoodEntriesAndIsPreserved) {
    TempDirectory dir;
    const std::string original = R"({"bad":{"type":"int","value":"x"},"good":{"type":"int","value":3}})";
    dir.writeFile("settings.json", original);
    JSONFileKeyValueStore store(dir.path("settings.json"));
    EXPECT_EQ(store.get<std::int64_t>("good"), 3);
    store.set("new", "value");
    EXPECT_EQ(dir.readFile("settings.json.corrupt"), original);
    EXPECT_EQ(dir.readFile("settings.json"),
              R"({"good":{"type":"int","value":3},"new":{"type":"string","value":"value"}})");
}

// The settings are reached through a linked directory: reading follows the link, but writing
// refuses to open it as a directory and fails. The value in memory must then stay in step with the
// file, so after the failed set(2) it is still 1, and the failed remove leaves it there too.
TEST(JSONFileKeyValueStore, AFailedWriteThrowsAndKeepsThePreviousValue) {
    TempDirectory dir;
    dir.writeFile("real/settings.json", R"({"a":{"type":"int","value":1}})");
    dir.plantSymlink("real", "linked");
    JSONFileKeyValueStore store(dir.path("linked/settings.json"));
    ASSERT_EQ(store.get<std::int64_t>("a"), 1);
    // Caught by hand instead of with EXPECT_THROW because the operation and the error number are
    // checked as well.
    try {
        store.set("a", 2);
        ADD_FAILURE() << "expected PrivateFileError";
    } catch (const PrivateFileError& error) {
        EXPECT_EQ(error.operation(), "open directory");
        EXPECT_EQ(error.errorNumber(), ENOTDIR);
    }
    EXPECT_EQ(store.get<std::int64_t>("a"), 1);
    EXPECT_THROW(store.remove("a"), PrivateFileError);
    EXPECT_EQ(store.get<std::int64_t>("a"), 1);
    EXPECT_EQ(dir.readFile("real/settings.json"), R"({"a":{"type":"int","value":1}})");
}

// Four threads set ten keys each, and all 40 must be in the file. If a thread could save a
// snapshot taken before another thread's change, that change would vanish from the document.
TEST(JSONFileKeyValueStore, ConcurrentChangesAllReachTheFile) {
    TempDirectory dir;
    JSONFileKeyValueStore store(dir.path("settings.json"));
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // The writer number is captured by value because the loop changes it while the thread
        // runs; the store is shared by reference on purpose.
        writers.emplace_back([&store, writer] {
            for (int index = 0; index < 10; ++index) {
                store.set("w" + std::to_string(writer) + "-" + std::to_string(index), index);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Read through a new store, so the check covers the file and not just the memory of the shared
    // one.
    JSONFileKeyValueStore reopened(dir.path("settings.json"));
    for (int writer = 0; writer < 4; ++writer) {
        for (int index = 0; index < 10; ++index) {
            EXPECT_EQ(reopened.get<std::int64_t>("w" + std::to_string(writer) + "-" + std::to_string(index)), index);
        }
    }
}

} // namespace
} // namespace quenvar
