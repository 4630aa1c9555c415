#pragma once

#include "QuenvarCore/subscription/LocationCatalog.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

class HTTPSTransport;
class KeyValueStore;

// "https://" + the catalog host (ServiceEndpoints::catalogHost) + "/location-catalog-v2.json".
std::string standardLocationCatalogURL();

inline constexpr std::chrono::seconds locationCatalogDownloadTimeout{20};

// Where and how long the cache downloads.
struct LocationCatalogDownload {
    std::string url = standardLocationCatalogURL();
    std::chrono::milliseconds timeout = locationCatalogDownloadTimeout;
};

// The process-wide holder of the location catalog: the catalog last stored in the user defaults, replaced by each
// valid download. Thread-safe; catalog() may be called from any thread while a refresh runs.
class LocationCatalogCache {
public:
    // The user-defaults key of the raw catalog document (bytes).
    static constexpr std::string_view storageKey = "location-catalog-v2";
    static constexpr std::chrono::seconds downloadTimeout = locationCatalogDownloadTimeout;
    static constexpr std::size_t maxDownloadBytes = LocationCatalog::maxDocumentBytes;
    using Options = LocationCatalogDownload;

    // Loads the document stored under storageKey; a missing, mistyped or refused value leaves no catalog (and is
    // logged).
    LocationCatalogCache(std::shared_ptr<KeyValueStore> store, std::shared_ptr<HTTPSTransport> transport,
                         Options options = {});
    // Waits for a running refresh, which it cancels first.
    ~LocationCatalogCache();
    LocationCatalogCache(const LocationCatalogCache&) = delete;
    LocationCatalogCache& operator=(const LocationCatalogCache&) = delete;

    // Sets what shared() is made with. Called once at process start, before anything uses shared() (tests pass an
    // in-memory store so that they never touch the user's settings). Without it shared() uses the user-defaults
    // file of the user's config directory and the real HTTPS client. Throws std::logic_error once shared() exists.
    static void prepareShared(std::shared_ptr<KeyValueStore> store, std::shared_ptr<HTTPSTransport> transport,
                              Options options = {});
    // Created on first use.
    static LocationCatalogCache& shared();

    // The current catalog, shared: a catalog never changes once read, so the pointer copied under the lock is as
    // good as a copy of the catalog and costs nothing per call. A later refresh replaces the cache's pointer and
    // leaves every catalog already handed out as it was. Null before the first successful load or download.
    std::shared_ptr<const LocationCatalog> catalog() const;

    // Downloads the catalog once (GET, redirects refused, status 200 only, at most maxDownloadBytes, within the
    // time-out) and, only when the document is valid, replaces the catalog and the stored raw value. A failure
    // leaves both as they were and is logged. A call made while a refresh runs waits for that one instead of
    // downloading again. Blocks the calling thread: the application runs it off the main thread.
    void refresh() noexcept;

private:
    void load();
    void download(std::stop_token stop);
    void replace(std::shared_ptr<const LocationCatalog> catalog);

    std::shared_ptr<KeyValueStore> store_;
    std::shared_ptr<HTTPSTransport> transport_;
    Options options_;
    std::stop_source stopSource_;

    mutable std::mutex mutex_;
    std::shared_ptr<const LocationCatalog> catalog_;
    std::shared_future<void> running_; // valid while a refresh runs
};

} // namespace quenvar
