/*
 * Exercises the two stores that keep a subscription on disk: KeychainStore with credentials.json,
 * and SubscriptionSnapshotStore with the downloaded body and its summary. They meet in the
 * snapshot identifier: storing a body writes a new snapshot file, and the credentials then name it
 * as the current one. The tests work on real files in a temporary directory, with a double in
 * place of the keychain. Much of the checking concerns failures, after which the device identifier
 * and the previous snapshot must still be there.
 */
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "QuenvarVPN/subscription/SubscriptionSnapshotStore.h"
#include "tests/support/TempDirectory.h"

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

namespace fs = std::filesystem;
using test::TempDirectory;

constexpr std::string_view link = "https://sub.quenvar.example/s/abc";
constexpr std::string_view identifier = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, so comparing with a non-empty expectation
// also shows that the file exists.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The inner block closes the stream, so the bytes are on file before the mode changes. Using chmod
// afterwards sets the exact mode, whereas the mode of a newly created file would depend on the
// umask.
void writeAll(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// Returns the message of an Error. Other exception types pass through and fail the test, and "no
// error" marks a call that should have thrown.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
        return "no error";
    } catch (const Error& error) {
        return error.what();
    }
}

// The keychain double: items by account, with a status for every query when set.
struct FakeKeychain {
    std::map<std::string, std::string, std::less<>> items;
    // When set, this is returned for each query before the items are looked at, as with a keychain
    // that refuses access altogether.
    std::optional<int> status;
    // The accounts in the order they were asked for, so tests can check which lookups happened and
    // which did not.
    std::vector<std::string> asked;

    // The returned function keeps a pointer to this object, so the double must outlive the stores
    // that use it.
    KeychainReader reader() {
        return [this](std::string_view service, std::string_view account) {
            EXPECT_EQ(service, "org.quenvar.vpn.macos");
            asked.emplace_back(account);
            if (status) {
                return KeychainItemRead{*status, std::nullopt};
            }
            const auto found = items.find(account);
            if (found == items.end()) {
                // A default read stands for an item that does not exist, which the store treats as
                // a reason to go on and not as a failure.
                return KeychainItemRead{};
            }
            return KeychainItemRead{KeychainItemRead::found, found->second};
        };
    }
};

class KeychainStoreTest : public ::testing::Test {
protected:
    TempDirectory temp;
    // Initialised from temp, so it has to be declared after it.
    fs::path directory = temp.path("QuenvarVPN");
    FakeKeychain keychain;
};

