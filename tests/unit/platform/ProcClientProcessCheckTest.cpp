/*
 * Feeds literal procfs text to the static parsers of the process check, and temporary files to the
 * record reader that cuts such text into pieces. The parser tests are tables: each row pairs an
 * input with the expected value, and an empty optional means that the input must be refused, not
 * read as zero. The reader test instead sizes its records around the read buffer, then checks that
 * the callback can stop the reading. No other process is inspected.
 */
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"
#include "tests/support/TempDirectory.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Check = ProcClientProcessCheck;

// An entry has the form NAME=value, and only the part before the first '=' is judged. That is why
// "PATH=LD_PRELOAD=/tmp" does not count, while "LD_PRELOAD" without any '=' does. For LD_ the
// prefix alone is enough, even with nothing after it; the other names must match in full, so
// "QT_PLUGIN_PATHS" is no match.
TEST(ProcClientProcessCheck, CodeLoadingVariablesAreEveryLDNameAndTheListedOnes) {
    struct Row {
        const char* entry;
        bool loading;
    };
    const Row rows[] = {
        {"LD_PRELOAD=/tmp/x.so", true},
        {"LD_LIBRARY_PATH=", true},
        {"LD_AUDIT=/tmp/a.so", true},
        {"LD_ANYTHING=1", true},
        {"LD_", true},
        {"LD_PRELOAD", true},
        {"QT_PLUGIN_PATH=/tmp", true},
        {"QT_QPA_PLATFORM_PLUGIN_PATH=/tmp", true},
        {"QML_IMPORT_PATH=/tmp", true},
        {"QML2_IMPORT_PATH=/tmp", true},
        {"GCONV_PATH=/tmp", true},
        {"GIO_EXTRA_MODULES=/tmp", true},
        {"GIO_EXTRA_MODULES", true},
        // Names are compared exactly, as the loader and the libraries read them.
        {"ld_preload=/tmp/x.so", false},
        {"XLD_PRELOAD=/tmp/x.so", false},
        {" LD_PRELOAD=/tmp/x.so", false},
        {"QT_PLUGIN_PATHS=/tmp", false},
        {"QT_PLUGIN=/tmp", false},
        {"HOME=/home/user", false},
        {"PATH=LD_PRELOAD=/tmp", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        EXPECT_EQ(Check::isCodeLoadingVariable(row.entry), row.loading);
    }
    // Walks the class's own list, so a name added there is covered without a new row above.
    for (const std::string_view variable : Check::codeLoadingVariables) {
        EXPECT_TRUE(Check::isCodeLoadingVariable(std::string(variable) + "=x")) << variable;
    }
}

TEST(ProcClientProcessCheck, MapsLinesGiveTheRangeInTheFormOfMapFiles) {
    // An empty mapFilesName marks a line that must not parse. The two fields after it are then
    // placeholders and are not compared.
    struct Row {
        const char* name;
        const char* line;
        std::optional<std::string> mapFilesName;
        bool executable;
        std::uint64_t inode;
    };
    // Addresses are hexadecimal and the inode is decimal. The vsyscall range has its top bit set,
    // so addresses need an unsigned 64-bit type. The inode must end at a blank or at the end of
    // the line: "0 " and "12 /tmp/a b/lib.so" are accepted, "1x" is not. A range must also hold at
    // least one byte, which rules out equal ends as well as reversed ones.
    const Row rows[] = {
        {"a program's text", "55991d74e000-55991d753000 r-xp 00002000 fe:00 247134                     /usr/bin/cat",
         "55991d74e000-55991d753000", true, 247134},
        {"data", "55991d757000-55991d758000 rw-p 0000a000 fe:00 247134                     /usr/bin/cat",
         "55991d757000-55991d758000", false, 247134},
        // maps pads to eight digits; map_files refuses leading zeros.
        {"a low address", "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon", "400000-452000",
         true, 173521},
        {"anonymous, trailing space", "7f1207290000-7f1207293000 rw-p 00000000 00:00 0 ", "7f1207290000-7f1207293000",
         false, 0},
        {"anonymous, no path", "7f1207290000-7f1207293000 rwxp 00000000 00:00 0", "7f1207290000-7f1207293000", true, 0},
        {"vdso", "7ffd5a7f6000-7ffd5a7f8000 r-xp 00000000 00:00 0                          [vdso]",
         "7ffd5a7f6000-7ffd5a7f8000", true, 0},
        {"vsyscall", "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
         "ffffffffff600000-ffffffffff601000", true, 0},
        {"shared", "7f1207478000-7f120747f000 r-xs 00000000 fe:00 332280   /memfd:x (deleted)",
         "7f1207478000-7f120747f000", true, 332280},
        {"a path with spaces", "7f12072b9000-7f120740f000 r-xp 00026000 fe:00 12 /tmp/a b/lib.so",
         "7f12072b9000-7f120740f000", true, 12},
        {"empty range", "7f1207290000-7f1207290000 r-xp 00000000 00:00 0", std::nullopt, false, 0},
        {"end before start", "7f1207293000-7f1207290000 r-xp 00000000 00:00 0", std::nullopt, false, 0},
        {"three permission letters", "7f1207290000-7f1207293000 r-x 00000000 00:00 0", std::nullopt, false, 0},
        {"an unknown permission letter", "7f1207290000-7f1207293000 r-Xp 00000000 00:00 0", std::nullopt, false, 0},
        {"no inode", "7f1207290000-7f1207293000 r-xp 00000000 00:00", std::nullopt, false, 0},
        {"an inode that is no number", "7f1207290000-7f1207293000 r-xp 00000000 00:00 1x /lib", std::nullopt, false, 0},
        {"a signed address", "+7f1207290000-7f1207293000 r-xp 00000000 00:00 0", std::nullopt, false, 0},
        {"a device without a colon", "7f1207290000-7f1207293000 r-xp 00000000 0000 0", std::nullopt, false, 0},
        {"an address beyond 64 bits", "1ffffffffffffffff-2ffffffffffffffff r-xp 00000000 00:00 0", std::nullopt, false,
         0},
        {"empty", "", std::nullopt, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<Check::Mapping> mapping = Check::parseMapsLine(row.line);
        // Fatal, because the block below dereferences the row's optional whenever a mapping was
        // parsed. A mismatch ends the whole test, not just this row.
        ASSERT_EQ(mapping.has_value(), row.mapFilesName.has_value());
        if (mapping) {
            EXPECT_EQ(Check::mapFilesName(*mapping), *row.mapFilesName);
            EXPECT_EQ(mapping->executable, row.executable);
            EXPECT_EQ(mapping->inode, row.inode);
        }
    }
}

TEST(ProcClientProcessCheck, StatusAndFdinfoFieldsAreReadFromTheirOwnLines) {
    // Both parsers run over the same text in each row, so a row also shows that neither picks up
    // the other's line.
    struct Row {
        const char* name;
        const char* text;
        std::optional<std::uint64_t> tracer;
        std::optional<std::uint64_t> flags;
    };
    // A tracer of 0 is a value that was read and means that nobody traces the process; an empty
    // optional means that no usable line was found. The flags are octal, as are the literals with
    // a leading 0 in the last column: the text "02000002" must equal the C++ literal 02000002. A
    // digit 9 or an "0x" therefore makes the field unreadable instead of cutting it short.
    const Row rows[] = {
        {"kernel forms", "Name:\tclient\nPid:\t42\nPPid:\t1\nTracerPid:\t0\nflags:\t02000002\n", 0, 02000002},
        {"a tracer", "TracerPid:\t4711\n", 4711, std::nullopt},
        {"spaces around", "  TracerPid:   12  \nflags:\t 0100002 \n", 12, 0100002},
        {"the first line counts", "TracerPid:\t0\nTracerPid:\t9\n", 0, std::nullopt},
        {"no line of its own", "XTracerPid:\t0\nfile_flags:\t02000000\n", std::nullopt, std::nullopt},
        {"no number", "TracerPid:\t\nflags:\t0x2\n", std::nullopt, std::nullopt},
        {"a sign", "TracerPid:\t-1\nflags:\t-2\n", std::nullopt, std::nullopt},
        {"not octal", "flags:\t02000009\n", std::nullopt, std::nullopt},
        {"a number and more", "TracerPid:\t0 1\n", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Check::tracerPid(row.text), row.tracer);
        EXPECT_EQ(Check::fdinfoFlags(row.text), row.flags);
    }
}

TEST(ProcClientProcessCheck, SocketLinksNameTheirInode) {
    struct Row {
        const char* link;
        std::optional<std::uint64_t> inode;
    };
    // The whole link text has to match, from "socket:[" to the final bracket, with nothing but
    // digits between. "socket:[1]2]" begins and ends correctly but holds "1]2", and a path that
    // merely ends like a socket link is refused as well.
    const Row rows[] = {
        {"socket:[400038]", 400038},
        {"socket:[0]", 0},
        {"socket:[]", std::nullopt},
        {"socket:[12", std::nullopt},
        {"socket:[1]2]", std::nullopt},
        {"socket:[+1]", std::nullopt},
        {"pipe:[400038]", std::nullopt},
        {"/tmp/socket:[400038]", std::nullopt},
        {"anon_inode:[eventfd]", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(Check::socketLinkInode(row.link), row.inode);
    }
}

// Records are cut at their prefix however they fall across the reader's 64 KiB reads, and the last one counts even
// without its delimiter.
TEST(ProcFiles, RecordPrefixesAcrossReads) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> prefixes;
    };
    // Longer than one read of 65536 bytes, so the remaining 4464 bytes arrive with the next read.
    // They must be skipped as part of the same record, not reported as a new one.
    const std::string longRecord(70000, 'a');
    // The 65534 letters and the newline fill 65535 bytes, leaving room for just the "c" in the
    // first read. The prefix "cde" must then be joined from one byte of the first read and two of
    // the second.
    const std::string straddling = std::string(65534, 'b') + "\ncdefghij\nk";
    // Texts with embedded NULs are built with an explicit length, since a plain C string would end
    // at the first one. In the first row 4 + 4 + 1 + 6 bytes make 15. The empty record between two
    // delimiters is reported too, whereas an empty file gives no record at all.
    const std::vector<Row> rows = {
        {"short records", std::string("one\0two\0\0three\0", 15), {"one", "two", "", "thr"}},
        {"the last without its delimiter", std::string("one\0tw", 6), {"one", "tw"}},
        {"a record longer than a read", longRecord + '\0' + "next", {"aaa", "nex"}},
        {"a record across two reads", straddling, {"bbb", "cde", "k"}},
        {"nothing", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDirectory dir;
        std::string text = row.text;
        // NUL separates the records unless the text contains a newline, which only the straddling
        // row does.
        char delimiter = '\0';
        if (text.find('\n') != std::string::npos) {
            delimiter = '\n';
        }
        dir.writeFile("records", text);
        const UniqueFd file(::open(dir.path("records").c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<std::string> prefixes;
        // At most three bytes of each record are passed on: "three" arrives as "thr" and "tw"
        // stays whole.
        EXPECT_TRUE(procfs::forEachRecordPrefix(file.get(), delimiter, 3, [&](std::string_view prefix) {
            prefixes.emplace_back(prefix);
            return true;
        }));
        EXPECT_EQ(prefixes, row.prefixes);
    }

    // The record callback ends the reading when it answers false.
    test::TempDirectory dir;
    dir.writeFile("records", std::string("one\0two\0three", 13));
    const UniqueFd file(::open(dir.path("records").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::string> prefixes;
    // The limit of 8 is above every record's length, so names arrive complete. Answering false
    // after "two" keeps "three" from being delivered, yet the result is still true: stopping early
    // is not a read error.
    EXPECT_TRUE(procfs::forEachRecordPrefix(file.get(), '\0', 8, [&](std::string_view prefix) {
        prefixes.emplace_back(prefix);
        return prefix != "two";
    }));
    EXPECT_EQ(prefixes, (std::vector<std::string>{"one", "two"}));
}

} // namespace
} // namespace quenvar
