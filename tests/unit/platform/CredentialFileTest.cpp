/*
 * Runs CredentialFile against real files, links, FIFOs and directories in a temporary directory.
 * Most cases are rows of one table: each row plants a starting state, names an operation and its
 * expected outcome, and may check the files afterwards. A single parameterized test carries out
 * the rows and, after each one, looks for temporary files left behind. Two separate tests cover
 * binary content and the wording of the failure.
 */
#include "QuenvarCore/platform/CredentialFile.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "tests/support/TempDirectory.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// The limit is exclusive: 15 bytes are accepted and 16 refused, for reading and writing alike. The
// two strings below sit on either side of it.
constexpr std::size_t maximumBytes = 16;
const std::string fifteenBytes(maximumBytes - 1, 'x');
const std::string sixteenBytes(maximumBytes, 'x');

// Fails the test unless `action` throws exactly the credential-file failure.
void expectCredentialFailure(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "expected the QuenvarCredentialFile failure, nothing was thrown";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarCredentialFile");
        EXPECT_EQ(error.code(), 1);
        // No language lookup is installed here, so the message is the bare key.
        EXPECT_STREQ(error.what(), "ui.couldNotSafelyReadOrSaveTheSubscriptionCheck");
    }
}

bool noTemporaryLeft(const TempDirectory& dir, std::string_view directory) {
    std::error_code error;
    // symlink_status does not follow links, so a missing directory, a plain file in its place and
    // a link to a directory all count as having nothing left. The error code keeps a missing path
    // from throwing.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir.path(directory), error))) {
        return true;
    }
    for (const std::string& name : dir.list(directory)) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (name.rfind(".credentials-", 0) == 0) {
            return false;
        }
    }
    return true;
}

enum class Operation { read, write };
// absent is possible only for a read and platformError only for a write; the test fails a row that
// combines them otherwise.
enum class Outcome { absent, content, refused, platformError };

// One row of the table. The fields with defaults come last, so that simple rows can leave them
// out.
struct CredentialCase {
    const char* name;
    Operation operation;
    // Sets up the files before the CredentialFile is made.
    std::function<void(TempDirectory&)> plant;
    Outcome outcome;
    // read: the expected content; write: the content written.
    std::string content;
    // Checks of what the files look like afterwards.
    std::function<void(TempDirectory&)> verify = {};
    // Set for rows that hand a file or directory to another user; they are skipped where chown is
    // not possible.
    bool needsRoot = false;
    // Relative to the temporary directory. Its parent is also where leftovers are looked for.
    const char* target = "app/credentials.json";
};

// GoogleTest finds this by the type's namespace and prints the row's name instead of its raw
// bytes.
void PrintTo(const CredentialCase& row, std::ostream* out) {
    *out << row.name;
}

// For rows that start from an empty directory. `plant` is called without a check, and calling an
// empty std::function would throw.
void nothing(TempDirectory&) {}

