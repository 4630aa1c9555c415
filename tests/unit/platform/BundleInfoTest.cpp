/*
 * Checks how BundleInfo::read turns a bundle directory into plain facts, and how resources are
 * read from it afterwards. Each test builds a throwaway directory, writes an Info.plist or
 * resource files into it, reads the bundle and compares the fields. Bad input never raises an
 * error here: it shows up as an empty optional, a false flag or a fallback version.
 */
#include "QuenvarCore/platform/BundleInfo.h"

#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::TempDirectory;

// The body goes in unescaped between the dict tags, so callers must pass well-formed XML.
std::string plist(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>" +
           std::string(body) + "</dict></plist>\n";
}

TEST(BundleInfoTest, ReadsTheFactsOfInfoPlist) {
    TempDirectory bundle;
    bundle.writeFile("Info.plist",
                     plist("<key>CFBundleIdentifier</key><string>org.quenvar.vpn.macos</string>"
                           "<key>CFBundleShortVersionString</key><string>1.4.2</string>"
                           "<key>CFBundleVersion</key><string>42</string>"
                           "<key>QuenvarNativeRoutingEnabled</key><true/>"),
                     0644);
    const BundleInfo info = BundleInfo::read(bundle.root());
    EXPECT_EQ(info.directory, bundle.root());
    EXPECT_EQ(info.identifier, "org.quenvar.vpn.macos");
    EXPECT_EQ(info.shortVersion, "1.4.2");
    EXPECT_EQ(info.appShortVersion(), "1.4.2");
    EXPECT_EQ(info.version, "42");
    EXPECT_TRUE(info.nativeRoutingEnabled);
    EXPECT_EQ(info.resourcesDirectory(), bundle.root() / "resources");
}

TEST(BundleInfoTest, ValuesOfAnotherTypeOrAnUnreadableListCountAsAbsent) {
    struct Row {
        const char* name;
        // nullopt writes no file at all, which is a different case from a file that cannot be
        // parsed.
        std::optional<std::string> file;
    };
    const Row rows[] = {
        {"no Info.plist", std::nullopt},
        {"not a property list", "hello"},
        {"values of other types",
         plist("<key>CFBundleIdentifier</key><integer>1</integer><key>CFBundleShortVersionString</key><true/>"
               "<key>CFBundleVersion</key><integer>42</integer>"
               "<key>QuenvarNativeRoutingEnabled</key><string>true</string>")},
        {"routing switched off", plist("<key>QuenvarNativeRoutingEnabled</key><false/>")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory per row, so no row sees the Info.plist of the one before.
        TempDirectory bundle;
        if (row.file) {
            bundle.writeFile("Info.plist", *row.file, 0644);
        }
        const BundleInfo info = BundleInfo::read(bundle.root());
        EXPECT_EQ(info.identifier, std::nullopt);
        EXPECT_EQ(info.shortVersion, std::nullopt);
        // The one fact with a fallback: shortVersion stays empty while appShortVersion() still
        // gives a usable text.
        EXPECT_EQ(info.appShortVersion(), "0.0.0-dev");
        EXPECT_EQ(info.version, std::nullopt);
        EXPECT_FALSE(info.nativeRoutingEnabled);
    }
}

TEST(BundleInfoTest, ResourcesAreRegularFilesWithinTheirLimit) {
    TempDirectory bundle;
    bundle.writeFile("resources/table.json", "{}", 0644);
    // At 12 bytes this file is well under the limit of 100 used below, so link.json is refused for
    // being a link and not for its size.
    bundle.writeFile("outside.json", "{\"secret\":1}", 0644);
    bundle.plantSymlink(bundle.path("outside.json"), "resources/link.json");
    bundle.plantFIFO("resources/fifo.json");
    bundle.makeDirectory("resources/folder.json");
    const BundleInfo info = BundleInfo::read(bundle.root());
    // The limit is inclusive: the two bytes of "{}" pass with 2 and fail with 1.
    EXPECT_EQ(info.readResource("table.json", 2), "{}");
    EXPECT_EQ(info.readResource("table.json", 1), std::nullopt);
    EXPECT_EQ(info.readResource("link.json", 100), std::nullopt);
    // The FIFO has no writer, so a plain blocking open would hang the test here.
    EXPECT_EQ(info.readResource("fifo.json", 100), std::nullopt);
    EXPECT_EQ(info.readResource("folder.json", 100), std::nullopt);
    EXPECT_EQ(info.readResource("missing.json", 100), std::nullopt);
}

} // namespace
} // namespace quenvar
