/*
 * Checks that a catalog cache takes its starting catalog from a key-value store when it is built,
 * and on refresh() replaces catalog and stored bytes together or leaves both alone. A scripted
 * HTTPS server on the loopback interface plays the catalog host, and the real client reaches it
 * through a rerouting transport. A typical test fills the store, builds a cache, scripts a
 * response, refreshes, and then reads back the catalog, the stored bytes, the log and the recorded
 * requests. The order matters, because a value stored after the cache is built is not what it
 * starts from.
 */
#include "QuenvarCore/subscription/LocationCatalogCache.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

constexpr const char* catalogHost = "catalog.example.test";
constexpr const char* catalogTarget = "/location-catalog-v2.json";

// Builds a catalog of one country and one city in which only the country's English name varies, so
// that name tells a test which document the cache holds. The name goes into the JSON unescaped and
// must not contain a quote or a backslash.
std::string document(std::string_view englishName) {
    return R"({"format":"quenvar-location-catalog","countries":[{"code":"DE","ru":"Германия","en":")" +
           std::string(englishName) +
           R"("}],"entries":[{"countryCode":"DE","city":"Франкфурт","englishCity":"Frankfurt","aliases":[],)"
           R"("latitude":50.11,"longitude":8.68,"precision":"city"}],"labels":[]})";
}

// A document of exactly `size` bytes: the same catalog with trailing white space.
std::string paddedTo(std::string text, std::size_t size) {
    // resize() would cut a text longer than `size`, so the size passed in must be at least that of
    // the text. White space after the closing brace is still valid JSON, which leaves the length
    // as the only thing under test.
    text.resize(size, ' ');
    return text;
}

SettingBytes bytes(std::string_view text) {
    return SettingBytes(text.begin(), text.end());
}

// The real curl client, pointed at the scripted server: only the test CA is trusted and the catalog host connects
// to the loopback port, so no name is ever resolved.
class LoopbackTransport : public HTTPSTransport {
public:
    LoopbackTransport(const test::TestPKI& pki, std::uint16_t port)
        : caBundle_(pki.ca().certificateFile)
        , connectTo_(std::string(catalogHost) + ":443:127.0.0.1:" + std::to_string(port)) {}

    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) override {
        // Only a copy is changed, and its URL stays as the cache set it. The TLS name check
        // therefore still runs against the catalog host, the name the test certificate is made
        // for, although the connection goes to the loopback address.
        HTTPSRequest routed = request;
        routed.caBundle = caBundle_;
        routed.connectTo = {connectTo_};
        return client_.perform(routed, stop);
    }

private:
    HTTPSClient client_;
    std::filesystem::path caBundle_;
    std::string connectTo_;
};

