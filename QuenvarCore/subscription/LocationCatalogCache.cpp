/*
 * Keeps the current location catalog in memory, restored from a key-value store at construction
 * and replaced by downloads. A refresh downloads, parses, stores and then swaps in the new
 * catalog, while readers hold shared pointers that outlive the swap. mutex_ guards catalog_ and
 * running_ and is released during download and parsing. Exceptions in load and refresh are logged.
 * prepareShared, if used, must come before the first call of shared.
 */
#include "QuenvarCore/subscription/LocationCatalogCache.h"

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/platform/KeyValueStore.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quenvar {

namespace {

constexpr std::string_view loadStage = "location-catalog.load";
constexpr std::string_view refreshStage = "location-catalog.refresh";

// The status a download needs; anything else, a redirect included, refuses it before the body is read.
class CatalogStatusError : public Error {
public:
    explicit CatalogStatusError(int status)
        : Error("location catalog download answered HTTP " + std::to_string(status)) {}
};

class CatalogStoreError : public Error {
public:
    CatalogStoreError()
        : Error(std::string("stored location catalog is not bytes: ") + std::string(LocationCatalogCache::storageKey)) {
    }
};

struct SharedSetup {
    std::mutex mutex;
    std::shared_ptr<KeyValueStore> store;
    std::shared_ptr<HTTPSTransport> transport;
    LocationCatalogCache::Options options;
    bool created = false;
};

SharedSetup& sharedSetup() {
    static SharedSetup setup;
    return setup;
}

// Without user paths the store is only in memory, so a downloaded catalog lasts no longer than the
// process.
std::shared_ptr<KeyValueStore> standardStore() {
    if (std::optional<UserPaths> paths = UserPaths::fromEnvironment(processEnvironment())) {
        return std::make_shared<JSONFileKeyValueStore>(paths->userDefaultsFile());
    }
    return std::make_shared<InMemoryKeyValueStore>();
}

} // namespace

std::string standardLocationCatalogURL() {
    return "https://" + ServiceEndpoints::standard().catalogHost + "/location-catalog-v2.json";
}

LocationCatalogCache::LocationCatalogCache(std::shared_ptr<KeyValueStore> store,
                                           std::shared_ptr<HTTPSTransport> transport, Options options)
    : store_(std::move(store))
    , transport_(std::move(transport))
    , options_(std::move(options)) {
    // Tests the members, because the parameters have already been moved from.
    if (!store_ || !transport_) {
        throw std::invalid_argument("location catalog cache needs a store and a transport");
    }
    load();
}

LocationCatalogCache::~LocationCatalogCache() {
    // Requested before the wait, so that a running download is asked to end early.
    stopSource_.request_stop();
    std::shared_future<void> running;
    {
        // The future is copied and waited on outside the lock: the running refresh needs the mutex
        // to clear running_, so waiting while holding it would deadlock.
        std::lock_guard lock(mutex_);
        running = running_;
    }
    if (running.valid()) {
        running.wait();
    }
}

void LocationCatalogCache::prepareShared(std::shared_ptr<KeyValueStore> store,
                                         std::shared_ptr<HTTPSTransport> transport, Options options) {
    SharedSetup& setup = sharedSetup();
    std::lock_guard lock(setup.mutex);
    if (setup.created) {
        throw std::logic_error("the shared location catalog cache already exists");
    }
    setup.store = std::move(store);
    setup.transport = std::move(transport);
    setup.options = std::move(options);
}

LocationCatalogCache& LocationCatalogCache::shared() {
    static LocationCatalogCache& cache = []() -> LocationCatalogCache& {
        SharedSetup& setup = sharedSetup();
        std::lock_guard lock(setup.mutex);
        // Set before the construction, so it stays true if that throws; the next call of shared
        // then tries again with the same setup.
        setup.created = true;
        std::shared_ptr<KeyValueStore> store = setup.store ? setup.store : standardStore();
        std::shared_ptr<HTTPSTransport> transport = setup.transport ? setup.transport : std::make_shared<HTTPSClient>();
        // Never destroyed: a refresh on a worker thread may still run while the process exits.
        return *new LocationCatalogCache(std::move(store), std::move(transport), setup.options);
    }();
    return cache;
}

std::shared_ptr<const LocationCatalog> LocationCatalogCache::catalog() const {
    std::lock_guard lock(mutex_);
    return catalog_;
}

void LocationCatalogCache::replace(std::shared_ptr<const LocationCatalog> catalog) {
    std::shared_ptr<const LocationCatalog> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(catalog_, std::move(catalog));
    }
    // The previous catalog, when no reader holds it any more, is freed here, outside the lock.
}

void LocationCatalogCache::load() {
    try {
        SettingRead<SettingBytes> stored = store_->read<SettingBytes>(storageKey);
        // Nothing stored yet is a normal state and is not logged, unlike a value of the wrong
        // type.
        if (stored.absent()) {
            return;
        }
        if (stored.wrongType()) {
            throw CatalogStoreError();
        }
        const SettingBytes& bytes = stored.value();
        replace(std::make_shared<const LocationCatalog>(
            LocationCatalog::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))));
    } catch (const std::exception& error) {
        DebugLog::error(DebugLog::Component::subscription, loadStage, error);
    }
}

void LocationCatalogCache::refresh() noexcept {
    std::promise<void> done;
    {
        std::unique_lock lock(mutex_);
        // A second caller joins the refresh in progress and returns when it ends, whatever its
        // outcome. It unlocks first, since the running refresh needs the mutex to finish.
        if (running_.valid()) {
            std::shared_future<void> running = running_;
            lock.unlock();
            running.wait();
            return;
        }
        // Published under the same lock as the test above, so two callers cannot both start a
        // download.
        running_ = done.get_future().share();
    }
    try {
        download(stopSource_.get_token());
    } catch (const std::exception& error) {
        DebugLog::error(DebugLog::Component::subscription, refreshStage, error);
    } catch (...) {
        DebugLog::error(DebugLog::Component::subscription, refreshStage, std::current_exception());
    }
    {
        // Cleared before the waiters wake, so one that calls refresh again starts a new download
        // instead of joining the finished one.
        std::lock_guard lock(mutex_);
        running_ = {};
    }
    done.set_value();
}

void LocationCatalogCache::download(std::stop_token stop) {
    HTTPSRequest request;
    request.method = "GET";
    request.url = options_.url;
    request.totalTimeout = options_.timeout;
    // Keeps the connection phase from being given longer than the whole request.
    request.connectTimeout = std::min(request.connectTimeout, options_.timeout);
    request.bodyCap = maxDownloadBytes;
    request.onHeaders = [](int status, const HTTPSHeaders&) {
        if (status != 200) {
            throw CatalogStatusError(status);
        }
    };
    HTTPSResponse response = transport_->perform(request, stop);
    // Checked again on the finished response, so the refusal does not depend on the transport
    // having called onHeaders.
    if (response.status != 200) {
        throw CatalogStatusError(response.status);
    }
    // Parsing comes before both writes: a document that is refused throws here and leaves the
    // stored and the current catalog as they were.
    auto parsed = std::make_shared<const LocationCatalog>(LocationCatalog::parse(response.body));
    // Stored first: a write that fails then leaves the catalog in memory and the stored one alike.
    store_->set(storageKey, SettingBytes(response.body.begin(), response.body.end()));
    replace(std::move(parsed));
}

} // namespace quenvar