// Must stay below fifteenBytes and sixteenBytes: the rows copy them while the program starts, and
// globals of one source file are set up in the order they are written.
const CredentialCase credentialCases[] = {
    // Reads.
    {"ReadMissingFileIsAbsent", Operation::read, [](TempDirectory& dir) { dir.makeDirectory("app"); }, Outcome::absent,
     ""},
    {"ReadMissingDirectoryIsAbsent", Operation::read, nothing, Outcome::absent, ""},
    {"ReadLargestAllowedFile", Operation::read,
     [](TempDirectory& dir) { dir.writeFile("app/credentials.json", fifteenBytes); }, Outcome::content, fifteenBytes},
    {"ReadWiderModeIsNarrowedTo0600", Operation::read,
     [](TempDirectory& dir) { dir.writeFile("app/credentials.json", "secret", 0644); }, Outcome::content, "secret",
     [](TempDirectory& dir) {
         // Reading also repairs: the content is returned and the mode 0644 is narrowed to 0600.
         EXPECT_EQ(dir.readMode("app/credentials.json"), 0600u);
     }},
    {"ReadSymlinkToValidFileIsRefused", Operation::read,
     [](TempDirectory& dir) {
         dir.writeFile("app/real.json", "secret", 0644);
         dir.plantSymlink("real.json", "app/credentials.json");
     },
     Outcome::refused, "",
     [](TempDirectory& dir) {
         // The target keeps its mode, so the narrowing did not reach through the link.
         EXPECT_EQ(dir.readMode("app/real.json"), 0644u);
     }},
    {"ReadFIFOIsRefusedWithoutBlocking", Operation::read,
     [](TempDirectory& dir) { dir.plantFIFO("app/credentials.json"); }, Outcome::refused, ""},
    {"ReadDirectoryIsRefused", Operation::read, [](TempDirectory& dir) { dir.makeDirectory("app/credentials.json"); },
     Outcome::refused, ""},
    {"ReadOtherOwnerIsRefused", Operation::read,
     [](TempDirectory& dir) {
         dir.writeFile("app/credentials.json", "secret", 0644);
         // The mode check in this row shows that a file of another user is refused before its mode
         // is touched.
         dir.chown("app/credentials.json", TempDirectory::nobodyUid, TempDirectory::nobodyGid);
     },
     Outcome::refused, "", [](TempDirectory& dir) { EXPECT_EQ(dir.readMode("app/credentials.json"), 0644u); }, true},
    {"ReadTwoHardLinksIsRefusedAndModeKept", Operation::read,
     [](TempDirectory& dir) {
         dir.writeFile("app/credentials.json", "secret", 0644);
         dir.plantHardLink("app/credentials.json", "app/second.json");
     },
     Outcome::refused, "",
     [](TempDirectory& dir) {
         // Both names share one inode, so narrowing the mode would have changed second.json as
         // well.
         EXPECT_EQ(dir.readMode("app/credentials.json"), 0644u);
     }},
    {"ReadEmptyFileIsRefused", Operation::read, [](TempDirectory& dir) { dir.writeFile("app/credentials.json", ""); },
     Outcome::refused, ""},
    {"ReadFileOfMaximumBytesIsRefused", Operation::read,
     [](TempDirectory& dir) { dir.writeFile("app/credentials.json", sixteenBytes); }, Outcome::refused, ""},

    // Writes.
    {"WriteCreatesThe0700DirectoryAnd0600File", Operation::write, nothing, Outcome::content, "fresh",
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readMode("app"), 0700u);
         EXPECT_EQ(dir.readMode("app/credentials.json"), 0600u);
         EXPECT_EQ(dir.readFile("app/credentials.json"), "fresh");
         // The exact listing shows that nothing but the final file remains after the write.
         EXPECT_EQ(dir.list("app"), std::vector<std::string>{"credentials.json"});
     }},
    {"WriteCreatesIntermediateDirectories", Operation::write, nothing, Outcome::content, "fresh",
     [](TempDirectory& dir) {
         // Every directory made on the way gets 0700, not just the last one.
         EXPECT_EQ(dir.readMode("a"), 0700u);
         EXPECT_EQ(dir.readMode("a/b"), 0700u);
         EXPECT_EQ(dir.readFile("a/b/credentials.json"), "fresh");
     },
     false, "a/b/credentials.json"},
    {"WriteNarrowsAWiderDirectoryTo0700", Operation::write, [](TempDirectory& dir) { dir.makeDirectory("app", 0755); },
     Outcome::content, "fresh",
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readMode("app"), 0700u);
     }},
    {"WriteReplacesAWiderFileWith0600", Operation::write,
     [](TempDirectory& dir) { dir.writeFile("app/credentials.json", "old", 0644); }, Outcome::content, "new",
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readFile("app/credentials.json"), "new");
         EXPECT_EQ(dir.readMode("app/credentials.json"), 0600u);
     }},
    {"WriteLargestAllowedContent", Operation::write, nothing, Outcome::content, fifteenBytes,
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readFile("app/credentials.json"), fifteenBytes);
     }},
    {"WriteEmptyIsRefusedBeforeTheDirectoryIsMade", Operation::write, nothing, Outcome::refused, "",
     [](TempDirectory& dir) {
         // The content is checked before the disk is touched, so a refused write does not even
         // leave a directory.
         EXPECT_FALSE(dir.exists("app"));
     }},
    {"WriteMaximumBytesIsRefusedAndOldFileKept", Operation::write,
     [](TempDirectory& dir) { dir.writeFile("app/credentials.json", "old"); }, Outcome::refused, sixteenBytes,
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readFile("app/credentials.json"), "old");
     }},
    {"WriteThroughSymlinkedTargetIsRefused", Operation::write,
     [](TempDirectory& dir) {
         dir.writeFile("app/real.json", "old");
         dir.plantSymlink("real.json", "app/credentials.json");
     },
     Outcome::refused, "new",
     [](TempDirectory& dir) {
         EXPECT_EQ(dir.readFile("app/real.json"), "old");
         // The link itself is also kept: the write neither follows it nor replaces it with a
         // regular file.
         EXPECT_EQ(std::filesystem::read_symlink(dir.path("app/credentials.json")), "real.json");
     }},
    {"WriteIntoSymlinkedDirectoryIsRefused", Operation::write,
     [](TempDirectory& dir) {
         dir.makeDirectory("real");
         dir.plantSymlink("real", "app");
     },
     Outcome::refused, "new",
     [](TempDirectory& dir) {
         // noTemporaryLeft does not look through a linked directory, so this row checks the real
         // one itself.
         EXPECT_TRUE(dir.list("real").empty());
     }},
    {"WriteOverTwoHardLinksIsRefused", Operation::write,
     [](TempDirectory& dir) {
         dir.writeFile("app/credentials.json", "old");
         dir.plantHardLink("app/credentials.json", "app/second.json");
     },
     Outcome::refused, "new",
     [](TempDirectory& dir) {
         // Read by the second name, to show that the shared content was not overwritten.
         EXPECT_EQ(dir.readFile("app/second.json"), "old");
     }},
    {"WriteOverDirectoryIsRefused", Operation::write,
     [](TempDirectory& dir) { dir.makeDirectory("app/credentials.json"); }, Outcome::refused, "new"},
    {"WriteOverOtherOwnersFileIsRefused", Operation::write,
     [](TempDirectory& dir) {
         dir.writeFile("app/credentials.json", "old");
         dir.chown("app/credentials.json", TempDirectory::nobodyUid, TempDirectory::nobodyGid);
     },
     Outcome::refused, "new", [](TempDirectory& dir) { EXPECT_EQ(dir.readFile("app/credentials.json"), "old"); }, true},
    {"WriteIntoOtherOwnersDirectoryIsRefused", Operation::write,
     [](TempDirectory& dir) {
         dir.makeDirectory("app", 0755);
         dir.chown("app", TempDirectory::nobodyUid, TempDirectory::nobodyGid);
     },
     Outcome::refused, "new",
     [](TempDirectory& dir) {
         // Neither the mode nor the content of the other user's directory changes, although the
         // test runs as root and could change both.
         EXPECT_EQ(dir.readMode("app"), 0755u);
         EXPECT_TRUE(dir.list("app").empty());
     },
     true},
    {"WriteWhereTheDirectoryCannotBeMadeGivesThePlatformError", Operation::write,
     [](TempDirectory& dir) { dir.writeFile("a", "a file, not a directory"); }, Outcome::platformError, "new", nullptr,
     false, "a/b/credentials.json"},
};

