/*
 * Keeps a downloaded subscription on disk and gives it back only when its context digest fits the
 * link and installation asked for. The body and its first summary form one JSON document named by
 * a UUID, and the credentials record which UUID is current; later summaries go to a small
 * companion file, so the large body need not be rewritten. Storing writes the new document first,
 * switches the credentials next and deletes the old files last. Without a UUID, loading and
 * summary updates fall back to the legacy files.
 */
#include "QuenvarVPN/subscription/SubscriptionSnapshotStore.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/SHA256.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/format/StrictValue.h"
#include "QuenvarCore/platform/CredentialFile.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

[[noreturn]] void refuse() {
    throw ClientError::message(localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
}

StrictValue readDocument(std::string_view bytes, std::size_t limit) {
    StrictJSONOptions options;
    options.limits.maxBytes = limit;
    options.limits.maxStringBytes = limit; // the payload is one Base64 string
    return readStrictJSON(bytes, options);
}

// Folds parsing failures, missing members and a bad summary into the store's one refusal.
// ClientError is caught first so that a refusal raised inside the block passes through unchanged.
SubscriptionSnapshotStore::Snapshot decodeSnapshot(std::string_view bytes) {
    try {
        const StrictValue value = readDocument(bytes, SubscriptionSnapshotStore::snapshotFileBytes);
        const StrictObject& object = value.asObject();
        SubscriptionSnapshotStore::Snapshot snapshot;
        snapshot.context = object.string("context");
        const auto payload = decodeBase64(object.string("payload"));
        if (!payload) {
            refuse();
        }
        snapshot.payload = *payload;
        snapshot.summary = SubscriptionSummary::fromJSON(object.at("summary"));
        return snapshot;
    } catch (const ClientError&) {
        throw;
    } catch (const Error&) {
        refuse();
    }
}

void removeIgnoringFailure(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

} // namespace

SubscriptionSnapshotStore::SubscriptionSnapshotStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

std::string SubscriptionSnapshotStore::context(std::string_view subscriptionURL, std::string_view installationID) {
    std::string input(subscriptionURL);
    // The NUL marks where the link ends: without it "ab" with "c" and "a" with "bc" would give the
    // same digest.
    input.push_back('\0');
    input.append(installationID);
    return sha256Hex(input);
}

// Puts the identifier into the name unchecked, as summaryFile does. Callers that take an
// identifier from outside must test it with isCanonicalUUID first, as load, remove and
// persistSummary do.
std::filesystem::path SubscriptionSnapshotStore::snapshotFile(std::string_view snapshotID) const {
    return directory_ / ("subscription-" + std::string(snapshotID) + ".json");
}

std::filesystem::path SubscriptionSnapshotStore::summaryFile(std::string_view snapshotID) const {
    return directory_ / ("subscription-" + std::string(snapshotID) + "-summary.json");
}

SubscriptionSnapshotStore::Snapshot SubscriptionSnapshotStore::load(std::string_view snapshotID,
                                                                    std::string_view subscriptionURL,
                                                                    std::string_view installationID) const {
    // The identifier names a file: only a UUID may reach the path.
    if (!isCanonicalUUID(snapshotID, UUIDLetters::upperCase)) {
        refuse();
    }
    const auto content = CredentialFile(snapshotFile(snapshotID), snapshotFileBytes).read();
    if (!content) {
        refuse();
    }
    Snapshot snapshot = decodeSnapshot(*content);
    // The digest is recomputed from the arguments, so changing either the link or the installation
    // identifier makes an existing snapshot unusable. The payload limit is tested again here
    // because the file limit covers the larger Base64 document and not the decoded body.
    if (snapshot.context != context(subscriptionURL, installationID) || snapshot.payload.size() > maximumPayloadBytes) {
        refuse();
    }
    // The companion file, written by persistSummary, is newer than the summary inside the snapshot
    // and replaces it when the digests agree. It is optional, so an error here must not cost the
    // caller a good body.
    try {
        if (const auto summary = CredentialFile(summaryFile(snapshotID), summaryFileBytes).read()) {
            const StrictValue value = readDocument(*summary, summaryFileBytes);
            const StrictObject& object = value.asObject();
            if (object.string("context") == snapshot.context) {
                snapshot.summary = SubscriptionSummary::fromJSON(object.at("value"));
            }
        }
    } catch (const Error&) {
        // The snapshot's own summary stands.
    }
    return snapshot;
}

void SubscriptionSnapshotStore::remove(std::string_view snapshotID) const noexcept {
    // A malformed identifier is passed over silently, since this also runs while store handles
    // another exception and must not replace it.
    if (!isCanonicalUUID(snapshotID, UUIDLetters::upperCase)) {
        return;
    }
    removeIgnoringFailure(snapshotFile(snapshotID));
    removeIgnoringFailure(summaryFile(snapshotID));
}

void SubscriptionSnapshotStore::removeLegacyFiles() const noexcept {
    removeIgnoringFailure(directory_ / legacyCacheName);
    removeIgnoringFailure(directory_ / SubscriptionSummary::legacyFileName);
}

std::string SubscriptionSnapshotStore::store(std::string_view subscriptionURL, std::string_view payload,
                                             const SubscriptionSummary& summary,
                                             const std::optional<std::string>& oldSnapshotID,
                                             KeychainStore& credentials, RandomSource& random,
                                             std::stop_token stop) const {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    if (payload.empty() || payload.size() > maximumPayloadBytes) {
        refuse();
    }
    // Loaded outside the try block: until the identifier exists there is no new file to clean up.
    // The installation identifier comes from here, so the digest matches what is saved back below.
    const KeychainStore::Credentials current = credentials.loadCredentials();
    const std::string snapshotID = randomUUIDText(random);
    try {
        const nlohmann::json document = {{"context", context(subscriptionURL, current.installationID)},
                                         {"payload", encodeBase64(payload)},
                                         {"summary", summary.toJSON()}};
        // A body of the full 10,000,000 bytes becomes 13,333,336 Base64 characters, which leaves
        // room for the summary within the 20,065,536 bytes of the file limit.
        CredentialFile(snapshotFile(snapshotID), snapshotFileBytes).write(document.dump());
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        // This is the switch to the new snapshot, so its file must already be written. If the
        // process ends before this point, the credentials still name the old snapshot, whose files
        // are untouched.
        credentials.saveCredentials({std::string(subscriptionURL), current.installationID, snapshotID});
    } catch (...) {
        remove(snapshotID);
        throw;
    }
    // The old files may go only now that the credentials no longer name them. The legacy files
    // follow for the same reason: loadStored needs them as long as there is no identifier.
    if (oldSnapshotID) {
        remove(*oldSnapshotID);
    }
    removeLegacyFiles();
    return snapshotID;
}

void SubscriptionSnapshotStore::persistSummary(const std::optional<std::string>& snapshotID,
                                               std::string_view subscriptionURL, std::string_view installationID,
                                               const SubscriptionSummary& summary) const noexcept {
    try {
        if (!snapshotID) {
            summary.save(directory_);
            return;
        }
        if (!isCanonicalUUID(*snapshotID, UUIDLetters::upperCase)) {
            return;
        }
        const nlohmann::json document = {{"context", context(subscriptionURL, installationID)},
                                         {"value", summary.toJSON()}};
        CredentialFile(summaryFile(*snapshotID), summaryFileBytes).write(document.dump());
    } catch (...) {
        // The summary on disk stays one account state behind; the next accepted state writes it again.
    }
}

SubscriptionSnapshotStore::Snapshot SubscriptionSnapshotStore::loadStored(const std::optional<std::string>& snapshotID,
                                                                          std::string_view subscriptionURL,
                                                                          std::string_view installationID) const {
    if (snapshotID) {
        return load(*snapshotID, subscriptionURL, installationID);
    }
    // The legacy files get the private files' checks: a pipe or a huge file there must not hang or bloat start-up.
    Snapshot snapshot;
    // The body is required here, while the summary read further down is optional. A missing
    // summary file leaves the default in place, and one that cannot be read or parsed resets to
    // it.
    const auto payload = CredentialFile(directory_ / legacyCacheName, legacyCacheFileBytes).read();
    if (!payload) {
        refuse();
    }
    snapshot.payload = *payload;
    try {
        if (const auto summary =
                CredentialFile(directory_ / SubscriptionSummary::legacyFileName, summaryFileBytes).read()) {
            snapshot.summary = SubscriptionSummary::fromJSON(*summary);
        }
    } catch (const Error&) {
        snapshot.summary = SubscriptionSummary();
    }
    // Legacy files carry no digest to compare, so one is computed from the arguments to give the
    // result the same form as a loaded snapshot.
    snapshot.context = context(subscriptionURL, installationID);
    return snapshot;
}

} // namespace quenvar
