/*
 * Checks the state directory of the runtime below a temporary root: its modes, the device key made
 * at first use, the documents beside the key and their cleanup. Each test opens the directory
 * through openUnder() with the current user as its owner, then inspects it or plants files through
 * TempDirectory.
 */
#include "runtime/RuntimeDirectory.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

constexpr std::string_view directory = "var/lib/QuenvarVPN/ProtectedRuntime";

RuntimeDirectory openUnder(const TempDirectory& root) {
    return RuntimeDirectory::open(SystemPaths::underRoot(root.root()), ::geteuid());
}

std::string inDirectory(std::string_view name) {
    return std::string(directory) + "/" + std::string(name);
}

TEST(RuntimeDirectory, IsTheOwnersAloneAndHoldsTheDeviceKeyMadeAtFirstUse) {
    TempDirectory root(0);
    const RuntimeDirectory runtime = openUnder(root);
    EXPECT_EQ(root.readMode("var/lib/QuenvarVPN"), 0700u);
    EXPECT_EQ(root.readMode(directory), 0700u);
    EXPECT_EQ(outcomeOf([&] { runtime.deviceKey(); }), "unavailable") << "no key before the first bootstrap";

    CountingBytes random;
    const std::string key = runtime.deviceKeyMadeAtFirstUse(random);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(root.readMode(inDirectory("device.key")), 0600u);
    // CountingBytes goes on from where the last draw ended, so a key drawn a second time would
    // differ. The next check opens the directory anew, which shows that the key is read from disk
    // and not remembered by the first object.
    EXPECT_EQ(runtime.deviceKeyMadeAtFirstUse(random), key) << "made once";
    EXPECT_EQ(openUnder(root).deviceKey(), key);
}

// A key file that is not plainly the owner's 32 bytes is never used and never replaced: envelopes sealed with it
// would otherwise fail without a word.
TEST(RuntimeDirectory, RefusesAKeyFileThatIsNotPlainlyTheKey) {
    struct Row {
        const char* name;
        std::function<void(TempDirectory&)> plant;
    };
    // Each row breaks one rule. The first file is one byte short; the others hold 32 bytes, so
    // only the mode, the second link or the symbolic link can be the reason for the refusal.
    const std::vector<Row> rows = {
        {"31 bytes",
         [](TempDirectory& r) {
             r.writeFile(inDirectory("device.key"), std::string(31, 'k'), 0600);
         }},
        {"readable by others",
         [](TempDirectory& r) {
             r.writeFile(inDirectory("device.key"), std::string(32, 'k'), 0644);
         }},
        {"a second link",
         [](TempDirectory& r) {
             r.writeFile(inDirectory("device.key"), std::string(32, 'k'), 0600);
             r.plantHardLink(inDirectory("device.key"), "var/lib/QuenvarVPN/copy");
         }},
        {"a link to a key elsewhere",
         [](TempDirectory& r) {
             r.writeFile("elsewhere.key", std::string(32, 'k'), 0600);
             r.plantSymlink(r.path("elsewhere.key"), inDirectory("device.key"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDirectory root;
        const RuntimeDirectory runtime = openUnder(root);
        row.plant(root);
        CountingBytes random;
        EXPECT_EQ(outcomeOf([&] { runtime.deviceKeyMadeAtFirstUse(random); }), "unavailable");
        // This would pass if the call before it had replaced the planted file with a fresh key.
        EXPECT_EQ(outcomeOf([&] { runtime.deviceKey(); }), "unavailable");
    }
}

TEST(RuntimeDirectory, DocumentsArePrivateAndLeftoversGoButTheKeyStays) {
    TempDirectory root(0);
    const RuntimeDirectory runtime = openUnder(root);
    CountingBytes random;
    runtime.deviceKeyMadeAtFirstUse(random);
    EXPECT_EQ(runtime.writeDocument(RuntimeDirectory::coreName, "{}"), root.path(inDirectory("core.json")));
    runtime.writeDocument(RuntimeDirectory::bootstrapCoreName, "{}");
    EXPECT_EQ(root.readMode(inDirectory("core.json")), 0600u);
    // Neither document name matches this one, so the cleanup has to recognise unfinished files as
    // well as core.json and the bootstrap document.
    root.writeFile(inDirectory(".core-0D3B7E4A-1C2F-4E5D-8A9B-0C1D2E3F4A5B"), "half", 0600);

    // A newly opened object does the cleanup, so it must work from what lies on disk and not from
    // what the first object wrote.
    openUnder(root).removeLeftovers();
    EXPECT_EQ(root.list(directory), std::vector<std::string>{"device.key"});
}

TEST(RuntimeDirectory, RefusesAStateDirectoryThatIsALink) {
    TempDirectory root;
    // The target is itself a private directory, which leaves the link as the reason to refuse. The
    // last check shows that nothing was created through the link before the refusal.
    root.makeDirectory("elsewhere", 0700);
    root.makeDirectory("var/lib", 0755);
    root.plantSymlink(root.path("elsewhere"), "var/lib/QuenvarVPN");
    EXPECT_THROW(openUnder(root), PrivateFileError);
    EXPECT_TRUE(root.list("elsewhere").empty());
}

} // namespace
} // namespace quenvar::test