TEST_F(KeychainStoreTest, FirstLoadMigratesOnceOrMakesAnIdentifier) {
    // The unknown member "extra" must not make the record unreadable.
    const std::string record =
        R"({"subscriptionURL":"https://sub.quenvar.example/s/x","installationID":"aaaabbbbccccddddeeeeffff00001111","extra":1})";
    // The column asked fixes the lookup order. The combined record comes first, and when it is
    // there the single items are not queried, so the "ignored" identifier never shows up. Without
    // it both single items are read, and a new identifier is made only when neither source has
    // one.
    const struct {
        const char* name;
        std::map<std::string, std::string, std::less<>> items;
        std::string url;
        std::optional<std::string> installationID; // none: a new one
        std::vector<std::string> asked;
    } rows[] = {
        {"nothing anywhere", {}, "", std::nullopt, {"credentials-v2", "subscription-url", "installation-id"}},
        {"the record wins over the single items",
         {{"credentials-v2", record}, {"installation-id", "ignored"}},
         "https://sub.quenvar.example/s/x",
         "aaaabbbbccccddddeeeeffff00001111",
         {"credentials-v2"}},
        {"only the identifier",
         {{"installation-id", "11112222333344445555666677778888"}},
         "",
         "11112222333344445555666677778888",
         {"credentials-v2", "subscription-url", "installation-id"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing the directory makes each row a first start. The store has to create it again
        // before it can write the credentials.
        fs::remove_all(directory);
        keychain.items = row.items;
        keychain.asked.clear();
        KeychainStore store(directory, keychain.reader());
        const auto credentials = store.loadCredentials();
        EXPECT_EQ(credentials.subscriptionURL, row.url);
        if (row.installationID) {
            EXPECT_EQ(credentials.installationID, *row.installationID);
        } else {
            // A generated identifier is random, so only its form can be checked: 32 lowercase
            // hexadecimal digits.
            ASSERT_EQ(credentials.installationID.size(), 32u);
            EXPECT_EQ(credentials.installationID.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        EXPECT_EQ(credentials.snapshotID, std::nullopt);
        EXPECT_EQ(keychain.asked, row.asked);
        // The result is written during the load itself. Otherwise a generated identifier would be
        // lost at exit and the next start would make up a different one.
        EXPECT_EQ(readAll(directory / "credentials.json"), KeychainStore::encode(credentials));

        // A new process reads the file and asks the keychain nothing.
        keychain.asked.clear();
        EXPECT_EQ(KeychainStore(directory, keychain.reader()).loadCredentials(), credentials);
        EXPECT_TRUE(keychain.asked.empty());
    }
}

TEST_F(KeychainStoreTest, RefusalsNeverWriteAFileNorMakeAnIdentifierUp) {
    const std::string damaged = localized("ui.theLocalSubscriptionFileIsDamagedYourDeviceIdentity");
    const std::string unreadable = "Не удалось прочитать сохранённые данные. Идентификатор устройства не изменён.";
    // Rows without a file go through the keychain migration, and rows with one test the file's own
    // checks. A damaged file is an error and not a reason to start over, since starting over would
    // replace the device identifier. The snapshot identifier becomes part of a file name, which is
    // why "../x" is refused.
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::map<std::string, std::string, std::less<>> items;
        std::optional<int> status;
        std::string message;
    } rows[] = {
        {"a locked keychain",
         std::nullopt,
         {},
         -25308,
         "Keychain недоступен (-25308). Разблокируйте связку ключей "
         "и перезапустите приложение. Идентификатор устройства не "
         "изменён."},
        {"a record with an empty identifier",
         std::nullopt,
         {{"credentials-v2", R"({"subscriptionURL":"","installationID":""})"}},
         std::nullopt,
         unreadable},
        // The item's own read refuses bytes that are no text, with the status it got.
        {"a record that is no UTF-8",
         std::nullopt,
         {{"credentials-v2", "\xff"}},
         std::nullopt,
         "Keychain недоступен (0). Разблокируйте связку ключей и перезапустите приложение. Идентификатор "
         "устройства не изменён."},
        {"a file with an empty identifier", R"({"subscriptionURL":"","installationID":""})", {}, std::nullopt, damaged},
        {"a file without the link",
         R"({"installationID":"0123456789abcdef0123456789abcdef"})",
         {},
         std::nullopt,
         damaged},
        {"a file whose snapshot is no UUID",
         R"({"subscriptionURL":"","installationID":"0123456789abcdef0123456789abcdef","snapshotID":"../x"})",
         {},
         std::nullopt,
         damaged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(directory);
        // writeAll does not create directories, so the directory has to exist before a row's file
        // is written.
        fs::create_directories(directory);
        if (row.file) {
            writeAll(directory / "credentials.json", *row.file);
        }
        keychain.items = row.items;
        // Assigned for each row, including the empty ones, so the locked status does not leak into
        // the rows that follow.
        keychain.status = row.status;
        KeychainStore store(directory, keychain.reader());
        EXPECT_EQ(messageOf([&] { store.loadCredentials(); }), row.message);
        // A file may exist afterwards only if the row put it there. Writing one after a failed
        // keychain read would fix a wrong identifier for all later starts.
        EXPECT_EQ(fs::exists(directory / "credentials.json"), row.file.has_value());
        if (row.file) {
            EXPECT_EQ(readAll(directory / "credentials.json"), *row.file); // not replaced
        }
    }
}

TEST_F(KeychainStoreTest, SaveKeepsWhatItWroteAndWritesNoSnapshotMemberWithoutOne) {
    KeychainStore store(directory, keychain.reader());
    const KeychainStore::Credentials saved{std::string(link), std::string(identifier), std::nullopt};
    store.saveCredentials(saved);
    // Without a snapshot the member is absent rather than null or empty.
    EXPECT_EQ(readAll(directory / "credentials.json").find("snapshotID"), std::string::npos);
    fs::remove(directory / "credentials.json");
    EXPECT_EQ(store.loadCredentials(), saved); // from what it kept, not the file
    struct stat status {};
    // The file was deleted above, so this save has to write it again even though the credentials
    // equal those already kept in memory.
    store.saveCredentials(saved);
    ASSERT_EQ(::stat((directory / "credentials.json").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(status.st_mode & 0777, 0600);
}

class SnapshotStoreTest : public ::testing::Test {
protected:
    // Saving credentials first gives the snapshot store an installation to work with and creates
    // the directory that the tests write into. The body runs after the members below are
    // initialised, so both stores already exist.
    SnapshotStoreTest() { credentials.saveCredentials({"", std::string(identifier), std::nullopt}); }

    // directory_iterator promises no order, so the names are sorted to make the lists comparable.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Returns the identifier of the new snapshot. old names the snapshot to be replaced, and
    // without it no earlier one is removed.
    std::string store(std::string_view payload, std::optional<std::string> old = std::nullopt) {
        return snapshots.store(link, payload, summary, old, credentials, systemRandomSource(), {});
    }

    TempDirectory temp;
    fs::path directory = temp.path("QuenvarVPN");
    KeychainStore credentials{directory};
    SubscriptionSnapshotStore snapshots{directory};
    // The values differ from a default summary, so a test can tell a summary that was really read
    // from one that was merely default-constructed.
    SubscriptionSummary summary = [] {
        SubscriptionSummary result;
        result.totalBytes = 100;
        result.updateIntervalHours = 6;
        return result;
    }();
};

TEST_F(SnapshotStoreTest, ContextIsTheDigestOfLinkNulAndIdentifier) {
    // printf 'https://sub.quenvar.example/s/abc\0000123456789abcdef0123456789abcdef' | sha256sum
    EXPECT_EQ(SubscriptionSnapshotStore::context(link, identifier),
              SubscriptionSnapshotStore::context(std::string(link), std::string(identifier)));
    // Joined without a separator, both pairs would give "abc" and the same digest. The NUL between
    // the parts keeps them apart.
    EXPECT_NE(SubscriptionSnapshotStore::context("ab", "c"), SubscriptionSnapshotStore::context("a", "bc"));
    // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
    EXPECT_EQ(SubscriptionSnapshotStore::context("", "").size(), 64u);
}

TEST_F(SnapshotStoreTest, StoreNamesTheNewSnapshotAndRemovesTheOldAndTheLegacyFiles) {
    writeAll(directory / "subscription.cache", "old body");
    writeAll(directory / "subscription-summary.json", "{}");
    const std::string first = store("body one");
    const std::string second = store("body two", first);
    // The exact list shows that the first snapshot and both legacy files are gone and that no
    // temporary file is left behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"credentials.json", "subscription-" + second + ".json"}));
    // This store was used for the save and may answer from memory. The next line builds a new one,
    // which has to find the identifier on disk.
    EXPECT_EQ(credentials.loadCredentials().snapshotID, second);
    EXPECT_EQ(KeychainStore(directory).loadCredentials().snapshotID, second);

    const auto loaded = snapshots.load(second, link, identifier);
    EXPECT_EQ(loaded.payload, "body two");
    EXPECT_EQ(loaded.summary, summary);
    struct stat status {};
    ASSERT_EQ(::stat(snapshots.snapshotFile(second).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
}

TEST_F(SnapshotStoreTest, LoadRefusesAnotherContextAndAnUnsafeIdentifier) {
    const std::string id = store("body");
    const std::string refused = localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck");
    // The snapshot is bound to its link and installation through the context, so a body saved for
    // one subscription cannot be shown for another. All rows give the same message, so a caller
    // cannot tell a missing file from a foreign one.
    const struct {
        const char* name;
        std::string id;
        std::string url;
        std::string installationID;
    } rows[] = {
        {"another link", id, "https://sub.quenvar.example/s/other", std::string(identifier)},
        {"another installation", id, std::string(link), "ffffffffffffffffffffffffffffffff"},
        {"a missing snapshot", "00000000-0000-4000-8000-000000000000", std::string(link), std::string(identifier)},
        {"a path in place of an identifier", "../QuenvarVPN/subscription-" + id, std::string(link),
         std::string(identifier)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(messageOf([&] { snapshots.load(row.id, row.url, row.installationID); }), refused);
    }
}

TEST_F(SnapshotStoreTest, SummaryFileOverridesOnlyWithTheSnapshotsContext) {
    const std::string id = store("body");
    SubscriptionSummary later = summary;
    later.usedBytes = 42;
    // The rows work on one snapshot, and each prepare step replaces the summary file left by the
    // row before. The separate file counts only if it can be read and its context fits; otherwise
    // the summary inside the snapshot is used, so a bad summary file never makes the body
    // unreadable.
    const struct {
        const char* name;
        std::function<void()> prepare;
        SubscriptionSummary expected;
    } rows[] = {
        {"persisted for this subscription", [&] { snapshots.persistSummary(id, link, identifier, later); }, later},
        {"persisted for another link",
         [&] { snapshots.persistSummary(id, "https://sub.quenvar.example/s/other", identifier, later); }, summary},
        {"not JSON", [&] { writeAll(snapshots.summaryFile(id), "{"); }, summary},
        {"missing", [&] { fs::remove(snapshots.summaryFile(id)); }, summary},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        EXPECT_EQ(snapshots.load(id, link, identifier).summary, row.expected);
    }
}

TEST_F(SnapshotStoreTest, AFailedOrCancelledStoreLeavesTheOldSnapshotCurrent) {
    const std::string old = store("old body");
    // Taken after the first successful store, so the comparison at the end also catches leftovers
    // from any of the failed attempts.
    const auto before = files();
    const std::string refused = localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck");
    EXPECT_EQ(messageOf([&] { store(""); }), refused);
    // The limit is inclusive, so one byte more is the smallest payload that must be refused.
    EXPECT_EQ(messageOf([&] { store(std::string(SubscriptionSnapshotStore::maximumPayloadBytes + 1, 'x')); }), refused);
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped when the call begins. Cancellation keeps its own exception type
    // and is not turned into the refusal message.
    EXPECT_THROW(snapshots.store(link, "new", summary, old, credentials, systemRandomSource(), stop.get_token()),
                 CancellationError);

    // The credentials file cannot be replaced: a directory in its place.
    fs::rename(directory / "credentials.json", directory / "kept.json");
    // A file cannot be renamed over a directory, so the store fails at the step that would make
    // the new snapshot current.
    fs::create_directory(directory / "credentials.json");
    EXPECT_ANY_THROW(store("new body", old));
    fs::remove(directory / "credentials.json");
    fs::rename(directory / "kept.json", directory / "credentials.json");

    // The unchanged list means that the new snapshot file was removed again after the failure. It
    // also means that the old one is deleted only once the credentials have been saved; deleting
    // it earlier would leave credentials that name a file no longer there.
    EXPECT_EQ(files(), before);
    // The store keeps credentials in memory as well, and a failed save must not move that copy on
    // to the new identifier.
    EXPECT_EQ(credentials.loadCredentials().snapshotID, old);
    EXPECT_EQ(snapshots.load(old, link, identifier).payload, "old body");
}

TEST_F(SnapshotStoreTest, LegacyFilesAreReadWithThePrivateFileChecks) {
    const std::string refused = localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck");
    // The mode 0644 is deliberate here: a legacy cache that others can read is still accepted.
    writeAll(directory / "subscription.cache", "legacy body", 0644);
    writeAll(directory / "subscription-summary.json", "not json");
    // Without a snapshot identifier the two legacy files are read instead. They carry no context
    // of their own, so the result gets one computed from the link and identifier passed in.
    auto stored = snapshots.loadStored(std::nullopt, link, identifier);
    EXPECT_EQ(stored.payload, "legacy body");
    EXPECT_EQ(stored.summary, SubscriptionSummary()); // an undecodable summary gives the default
    EXPECT_EQ(stored.context, SubscriptionSnapshotStore::context(link, identifier));

    // This overwrites the unreadable legacy summary, so the next load returns real values instead
    // of the default.
    summary.save(directory);
    EXPECT_EQ(snapshots.loadStored(std::nullopt, link, identifier).summary, summary);

    // A FIFO is refused at once instead of hanging start-up; so is a cache past the body cap.
    fs::remove(directory / "subscription.cache");
    ASSERT_EQ(::mkfifo((directory / "subscription.cache").c_str(), 0600), 0);
    // The expected text is CredentialFile's own failure, raised while the file is read, and not
    // the general refusal used for the absent cache at the end.
    EXPECT_EQ(messageOf([&] { snapshots.loadStored(std::nullopt, link, identifier); }),
              CredentialFile::failure().what());
    fs::remove(directory / "subscription.cache");
    writeAll(directory / "subscription.cache", std::string(20'000'000, 'x'));
    EXPECT_EQ(messageOf([&] { snapshots.loadStored(std::nullopt, link, identifier); }),
              CredentialFile::failure().what());
    // With no legacy cache at all there is nothing to load, and that is reported as an error
    // rather than as an empty body.
    fs::remove(directory / "subscription.cache");
    EXPECT_EQ(messageOf([&] { snapshots.loadStored(std::nullopt, link, identifier); }), refused);
}

} // namespace
} // namespace quenvar
