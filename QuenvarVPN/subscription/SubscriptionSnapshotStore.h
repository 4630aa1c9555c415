#pragma once

#include "QuenvarVPN/subscription/KeychainStore.h"
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// The last downloaded subscription body and its summary, in private files of the application's directory, bound to
// the subscription link and the installation identifier through a context digest so that a file written for
// another subscription or installation is never used. Every refusal is ClientError with the localized
// "ui.couldNotSafelyReadOrSaveTheSubscriptionCheck".
class SubscriptionSnapshotStore {
public:
    static constexpr std::size_t maximumPayloadBytes = 10'000'000;
    static constexpr std::size_t snapshotFileBytes = 20'065'536;
    static constexpr std::size_t summaryFileBytes = 65'536;
    static constexpr std::string_view legacyCacheName = "subscription.cache";
    // Limits of the legacy files: the body cap plus one (the cap itself passes) and the summary's.
    static constexpr std::size_t legacyCacheFileBytes = maximumPayloadBytes + 1;

    struct Snapshot {
        std::string context;
        std::string payload; // the body as downloaded
        SubscriptionSummary summary;
    };

    explicit SubscriptionSnapshotStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // SHA-256 of the link, one NUL and the identifier, as 64 lower-case hexadecimal digits.
    static std::string context(std::string_view subscriptionURL, std::string_view installationID);

    // The snapshot of `snapshotID` for this link and identifier, with the summary file's value when its context
    // matches (a summary file that is missing, unreadable or of another context is ignored).
    Snapshot load(std::string_view snapshotID, std::string_view subscriptionURL, std::string_view installationID) const;
    // Deletes the snapshot file, then the summary file; failures are ignored.
    void remove(std::string_view snapshotID) const noexcept;

    // Writes a snapshot under a fresh identifier, names it in the credentials, then removes the old snapshot and the
    // legacy files; returns the new identifier. A stop before the write or before the credentials throws
    // CancellationError. Any failure removes the new files and leaves the old snapshot current.
    std::string store(std::string_view subscriptionURL, std::string_view payload, const SubscriptionSummary& summary,
                      const std::optional<std::string>& oldSnapshotID, KeychainStore& credentials, RandomSource& random,
                      std::stop_token stop) const;

    // Rewrites the summary: the snapshot's summary file, or without a snapshot the legacy file. Never fails.
    void persistSummary(const std::optional<std::string>& snapshotID, std::string_view subscriptionURL,
                        std::string_view installationID, const SubscriptionSummary& summary) const noexcept;

    // The stored subscription: the snapshot of `snapshotID`, else the legacy files (the body must be readable, the
    // summary falls back to the default).
    Snapshot loadStored(const std::optional<std::string>& snapshotID, std::string_view subscriptionURL,
                        std::string_view installationID) const;

    // Deletes "subscription.cache" and "subscription-summary.json"; failures are ignored.
    void removeLegacyFiles() const noexcept;

    std::filesystem::path snapshotFile(std::string_view snapshotID) const;
    std::filesystem::path summaryFile(std::string_view snapshotID) const;

private:
    std::filesystem::path directory_;
};

} // namespace quenvar