class CredentialFileCase : public testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialFileCase, Behaves) {
    const CredentialCase& row = GetParam();
    if (row.needsRoot && !TempDirectory::canChown()) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    TempDirectory dir;
    row.plant(dir);
    CredentialFile file(dir.path(row.target), maximumBytes);

    if (row.operation == Operation::read) {
        switch (row.outcome) {
        case Outcome::absent:
            EXPECT_EQ(file.read(), std::nullopt);
            break;
        case Outcome::content:
            EXPECT_EQ(file.read(), std::optional<std::string>(row.content));
            break;
        case Outcome::refused:
            expectCredentialFailure([&] { file.read(); });
            break;
        case Outcome::platformError:
            FAIL() << "a read has no platform error";
        }
    } else {
        switch (row.outcome) {
        case Outcome::content:
            // What was written is checked by the row's `verify`, not here.
            EXPECT_NO_THROW(file.write(row.content));
            break;
        case Outcome::refused:
            expectCredentialFailure([&] { file.write(row.content); });
            break;
        case Outcome::platformError:
            try {
                file.write(row.content);
                ADD_FAILURE() << "expected PrivateFileError";
            } catch (const PrivateFileError& error) {
                // A plain file stands where the directory "a" is needed, so a/b cannot be made.
                // This comes through as the platform's own error and not as the credential
                // failure.
                EXPECT_EQ(error.errorNumber(), ENOTDIR);
            }
            break;
        case Outcome::absent:
            FAIL() << "a write gives no content";
        }
    }
    // Optional: a row without checks leaves it empty or passes nullptr.
    if (row.verify) {
        row.verify(dir);
    }
    // Applies to refused and failed writes too, and to reads, which must not create temporary
    // files either.
    EXPECT_TRUE(noTemporaryLeft(dir, std::filesystem::path(row.target).parent_path().string()));
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EdgeCases, CredentialFileCase, testing::ValuesIn(credentialCases),
                         [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

TEST(CredentialFile, WriteThenReadRoundTripsBinaryContent) {
    TempDirectory dir;
    CredentialFile file(dir.path("app/credentials.json"), 65536);
    // The visible text is 22 bytes, then come a NUL and 0xff, and the literal's own closing NUL
    // makes 25. Code that stopped at the first NUL would lose the last three.
    const std::string first("{\"installationID\":\"A\"}\0\xff", 25);
    file.write(first);
    EXPECT_EQ(file.read(), std::optional<std::string>(first));
    // Shorter than the first content, so a write that did not fully replace the file would leave
    // old bytes at the end.
    file.write("second");
    EXPECT_EQ(file.read(), std::optional<std::string>("second"));
}

TEST(CredentialFile, FailureUsesTheLanguageTables) {
    setLocalizedLookup([](std::string_view key) { return "[" + std::string(key) + "]"; });
    SystemError error = CredentialFile::failure();
    // Reset before the check because the lookup is shared by the whole program. The message keeps
    // its brackets afterwards, so the text is looked up when the error is made and not when it is
    // read.
    setLocalizedLookup(nullptr);
    EXPECT_STREQ(error.what(), "[ui.couldNotSafelyReadOrSaveTheSubscriptionCheck]");
}

} // namespace
} // namespace quenvar