class LocationCatalogCacheTest : public ::testing::Test {
protected:
    // Each initializer uses the members before it: the server needs the certificates, and the
    // transport needs both the certificates and the port the server got. The members must stay
    // declared in this order, because that is the order in which they are built.
    LocationCatalogCacheTest()
        : pki_({catalogHost})
        , server_(pki_.server())
        , store_(std::make_shared<InMemoryKeyValueStore>())
        , transport_(std::make_shared<LoopbackTransport>(pki_, server_.port())) {
        // The sink may be called from whichever thread is refreshing, so lines are added under the
        // mutex. They are copied into strings because the view need not outlive the call.
        DebugLog::setSink([this](DebugLog::Component, std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
    }
    // The sink holds `this`, so it is taken out before the members it writes to are destroyed.
    ~LocationCatalogCacheTest() override { DebugLog::setSink({}); }

    // Returns the lines logged since the last call and leaves the log empty, which lets every
    // table row check its own lines alone.
    std::vector<std::string> takeLog() {
        std::lock_guard lock(logMutex_);
        return std::exchange(log_, {});
    }

    std::unique_ptr<LocationCatalogCache> makeCache(std::chrono::milliseconds timeout = 5s) {
        return std::make_unique<LocationCatalogCache>(
            store_, transport_,
            LocationCatalogCache::Options{.url = std::string("https://") + catalogHost + catalogTarget,
                                          .timeout = timeout});
    }

    // Holding the shared pointer keeps this catalog alive while the name is copied, even if a
    // refresh replaces it meanwhile. No catalog gives nullopt, so a test can tell that case from
    // every real name.
    std::optional<std::string> englishName(const LocationCatalogCache& cache) {
        std::shared_ptr<const LocationCatalog> catalog = cache.catalog();
        if (!catalog) {
            return std::nullopt;
        }
        return catalog->countries().at(0).englishName;
    }

    std::optional<SettingBytes> stored() { return store_->get<SettingBytes>(LocationCatalogCache::storageKey); }

    test::TestPKI pki_;
    test::ScriptedHTTPSServer server_;
    std::shared_ptr<InMemoryKeyValueStore> store_;
    std::shared_ptr<LoopbackTransport> transport_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(LocationCatalogCacheTest, DownloadLimitsOfTheService) {
    EXPECT_EQ(LocationCatalogCache::downloadTimeout, 20s);
    EXPECT_EQ(LocationCatalogCache::maxDownloadBytes, 1024u * 1024u);
    EXPECT_EQ(LocationCatalogCache::Options{}.timeout, 20s);
    EXPECT_EQ(LocationCatalogCache::storageKey, "location-catalog-v2");
}

// Loading happens while the cache is built, so each row prepares the store first and then only
// reads. A value that cannot be used gives no catalog and one log line, while an absent value
// gives no catalog and no log line.
TEST_F(LocationCatalogCacheTest, LoadsOnlyAValidStoredDocument) {
    struct Row {
        const char* name;
        std::optional<SettingValue> stored;
        std::optional<std::string> englishName;
        std::vector<std::string> log;
    };
    const std::vector<Row> rows = {
        {"nothing stored", std::nullopt, std::nullopt, {}},
        {"valid bytes", bytes(document("Germany")), "Germany", {}},
        {"refused document",
         bytes(R"({"format":"quenvar-location-catalog"})"),
         std::nullopt,
         {"error; stage=location-catalog.load; location catalog refused: keys at countries"}},
        {"a string, not bytes",
         SettingValue(document("Germany")),
         std::nullopt,
         {"error; stage=location-catalog.load; stored location catalog is not bytes: location-catalog-v2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left behind; without it the outcome of a row with nothing to
        // store would depend on the row order.
        store_->remove(LocationCatalogCache::storageKey);
        if (row.stored) {
            store_->setValue(LocationCatalogCache::storageKey, *row.stored);
        }
        // The temporary cache lives until the end of this statement, so its load has been logged
        // by the time the next line takes the log.
        EXPECT_EQ(englishName(*makeCache()), row.englishName);
        EXPECT_EQ(takeLog(), row.log);
    }
    EXPECT_TRUE(server_.requests().empty()); // creating a cache downloads nothing
}

TEST_F(LocationCatalogCacheTest, FailedDownloadKeepsCatalogAndStoredValue) {
    struct Row {
        const char* name;
        test::ScriptedResponse response;
        std::string error;
    };
    // Most rows send this valid document, so the refusal must come from the status, the size or
    // the connection and not from the content. Its name differs from the old one, so a wrongly
    // accepted body would show.
    const std::string valid = document("New Germany");
    const std::vector<Row> rows = {
        {"status 500", {.status = 500, .body = valid}, "location catalog download answered HTTP 500"},
        {"status 204", {.status = 204}, "location catalog download answered HTTP 204"},
        {"redirect to a valid document",
         {.status = 302, .headers = {{"Location", "https://catalog.example.test/moved.json"}}, .body = valid},
         "location catalog download answered HTTP 302"},
        {"body one byte over 1 MiB",
         {.body = paddedTo(valid, LocationCatalogCache::maxDownloadBytes + 1)},
         "(bodyTooLarge)"},
        {"declared length over 1 MiB",
         {.body = valid, .declaredLength = LocationCatalogCache::maxDownloadBytes + 1},
         "(bodyTooLarge)"},
        {"chunked body over 1 MiB",
         {.body = paddedTo(valid, LocationCatalogCache::maxDownloadBytes + 1), .chunked = true},
         "(bodyTooLarge)"},
        {"stall past the time-out", {.body = valid, .stallAfter = 10}, "(timedOut)"},
        {"headers later than the time-out", {.body = valid, .delayBeforeHeaders = 3s}, "(timedOut)"},
        {"connection closed mid-body", {.body = valid, .closeAfter = 20}, "(connectionLost)"},
        {"invalid document",
         {.body = R"({"format":"quenvar-location-catalog","countries":[]})"},
         "location catalog refused: keys at entries"},
        {"empty body", {.body = ""}, "location catalog refused: syntax at document"},
    };
    // The redirect target really serves a valid document. Following the redirect would succeed,
    // and would then show up in the catalog, the store and the recorded requests.
    server_.script("/moved.json", {.body = valid});
    const std::string old = document("Germany");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_->set(LocationCatalogCache::storageKey, bytes(old));
        // The short time-out keeps the stalling rows quick. The store is filled before this line
        // so that the cache starts with the old catalog.
        std::unique_ptr<LocationCatalogCache> cache = makeCache(600ms);
        server_.script(catalogTarget, row.response);
        auto started = std::chrono::steady_clock::now();
        cache->refresh();
        // The bound lies between the 600 ms time-out and the 3 s header delay: a refresh that
        // waited for the late headers would exceed it, while a slow machine still has room.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        EXPECT_EQ(englishName(*cache), "Germany");
        EXPECT_EQ(stored(), bytes(old));
        std::vector<std::string> log = takeLog();
        ASSERT_EQ(log.size(), 1u);
        // rfind() with start position 0 can match only at the beginning, so this is a prefix test.
        // The row's own text is searched for anywhere after it, since the client's messages carry
        // more than the part in brackets.
        EXPECT_EQ(log[0].rfind("error; stage=location-catalog.refresh; ", 0), 0u) << log[0];
        EXPECT_NE(log[0].find(row.error), std::string::npos) << log[0];
    }
    for (const test::RecordedRequest& request : server_.requests()) {
        EXPECT_EQ(request.target, catalogTarget); // the redirect was not followed
        EXPECT_EQ(request.method, "GET");
    }
}

TEST_F(LocationCatalogCacheTest, ValidDownloadReplacesCatalogAndStoredValue) {
    struct Row {
        const char* name;
        std::optional<std::string> old;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"over a stored catalog", document("Germany"), document("New Germany")},
        {"with nothing stored", std::nullopt, document("New Germany")},
        {"exactly 1 MiB", document("Germany"),
         paddedTo(document("New Germany"), LocationCatalogCache::maxDownloadBytes)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_->remove(LocationCatalogCache::storageKey);
        if (row.old) {
            store_->set(LocationCatalogCache::storageKey, bytes(*row.old));
        }
        std::unique_ptr<LocationCatalogCache> cache = makeCache();
        server_.script(catalogTarget, {.body = row.body});
        cache->refresh();
        EXPECT_EQ(englishName(*cache), "New Germany");
        // The store must hold the body byte for byte, including the padding of the 1 MiB row, and
        // not the catalog written out anew.
        EXPECT_EQ(stored(), bytes(row.body));
        // The next cache starts from what was stored.
        EXPECT_EQ(englishName(*makeCache()), "New Germany");
    }
}

// Every reader shares the one catalog instead of copying it, and a refresh leaves a catalog already handed out as
// it was.
TEST_F(LocationCatalogCacheTest, ReadersShareTheCatalogAndKeepItAcrossARefresh) {
    store_->set(LocationCatalogCache::storageKey, bytes(document("Germany")));
    std::unique_ptr<LocationCatalogCache> cache = makeCache();
    const std::shared_ptr<const LocationCatalog> before = cache->catalog();
    ASSERT_NE(before, nullptr);
    // Comparing addresses, not contents, proves that both calls return the same object.
    EXPECT_EQ(cache->catalog().get(), before.get());

    server_.script(catalogTarget, {.body = document("New Germany")});
    cache->refresh();
    const std::shared_ptr<const LocationCatalog> after = cache->catalog();
    ASSERT_NE(after, nullptr);
    // `before` still owns the old catalog, so the new one cannot have been given the same address
    // by chance.
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(after->countries().at(0).englishName, "New Germany");
    EXPECT_EQ(before->countries().at(0).englishName, "Germany");

    // A refused download keeps the very catalog the cache held.
    server_.script(catalogTarget, {.status = 500});
    cache->refresh();
    EXPECT_EQ(cache->catalog().get(), after.get());
}

TEST_F(LocationCatalogCacheTest, RefreshWhileOneRunsJoinsIt) {
    std::unique_ptr<LocationCatalogCache> cache = makeCache();
    // The 700 ms delay holds the first download open long enough for the second refresh() to
    // arrive while it runs.
    server_.script(catalogTarget, {.body = document("New Germany"), .delayBeforeHeaders = 700ms});
    std::thread first([&] { cache->refresh(); });
    // Waiting for the recorded request makes sure that the thread's refresh is the one already
    // running; otherwise the main thread could start the download itself.
    while (server_.requests().empty()) {
        std::this_thread::sleep_for(5ms);
    }
    cache->refresh(); // returns only once the first download is done, with its result
    EXPECT_EQ(englishName(*cache), "New Germany");
    first.join();
    EXPECT_EQ(server_.requests().size(), 1u);

    // A refresh after the first has ended downloads again.
    server_.script(catalogTarget, {.body = document("Newer Germany")});
    cache->refresh();
    EXPECT_EQ(englishName(*cache), "Newer Germany");
    EXPECT_EQ(server_.requests().size(), 2u);
}

// Four readers poll while three threads refresh three times each. Overlapping refreshes may join,
// so the number of downloads is not fixed and is not checked.
TEST_F(LocationCatalogCacheTest, ReadersDuringRefreshesSeeOneWholeCatalog) {
    store_->set(LocationCatalogCache::storageKey, bytes(document("Germany")));
    std::unique_ptr<LocationCatalogCache> cache = makeCache();
    server_.script(catalogTarget, {.body = document("New Germany"), .delayBeforeHeaders = 20ms});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (!done.load()) {
                std::optional<std::string> name = englishName(*cache);
                // An empty optional differs from both names, so a moment without any catalog is
                // counted as well as a wrong name.
                if (name != "Germany" && name != "New Germany") {
                    ++torn;
                }
            }
        });
    }
    std::vector<std::thread> refreshers;
    for (int refresher = 0; refresher < 3; ++refresher) {
        refreshers.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                cache->refresh();
            }
        });
    }
    for (std::thread& thread : refreshers) {
        thread.join();
    }
    // Set only after the refreshers are joined, so the readers keep polling through every
    // replacement of the catalog.
    done = true;
    for (std::thread& thread : readers) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(englishName(*cache), "New Germany");
    EXPECT_EQ(stored(), bytes(document("New Germany")));
}

// The store is filled before prepareShared(), which in turn comes before the first shared(), so
// the catalog is there whenever the cache reads it. Preparing again is refused with an exception,
// even with the same arguments.
TEST_F(LocationCatalogCacheTest, SharedCacheUsesThePreparedStore) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    store->set(LocationCatalogCache::storageKey, bytes(document("Germany")));
    LocationCatalogCache::prepareShared(store, transport_);
    LocationCatalogCache& shared = LocationCatalogCache::shared();
    EXPECT_EQ(&shared, &LocationCatalogCache::shared());
    EXPECT_EQ(englishName(shared), "Germany");
    EXPECT_THROW(LocationCatalogCache::prepareShared(store, transport_), std::logic_error);
}

} // namespace
} // namespace quenvar
