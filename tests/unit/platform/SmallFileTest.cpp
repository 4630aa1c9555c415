/*
 * Checks that the small-file readers return the contents of a regular file within a limit, and
 * otherwise no bytes and a particular errno. Each row plants its entry in a new temporary
 * directory and reads it twice, once by path and once by name under an open parent directory, and
 * both reads must give the same result.
 */
#include "QuenvarCore/platform/SmallFile.h"

#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

TEST(SmallFile, ReadsOnlyARegularFileWithinTheLimit) {
    struct Case {
        const char* name;
        std::function<void(TempDirectory&)> plant; // at "file"
        std::optional<std::string> bytes;
        int errorNumber;
    };
    // The limit is 8 bytes: "12345678" comes back whole, while a ninth byte gives EFBIG and
    // nothing, not a shortened text. An empty file is a success with an empty string, which
    // differs from the nullopt of a refusal.
    const std::vector<Case> cases = {
        {"a file of the limit", [](TempDirectory& d) { d.writeFile("file", "12345678"); }, "12345678", 0},
        {"an empty file", [](TempDirectory& d) { d.writeFile("file", ""); }, "", 0},
        {"one byte past the limit", [](TempDirectory& d) { d.writeFile("file", "123456789"); }, std::nullopt, EFBIG},
        {"no file", [](TempDirectory&) {}, std::nullopt, ENOENT},
        {"a symbolic link to a file", [](TempDirectory& d) { d.plantSymlink(d.writeFile("target", "1234"), "file"); },
         std::nullopt, ELOOP},
        {"a dangling symbolic link", [](TempDirectory& d) { d.plantSymlink(d.path("gone"), "file"); }, std::nullopt,
         ELOOP},
        // Opened without waiting for a writer, then refused.
        {"a FIFO", [](TempDirectory& d) { d.plantFIFO("file"); }, std::nullopt, EINVAL},
        {"a directory", [](TempDirectory& d) { d.makeDirectory("file"); }, std::nullopt, EINVAL},
        {"a device", [](TempDirectory& d) { d.plantSymlink("/dev/null", "device"); }, std::nullopt, EINVAL},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory directory;
        row.plant(directory);
        // The device row reads /dev/null itself: the link is only how the table names it.
        const std::filesystem::path path =
            directory.exists("device") ? std::filesystem::path("/dev/null") : directory.path("file");
        const SmallFileRead byPath = readSmallRegularFile(path, 8);
        EXPECT_EQ(byPath.bytes, row.bytes);
        EXPECT_EQ(byPath.errorNumber, row.errorNumber);

        // For the device row the parent is /dev and the name is "null". The descriptor has to stay
        // open through the call below, which resolves the name against it.
        const UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Stops here on failure, as an errno from a bad parent would say nothing about the planted
        // entry.
        ASSERT_TRUE(parent);
        const SmallFileRead inDirectory = readSmallRegularFileAt(parent.get(), path.filename().string(), 8);
        EXPECT_EQ(inDirectory.bytes, row.bytes);
        EXPECT_EQ(inDirectory.errorNumber, row.errorNumber);
    }
}

} // namespace
} // namespace quenvar
