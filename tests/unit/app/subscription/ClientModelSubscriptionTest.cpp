/*
 * Runs the client model through refresh, restore, revocation and removal of a subscription, and
 * through the polling of its account state. Requests leave by the real HTTPS client, but a routing
 * hook sends the service's host names to a local scripted server. A test usually stores a link,
 * builds a model on the same directory, drives its coroutines with run or its timers by hand, and
 * then compares the model, the files and the recorded requests. Answers have to be scripted before
 * the call that asks for them, and a link stored before the model is built.
 */
#include "../../config/LocationFixtures.h"
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/subscription/LocationCatalogCache.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "QuenvarVPN/subscription/SubscriptionDownload.h"
#include "QuenvarVPN/subscription/SubscriptionSnapshotStore.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/app/ModelFixture.h"

#include <fstream>
#include <future>
#include <sys/stat.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Access = ClientModelTestAccess;
using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::TestPKI;
namespace fs = std::filesystem;

// The plain link is fetched by GET at its own path, while the token link goes to the native
// endpoint by POST. The other link serves as one that is not stored, so an answer to it must not
// be taken for an answer to the stored one.
constexpr std::string_view plainLink = "https://links.quenvar.net/s/plain";
constexpr std::string_view tokenLink = "https://sub.quenvar.net/Tok3nValue123";
constexpr std::string_view otherLink = "https://links.quenvar.net/s/other";

// The diagnostics quote counts from this body: two configurations, two countries and one server
// description, since the second entry has no meta.
std::string body() {
    nlohmann::json germany = {{"remarks", "🇩🇪 Франкфурт"},
                              {"meta", {{"serverDescription", "Frankfurt am Main"}}},
                              {"outbounds", nlohmann::json::array({fixtures::realityOutbound("proxy", "xhttp")})}};
    nlohmann::json netherlands = {{"remarks", "🇳🇱 Амстердам"},
                                  {"outbounds", nlohmann::json::array({fixtures::realityOutbound("nl", "xhttp")})}};
    // Both outbounds come from the same fixture, so the second needs its own address to name a
    // different server.
    netherlands["outbounds"][0]["settings"]["vnext"][0]["address"] = "203.0.113.11";
    return nlohmann::json::array({germany, netherlands}).dump();
}

// Extra headers are appended, not substituted. A test that wants another value for a header listed
// here has to erase the old one first, or the response would carry both.
ScriptedResponse subscription(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ScriptedResponse response{.headers = {{"Content-Type", "application/json"},
                                          {"profile-title", "base64:" + encodeBase64("Квенвар Семья")},
                                          {"subscription-userinfo", "upload=1; download=2; total=10737418240"},
                                          {"profile-update-interval", "12"}},
                              .body = body()};
    response.headers.insert(response.headers.end(), extra.begin(), extra.end());
    return response;
}

constexpr std::string_view catalogTarget = "/location-catalog-v2.json";

// One country with one city is enough for the cache to hand out a catalog, which the start-up test
// waits for.
std::string catalogDocument() {
    return R"({"format":"quenvar-location-catalog","countries":[{"code":"DE","ru":"Германия","en":"Germany"}],)"
           R"("entries":[{"countryCode":"DE","city":"Франкфурт","englishCity":"Frankfurt","aliases":[],)"
           R"("latitude":50.11,"longitude":8.68,"precision":"city"}],"labels":[]})";
}

// The real client with every request routed as the model's hook routes its own.
class RoutedTransport final : public HTTPSTransport {
public:
    explicit RoutedTransport(std::function<void(HTTPSRequest&)> route)
        : route_(std::move(route)) {}
    // The caller's request is const, so the route is applied to a copy, and the changes made for
    // one call never reach another.
    HTTPSResponse perform(const HTTPSRequest& request, std::stop_token stop) override {
        HTTPSRequest routed = request;
        route_(routed);
        return client_.perform(routed, stop);
    }

private:
    std::function<void(HTTPSRequest&)> route_;
    HTTPSClient client_;
};

// Only the permission bits are kept. A failing stat gives 0, so a missing file fails a comparison
// with 0600 instead of passing it.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

class ClientModelSubscriptionTest : public test::ModelFixture {
protected:
    // Takes the fixture's dependencies and replaces those that reach the service. Identity values
    // are fixed so that they do not depend on the machine running the tests.
    ClientModelDependencies withService() {
        ClientModelDependencies result = dependencies();
        result.https = std::make_shared<HTTPSClient>();
        result.prepareServiceRequest = route();
        SubscriptionIdentity identity;
        identity.applicationVersion = "2.5.0";
        identity.localeIdentifier = "ru_RU";
        identity.operatingSystemVersion = "Debian GNU/Linux 12";
        result.subscriptionIdentity = identity;
        // The import sends nothing to the scripted server: it records the link, then throws
        // importFailure or answers with the shared body. Because it captures the fixture, a test
        // can set the failure after the model exists, and the fixture has to outlive the model.
        result.protectedImport = [this](const Url& url, std::string_view, bool, std::stop_token) {
            imported.push_back(url.text());
            if (importFailure) {
                std::rethrow_exception(importFailure);
            }
            HTTPSResponse response;
            response.status = 200;
            response.headers = {{"Content-Type", "application/json"},
                                {"profile-title", "Импорт"},
                                {"subscription-userinfo", "upload=0; download=0; total=100"}};
            response.body = body();
            return response;
        };
        // Both callbacks hold the same cache that the test can query, so a download started by the
        // model becomes visible through catalogCache.
        result.refreshLocationCatalog = [cache = catalogCache] {
            cache->refresh();
        };
        result.catalog = [cache = catalogCache] {
            return cache->catalog();
        };
        return result;
    }

    // The service's hosts connect to the scripted server, and only the test CA is trusted.
    std::function<void(HTTPSRequest&)> route() const {
        // Certificate path and port are copied, so the hook does not refer back to the fixture
        // when it is called later.
        return [ca = pki.ca().certificateFile, port = server.port()](HTTPSRequest& request) {
            request.caBundle = ca;
            // Cleared first, so that a request routed twice ends with five entries and not ten.
            request.connectTo.clear();
            // These are the names the test certificate is issued for; a host added here has to be
            // added to pki as well.
            for (const char* host : {"links.quenvar.net", "sub.quenvar.net", "api.quenvar.net", "edge.quenvar.net",
                                     "static.quenvar.net"}) {
                request.connectTo.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
            }
        };
    }

    // The server keeps its records for the whole test, so a loop has to compare with the count
    // taken before its row.
    std::size_t catalogRequests() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(), [](const auto& request) { return request.target == catalogTarget; }));
    }

    std::unique_ptr<ClientModel> model() { return std::make_unique<ClientModel>(withService()); }

    fs::path supportDirectory() const { return directory_.path("home/data/QuenvarVPN"); }

    // Stores the link in the credentials, as an earlier run left them.
    void storeLink(std::string_view link) {
        // Loading before saving keeps an identifier that an earlier model wrote; only the link is
        // replaced.
        KeychainStore store(supportDirectory());
        auto credentials = store.loadCredentials();
        credentials.subscriptionURL = link;
        store.saveCredentials(credentials);
    }

    // Turns a coroutine into one string: empty for success, "cancelled" for a cancellation,
    // otherwise the text of the error. The task needs a running event loop, so the calling thread
    // pumps events until the result is set, and a run that never finishes gives "did not end" as
    // well as a failed expectation.
    static std::string run(std::function<QCoro::Task<>()> action) {
        // Shared with the task, because the task can outlive this call when the wait gives up; a
        // plain local would then be written after its end.
        auto done = std::make_shared<std::optional<std::string>>();
        ModelTask::start([action = std::move(action), done](std::stop_token) -> QCoro::Task<> {
            // Handlers are tried in order, so the cancellation branch has to stand before the
            // general one to be reported under its own word.
            try {
                co_await action();
                *done = "";
            } catch (const CancellationError&) {
                *done = "cancelled";
            } catch (const std::exception& error) {
                *done = error.what();
            }
        });
        EXPECT_TRUE(test::pumpUntil([&] { return done->has_value(); }));
        return done->value_or("did not end");
    }

    static std::string refresh(ClientModel& model, std::string link, bool explicitImport = false,
                               std::stop_token stop = {}) {
        return run(
            [&model, link, explicitImport, stop] { return model.refreshSubscription(link, explicitImport, stop); });
    }

    // The order of these members matters: the server takes its certificate from pki, and the
    // initialiser of catalogCache calls route(), which reads both of them. Moving the cache above
    // either would read a member that does not exist yet.
    TestPKI pki{{"links.quenvar.net", "sub.quenvar.net", "api.quenvar.net", "edge.quenvar.net", "static.quenvar.net"}};
    ScriptedHTTPSServer server{pki.server()};
    std::vector<std::string> imported;
    std::exception_ptr importFailure;
    // The catalog the model is handed: an in-memory store and the download pointed at the scripted server.
    std::shared_ptr<LocationCatalogCache> catalogCache = std::make_shared<LocationCatalogCache>(
        std::make_shared<InMemoryKeyValueStore>(), std::make_shared<RoutedTransport>(route()),
        LocationCatalogDownload{.url = "https://static.quenvar.net" + std::string(catalogTarget)});
};

TEST_F(ClientModelSubscriptionTest, AStoredLinkRefreshedAtStartUpBecomesTheLocationsAndSurvivesANewProcess) {
    const struct {
        const char* name;
        std::string link;
        std::string target;
        std::string method;
    } rows[] = {
        {"a plain link by GET", std::string(plainLink), "/s/plain", "GET"},
        {"a token link by the native POST", std::string(tokenLink), "/native/v1/subscription", "POST"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row begins with an empty directory and empty defaults, so neither the snapshot nor
        // the selection of the first row can help the second.
        fs::remove_all(directory_.path("home"));
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        const std::size_t catalogBefore = catalogRequests();
        server.script(std::string(catalogTarget), {.body = catalogDocument()});
        server.script(row.target, subscription());

        // A model on an empty directory writes the credentials with a new identifier.
        std::string identifier;
        {
            const auto first = model();
            identifier = Access::installationID(*first);
            EXPECT_EQ(identifier.size(), 32u);
            EXPECT_EQ(identifier.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        // The link joins the identifier that the first model wrote, so the next model finds both,
        // as it would after an ordinary restart.
        storeLink(row.link);

        const auto started = model();
        startUp(*started);
        // The subscription request, then one catalog GET to the injected endpoint.
        EXPECT_TRUE(test::pumpUntil([&] { return catalogRequests() == catalogBefore + 1; }));
        const auto sent = server.requests();
        // Searched from the end, which gives the newest request for the target, since the server
        // keeps the older ones too.
        const auto request =
            std::find_if(sent.rbegin(), sent.rend(), [&](const auto& seen) { return seen.target == row.target; });
        ASSERT_NE(request, sent.rend());
        EXPECT_EQ(request->method, row.method);
        ASSERT_EQ(started->profiles().size(), 2u);
        EXPECT_EQ(started->profiles()[0].name, "Франкфурт");
        EXPECT_EQ(started->profiles()[1].name, "Амстердам");
        // The defaults hold no selection yet, so the first location is taken.
        EXPECT_EQ(started->selectedID(), started->profiles()[0].id);
        EXPECT_EQ(started->subscriptionTitle(), "Квенвар Семья");
        // The used bytes are upload=1 plus download=2. The total is 10 times 1024 cubed, which
        // does not fit into 32 bits, so a narrower type on the way would show up here.
        EXPECT_EQ(started->subscriptionSummary().usedBytes, 3);
        EXPECT_EQ(started->subscriptionSummary().totalBytes, 10737418240);
        EXPECT_EQ(started->subscriptionSummary().updateIntervalHours, 12);
        EXPECT_EQ(started->diagnostics(),
                  "Загружено конфигураций: 2, обычных стран: 2, описаний серверов: 1. Формат: Xray JSON.");
        EXPECT_EQ(started->subscriptionRefreshState().kind, SubscriptionRefreshState::Kind::succeeded);
        EXPECT_FALSE(started->isRefreshing());
        EXPECT_TRUE(Access::refreshTimerArmed(*started));
        EXPECT_TRUE(test::pumpUntil([&] { return catalogCache->catalog() != nullptr; }));
        // Counted again once the catalog has arrived: still one request, so no second download
        // followed the first.
        EXPECT_EQ(catalogRequests(), catalogBefore + 1);

        // The snapshot is private, bound to this link and installation, and named by the credentials.
        const auto snapshotID = Access::subscriptionSnapshotID(*started);
        ASSERT_TRUE(snapshotID);
        const SubscriptionSnapshotStore store(supportDirectory());
        EXPECT_EQ(modeOf(store.snapshotFile(*snapshotID)), 0600u);
        EXPECT_EQ(modeOf(supportDirectory() / "credentials.json"), 0600u);
        EXPECT_EQ(store.load(*snapshotID, row.link, identifier).payload, body());
        EXPECT_THROW(store.load(*snapshotID, std::string(otherLink), identifier), ClientError);
        // The summary file an accepted account state writes is private and bound to the same context.
        started->persistSubscriptionSummary();
        EXPECT_EQ(modeOf(store.summaryFile(*snapshotID)), 0600u);
        const std::string summaryFile = [&] {
            std::ifstream in(store.summaryFile(*snapshotID));
            return std::string((std::istreambuf_iterator<char>(in)), {});
        }();
        EXPECT_NE(summaryFile.find(SubscriptionSnapshotStore::context(row.link, identifier)), std::string::npos);
        const auto credentials = KeychainStore(supportDirectory()).loadCredentials();
        // All three parts are compared at once. The snapshot identifier in the credentials is what
        // leads a later process to the right file.
        EXPECT_EQ(credentials, (KeychainStore::Credentials{row.link, identifier, snapshotID}));

        // The user picks the second location; a new process restores the list and keeps that choice.
        defaults_->set("selectedServer", started->profiles()[1].id);
        // There is no startUp for this model. The list, the selection and the summary checked
        // below come from its creation alone, out of the files and the defaults, so the choice had
        // to be stored before this line.
        const auto restored = model();
        EXPECT_EQ(restored->diagnostics(), "Загружен локальный кэш: 2 конфигураций, обычных стран: 2.");
        // Latency figures are measured, never stored: the start-up test marked the started model's locations.
        const auto withoutLatency = [](std::vector<ServerProfile> profiles) {
            // The list is taken by value, so the started model keeps its figures and only the copy
            // is reset before the comparison.
            for (ServerProfile& profile : profiles) {
                profile.latency.reset();
                profile.latencyCheckState = LatencyCheckState::idle;
            }
            return profiles;
        };
        EXPECT_EQ(restored->profiles(), withoutLatency(started->profiles()));
        EXPECT_EQ(restored->selectedID(), started->profiles()[1].id);
        // The title from the header does not come back; a fixed text for a saved subscription
        // takes its place.
        EXPECT_EQ(restored->subscriptionTitle(), "Сохранённая подписка");
        EXPECT_EQ(restored->subscriptionSummary(), started->subscriptionSummary());
    }
}

TEST_F(ClientModelSubscriptionTest, CreationRestoresTheLegacyCacheUnlessOnboarding) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::size_t locations;
    } rows[] = {
        {"a preview restores the cached locations", {"QuenvarVPN", "--render-preview"}, 2},
        {"onboarding shows the first-run screen", {"QuenvarVPN", "--render-preview", "--preview-onboarding"}, 0},
    };
    // The cache file has to exist before the models do, since they read it while being created. No
    // credentials or snapshot are written here, which leaves this file as the source of the
    // locations.
    fs::create_directories(supportDirectory());
    std::ofstream(supportDirectory() / "subscription.cache") << body();
    // A remembered selection that no restored location has gives the first country location.
    defaults_->set("selectedServer", std::string("00000000-0000-4000-8000-00000000DEAD"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto model = makeModel(row.arguments);
        ASSERT_TRUE(model->previewMode());
        // A preview reports the helper as installed although this test starts none.
        EXPECT_TRUE(model->helperInstalled());
        ASSERT_EQ(model->profiles().size(), row.locations);
        if (row.locations > 0) {
            EXPECT_EQ(model->selectedID(), model->profiles()[0].id);
            EXPECT_EQ(model->diagnostics(), "Загружен локальный кэш: 2 конфигураций, обычных стран: 2.");
        }
    }
}

TEST_F(ClientModelSubscriptionTest, RefreshOutcomes) {
    const std::string trafficLimit = ClientFailure::description(ClientFailureCode::trafficLimit);
    const std::string expired = ClientFailure::description(ClientFailureCode::expired);
    const std::string http500 = SubscriptionDownloadFailure::http(500).what();
    const auto withUserInfo = [](std::string value) {
        ScriptedResponse response = subscription();
        // The default header has to go before the new one is added, or the response would carry
        // two account figures.
        std::erase_if(response.headers, [](const auto& field) { return field.first == "subscription-userinfo"; });
        response.headers.emplace_back("subscription-userinfo", std::move(value));
        return response;
    };
    // In the first row 6 bytes up and 4 down equal the total of 10, so the limit is reached at
    // equality and not only beyond it. In the second row expire=1000000000, a moment in 2001, has
    // passed as well, and expiry is the reason that is reported.
    const struct {
        const char* name;
        ScriptedResponse response;
        bool withLocations;
        std::string outcome;
        bool connectionFailed;
        std::optional<std::string> blocked;
    } rows[] = {
        // For the stored link an account failure also goes to the client-failure handling: blocked, and the
        // connection state failed since nothing is connected.
        {"traffic used up with a valid body", withUserInfo("upload=6; download=4; total=10"), true, trafficLimit, true,
         trafficLimit},
        {"expired comes before the traffic", withUserInfo("upload=6; download=4; total=10; expire=1000000000"), true,
         expired, true, expired},
        {"a failing refresh with locations leaves the connection state",
         {.status = 500},
         true,
         http500,
         false,
         std::nullopt},
        {"a failing first import fails the connection state", {.status = 500}, false, http500, true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the next model would be built on the directory of the previous row.
        fs::remove_all(directory_.path("home"));
        storeLink(plainLink);
        const auto m = model();
        // The seeded location stands for an earlier import. For the two rows answered with 500 it
        // decides whether the connection state fails as well: with a location it is left alone,
        // without one it becomes failed.
        if (row.withLocations) {
            Access::setProfiles(*m, {test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D")});
        }
        server.script("/s/plain", row.response);
        EXPECT_EQ(refresh(*m, std::string(plainLink)), row.outcome);
        EXPECT_EQ(m->subscriptionError(), row.outcome);
        EXPECT_EQ(m->diagnostics(), "Ошибка подписки: " + row.outcome);
        EXPECT_EQ(m->subscriptionRefreshState(), SubscriptionRefreshState::failed(row.outcome));
        EXPECT_EQ(m->accountBlockedMessage(), row.blocked);
        EXPECT_EQ(m->state().is(ConnectionState::Phase::failed), row.connectionFailed);
        // The seeded location is still the only one, so the two in a valid body were not applied
        // behind an account failure.
        EXPECT_EQ(m->profiles().size(), row.withLocations ? 1u : 0u);
        // No row stores a snapshot, not even those whose body could have been read, so a later
        // start cannot restore a list that was refused.
        EXPECT_FALSE(Access::subscriptionSnapshotID(*m));
    }
}

TEST_F(ClientModelSubscriptionTest, GuardsRevocationAndOvertakenRuns) {
    storeLink(plainLink);
    const auto m = model();
    startUp(*m); // no script yet: the start-up refresh fails with a 404
    // The delay keeps a refresh in flight long enough for the test to interfere. The second
    // refresh, the stop and the raised revision below all depend on this gap.
    server.script("/s/plain", ScriptedResponse{.body = body(), .delayBeforeHeaders = 300ms});

    // Two refreshes at once: the second is refused and leaves the first's notice alone.
    auto first = std::make_shared<std::optional<std::string>>();
    // Started as a task of its own, because the refresh() helper would not return before the run
    // had ended.
    ModelTask::start([&m, first](std::stop_token) -> QCoro::Task<> {
        try {
            co_await m->refreshSubscription(std::string(plainLink), false);
            *first = "";
        } catch (const std::exception& error) {
            *first = error.what();
        }
    });
    // The first run has to be in progress here, otherwise the second call could be the one that is
    // accepted.
    ASSERT_TRUE(test::pumpUntil([&] { return m->isRefreshing(); }));
    EXPECT_EQ(refresh(*m, std::string(plainLink)), "cancelled");
    // Still updating: the refused call neither reset the state of the running one nor left an
    // error in its place.
    EXPECT_EQ(m->subscriptionRefreshState(), SubscriptionRefreshState::updating());
    ASSERT_TRUE(test::pumpUntil([&] { return first->has_value(); }));
    EXPECT_EQ(**first, "");

    // Overtaken with the revision unchanged (a stop): the four values come back.
    const SubscriptionRefreshState before = m->subscriptionRefreshState();
    const std::string diagnostics = m->diagnostics();
    std::stop_source stop;
    auto overtaken = std::make_shared<std::optional<std::string>>();
    ModelTask::start([&m, overtaken, token = stop.get_token()](std::stop_token) -> QCoro::Task<> {
        try {
            co_await m->refreshSubscription(std::string(plainLink), false, token);
            *overtaken = "";
        } catch (const CancellationError&) {
            *overtaken = "cancelled";
        }
    });
    // The stop is sent only after the run has begun, when its own notice has replaced the old
    // values and there is something to restore.
    ASSERT_TRUE(test::pumpUntil([&] { return m->isRefreshing(); }));
    stop.request_stop();
    ASSERT_TRUE(test::pumpUntil([&] { return overtaken->has_value(); }));
    EXPECT_EQ(**overtaken, "cancelled");
    EXPECT_EQ(m->subscriptionRefreshState(), before);
    EXPECT_EQ(m->diagnostics(), diagnostics);

    // Overtaken by a raised revision (a removal or a block): idle without an error, nothing of it applied.
    const auto snapshot = Access::subscriptionSnapshotID(*m);
    auto raised = std::make_shared<std::optional<std::string>>();
    ModelTask::start([&m, raised](std::stop_token) -> QCoro::Task<> {
        try {
            co_await m->refreshSubscription(std::string(plainLink), false);
            *raised = "";
        } catch (const CancellationError&) {
            *raised = "cancelled";
        }
    });
    ASSERT_TRUE(test::pumpUntil([&] { return m->isRefreshing(); }));
    // No stop is requested this time. The changed revision alone makes the run end as cancelled,
    // and the old state is not put back, since it would describe access that has changed
    // meanwhile.
    ++Access::subscriptionAccessRevision(*m);
    ASSERT_TRUE(test::pumpUntil([&] { return raised->has_value(); }));
    EXPECT_EQ(**raised, "cancelled");
    EXPECT_EQ(m->subscriptionRefreshState(), SubscriptionRefreshState::idle());
    // The answer held a valid subscription, so an unchanged snapshot identifier shows that it was
    // dropped before being saved.
    EXPECT_EQ(Access::subscriptionSnapshotID(*m), snapshot);

    // A revoked stored link is refused without a request; an explicit import of another link still runs.
    defaults_->set("revokedSubscriptionContext", m->subscriptionContext());
    const std::size_t sent = server.requests().size();
    const std::string revoked = ClientFailure::description(ClientFailureCode::deviceRevoked);
    EXPECT_EQ(refresh(*m, std::string(plainLink)), revoked);
    EXPECT_EQ(m->subscriptionRefreshState(), SubscriptionRefreshState::failed(revoked));
    EXPECT_EQ(server.requests().size(), sent);
    // The flag marks an explicit import, which goes to the import callback instead of the server.
    // Its success replaces the stored link and its title and lifts the revocation.
    EXPECT_EQ(refresh(*m, std::string(otherLink), true), "");
    EXPECT_EQ(imported, std::vector<std::string>{std::string(otherLink)});
    EXPECT_EQ(m->subscriptionURL(), otherLink);
    EXPECT_EQ(m->subscriptionTitle(), "Импорт");
    EXPECT_FALSE(defaults_->value("revokedSubscriptionContext").has_value());
}

TEST_F(ClientModelSubscriptionTest, AnAccessAnswerToAnotherLinkIsShownWithoutRevoking) {
    storeLink(plainLink);
    const auto m = model();
    // A refusal of the link being imported says nothing about the stored one. The error is shown,
    // but the stored link stays and no revoked context is written, whereas the next test shows the
    // same kind of answer to the stored link.
    const struct {
        const char* name;
        std::exception_ptr failure;
    } rows[] = {
        {"device limit", std::make_exception_ptr(ClientError::deviceLimit())},
        {"access denied", std::make_exception_ptr(ClientError::accessDenied())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The import callback reads this when it is called, so one model can serve both rows.
        importFailure = row.failure;
        const std::string shown = refresh(*m, std::string(otherLink), true);
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(m->subscriptionError(), shown);
        EXPECT_EQ(m->diagnostics(), "Ошибка подписки: " + shown);
        EXPECT_EQ(m->subscriptionURL(), plainLink);
        EXPECT_FALSE(defaults_->value("revokedSubscriptionContext").has_value());
    }
}

TEST_F(ClientModelSubscriptionTest, AccessDeniedOnTheStoredLinkRevokesAndTheNextStartRefreshesNothing) {
    storeLink(plainLink);
    server.script("/s/plain", subscription());
    std::string identifier;
    {
        const auto m = model();
        identifier = Access::installationID(*m);
        // A successful refresh comes first, so that there is a snapshot and a list for the
        // revocation to remove.
        ASSERT_EQ(refresh(*m, std::string(plainLink)), "");
        const auto snapshot = Access::subscriptionSnapshotID(*m);
        ASSERT_TRUE(snapshot);
        // Read while the link is still set, because the revocation empties it and the stored
        // context has to match the old one.
        const std::string context = m->subscriptionContext();
        // The access header sets this answer apart from an ordinary HTTP failure: the outcome is
        // the access-denied text, not the text for a status code, and the link is forgotten.
        server.script("/s/plain", {.status = 403, .headers = {{"X-Quenvar-Access", "access-denied"}}});
        const std::string denied = ClientFailure::description(ClientFailureCode::accessDenied);
        EXPECT_EQ(refresh(*m, std::string(plainLink)), denied);
        EXPECT_EQ(defaults_->get<std::string>("revokedSubscriptionContext"), context);
        EXPECT_FALSE(fs::exists(SubscriptionSnapshotStore(supportDirectory()).snapshotFile(*snapshot)));
        EXPECT_TRUE(m->profiles().empty());
        EXPECT_EQ(m->subscriptionURL(), "");
        EXPECT_EQ(m->accountBlockedMessage(), denied);
        // A timer left armed would try to refresh a link that is no longer there.
        EXPECT_FALSE(Access::refreshTimerArmed(*m));
    }
    const auto credentials = KeychainStore(supportDirectory()).loadCredentials();
    EXPECT_EQ(credentials, (KeychainStore::Credentials{"", identifier, std::nullopt}));
    // Counted after the first model is gone, so that a request made by the new start would show as
    // a difference.
    const std::size_t sent = server.requests().size();
    const auto next = model();
    startUp(*next);
    EXPECT_EQ(server.requests().size(), sent);
    EXPECT_TRUE(next->profiles().empty());
}

TEST_F(ClientModelSubscriptionTest, RemovalWithoutAHelperKeepsTheIdentifier) {
    storeLink(plainLink);
    server.script("/s/plain", subscription());
    const auto m = model();
    ASSERT_EQ(refresh(*m, std::string(plainLink)), "");
    const auto snapshot = Access::subscriptionSnapshotID(*m);
    ASSERT_TRUE(snapshot);
    std::ofstream(supportDirectory() / "runtime.json") << "{}";
    // A precondition of the first half: with no socket there is no helper to involve, and the
    // removal goes ahead on its own.
    ASSERT_FALSE(fs::exists(socketPath()));

    EXPECT_EQ(run([&] { return m->removeSubscription(); }), "");
    EXPECT_EQ(m->diagnostics(), "Подписка удалена с этого Mac. Данные устройства и подписка в боте сохранены.");
    EXPECT_TRUE(m->profiles().empty());
    EXPECT_EQ(m->subscriptionTitle(), "Подписка не настроена");
    EXPECT_FALSE(defaults_->value("selectedServer").has_value());
    EXPECT_FALSE(m->isRemovingSubscription());
    EXPECT_FALSE(fs::exists(SubscriptionSnapshotStore(supportDirectory()).snapshotFile(*snapshot)));
    EXPECT_FALSE(fs::exists(supportDirectory() / "runtime.json"));
    EXPECT_EQ(KeychainStore(supportDirectory()).loadCredentials(),
              (KeychainStore::Credentials{"", Access::installationID(*m), std::nullopt}));

    // A stale socket without a helper: its failure is shown and nothing is removed.
    std::ofstream(socketPath()) << "";
    EXPECT_NE(run([&] { return m->removeSubscription(); }), "");
    EXPECT_FALSE(m->isRemovingSubscription());
}

TEST_F(ClientModelSubscriptionTest, TheRefreshTimerFollowsTheUpdateInterval) {
    const struct {
        const char* name;
        std::optional<std::string> interval;
        std::chrono::hours period;
    } rows[] = {
        {"the header's interval", "12", 12h},
        {"a new link without one refreshes hourly", std::nullopt, 1h},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(directory_.path("home"));
        storeLink(plainLink);
        ScriptedResponse response = subscription();
        // The default header is erased for both rows, so the row without an interval really sends
        // none and the other sends exactly one.
        std::erase_if(response.headers, [](const auto& field) { return field.first == "profile-update-interval"; });
        if (row.interval) {
            response.headers.emplace_back("profile-update-interval", *row.interval);
        }
        server.script("/s/plain", response);
        const auto m = model();
        ASSERT_EQ(refresh(*m, std::string(plainLink)), "");
        // One refresh leaves one result line in the history, and the line names the outcome.
        EXPECT_EQ(ClientModelSubscriptionTest::historyLines(*m, "attempt.result").size(), 1u);
        EXPECT_NE(ClientModelSubscriptionTest::historyLines(*m, "attempt.result")[0].find("outcome=succeeded"),
                  std::string::npos);

        const auto countPlain = [&] {
            const auto requests = server.requests();
            return std::count_if(requests.begin(), requests.end(),
                                 [](const auto& request) { return request.target == "/s/plain"; });
        };
        const auto before = countPlain();
        // The timers are moved by hand, so hours pass at once. For the first row this stops at 11
        // h 59 min, where nothing may be sent yet, and the last minute below completes the 12 h.
        timers_.advance(row.period - 1min);
        // A refresh started too early would send its request once events run, so they are drained
        // before counting.
        test::drainEvents();
        EXPECT_EQ(countPlain(), before);
        timers_.advance(1min);
        // The wait also covers the end of the refresh, so that the row does not destroy the model
        // and rewrite the directory under a running one.
        EXPECT_TRUE(test::pumpUntil([&] { return countPlain() == before + 1 && !m->isRefreshing(); }));
    }
}

// An account state as the service sends it, its Date at `serverDate`.
ScriptedResponse accountState(std::int64_t serverDate, std::string_view status, char revision) {
    // Byte counts travel as decimal strings, while the times are plain numbers. The state is
    // observed 5 s before the Date and valid until 30 s after it. The configuration revision is
    // one character repeated 64 times, so 'a' and 'b' simply stand for two different revisions.
    const nlohmann::json document{{"format", "quenvar-account-state"},
                                  {"schemaVersion", 1},
                                  {"observedAt", serverDate - 5},
                                  {"validUntil", serverDate + 30},
                                  {"refreshAfterSeconds", 30},
                                  {"status", status},
                                  {"usedBytes", "2048"},
                                  {"totalBytes", "4096"},
                                  {"expiresAt", 0},
                                  {"lastResetAt", nullptr},
                                  {"configurationRevision", std::string(64, revision)}};
    return {.headers = {{"Content-Type", "application/json"}, {"Date", *formatIMFFixdate(serverDate)}},
            .body = document.dump()};
}

class ClientModelAccountPollTest : public ClientModelSubscriptionTest {
protected:
    // Counts from the start of the test, so most checks compare with a value noted earlier.
    std::size_t requestsTo(std::string_view target) const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [&](const auto& request) { return request.target == target; }));
    }

    // Waits for the poll in progress, if any, to end and arm the next one; then moves the clock exactly to that
    // poll, so that the clock stands still while its request is out. Returns the delay the poll was armed with.
    std::chrono::milliseconds runNextPoll(ClientModel& model) {
        EXPECT_TRUE(test::pumpUntil([&] {
            return !Access::accountPollRunning(model) && !model.isRefreshing() &&
                   timers_.schedule(Access::accountTimer(model)).has_value();
        }));
        // Read before the clock moves, because the advance fires this timer and another takes its
        // place. The delay returned at the end belongs to the poll that was run, not to the next
        // one.
        const auto schedule = timers_.schedule(Access::accountTimer(model));
        // The expectation above has already failed in this case; returning zero avoids reading an
        // empty optional.
        if (!schedule) {
            return {};
        }
        timers_.advance(schedule->left);
        // A poll can set off a subscription refresh, so the wait covers that as well as the poll
        // and ends when a new timer exists.
        EXPECT_TRUE(test::pumpUntil([&] {
            return !Access::accountPollRunning(model) && !model.isRefreshing() && Access::accountTimer(model);
        }));
        return schedule->delay;
    }

    // The state the next poll is answered with, the service's clock five minutes ahead of the local one.
    void answerNextPoll(ClientModel& model, std::string_view status, char revision) {
        // The answer has to carry the time of the poll and not of this call, so the remaining
        // delay is added to the present. At 12:00:00 local time with 5 s left, the Date becomes
        // 12:05:05 and the state is valid until 12:05:35. Call this right before runNextPoll; a
        // clock moved in between would make the Date wrong.
        const auto schedule = timers_.schedule(Access::accountTimer(model));
        ASSERT_TRUE(schedule);
        const auto at = clock_.wallNow() + schedule->left + 5min;
        server.script("/native/v1/account",
                      accountState(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(),
                                   status, revision));
    }
};

TEST_F(ClientModelAccountPollTest, ThePollFollowsTheServiceStateByTheServersClock) {
    server.script(std::string(catalogTarget), {.body = catalogDocument()});
    server.script("/native/v1/subscription", subscription());
    { const auto first = model(); }
    // The short-lived model above is there to write the credentials with an identifier, to which
    // the link is now added.
    storeLink(tokenLink);
    const auto started = model();
    startUp(*started);
    ASSERT_TRUE(test::pumpUntil([&] { return !started->isStarting() && Access::accountTimer(*started); }));
    // The baseline is taken after the start, which has already fetched the subscription itself.
    const std::size_t subscriptions = requestsTo("/native/v1/subscription");

    // Five seconds after the apply: the summary and its file take the state; the first revision is only recorded.
    answerNextPoll(*started, "active", 'a');
    EXPECT_EQ(runNextPoll(*started), 5s);
    EXPECT_EQ(requestsTo("/native/v1/account"), 1u);
    EXPECT_EQ(started->subscriptionSummary().usedBytes, 2048);
    EXPECT_EQ(started->subscriptionSummary().totalBytes, 4096);
    const auto snapshotID = Access::subscriptionSnapshotID(*started);
    ASSERT_TRUE(snapshotID);
    const SubscriptionSnapshotStore store(supportDirectory());
    const std::string summaryFile = [&] {
        std::ifstream in(store.summaryFile(*snapshotID));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    // The subscription's own header gave 3 used bytes, so 2048 in the file can only come from the
    // account state.
    EXPECT_NE(summaryFile.find("2048"), std::string::npos);
    EXPECT_EQ(requestsTo("/native/v1/subscription"), subscriptions);

    // Two "limited" states 30 s apart by the server's clock confirm the block; the first alone shows nothing.
    const std::int64_t revision = Access::subscriptionAccessRevision(*started);
    answerNextPoll(*started, "limited", 'a');
    // The state asks for 30 s, and the poll may come a little later, hence a lower bound. The same
    // delay puts the needed distance between the two "limited" states.
    EXPECT_GE(runNextPoll(*started), 30s);
    EXPECT_EQ(started->subscriptionError(), std::nullopt);
    EXPECT_EQ(Access::subscriptionAccessRevision(*started), revision);
    answerNextPoll(*started, "limited", 'a');
    runNextPoll(*started);
    EXPECT_EQ(started->subscriptionError(), "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита.");
    // The revision moves with the confirmed block, not with the first report, so a refresh running
    // at that time would be overtaken only once.
    EXPECT_EQ(Access::subscriptionAccessRevision(*started), revision + 1);

    // "active" clears it, and its new configuration revision refreshes the subscription once...
    answerNextPoll(*started, "active", 'b');
    runNextPoll(*started);
    EXPECT_EQ(started->subscriptionError(), std::nullopt);
    EXPECT_EQ(requestsTo("/native/v1/subscription"), subscriptions + 1);
    // ...and another within 60 s does not.
    answerNextPoll(*started, "active", 'c');
    // A delay under 60 s shows that this poll still fell within a minute of the refresh above,
    // which is the case the unchanged count below is about.
    EXPECT_LT(runNextPoll(*started), 60s);
    // Five polls have run, "active", "limited" twice and "active" twice, each with one request.
    EXPECT_EQ(requestsTo("/native/v1/account"), 5u);
    EXPECT_EQ(requestsTo("/native/v1/subscription"), subscriptions + 1);
}

TEST_F(ClientModelAccountPollTest, APlainLinkBacksOffWithoutSendingAnAccountRequest) {
    server.script(std::string(catalogTarget), {.body = catalogDocument()});
    server.script("/s/plain", subscription());
    { const auto first = model(); }
    storeLink(plainLink);
    const auto started = model();
    startUp(*started);
    ASSERT_TRUE(test::pumpUntil([&] { return !started->isStarting() && Access::accountTimer(*started); }));
    std::vector<std::chrono::milliseconds> delays;
    for (int poll = 0; poll < 5; ++poll) {
        delays.push_back(runNextPoll(*started));
    }
    // The first poll comes after the usual 5 s. Then the delay starts at 60 s and doubles to 120
    // and 240; the next doubling would give 480 and is held at 300.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{5s, 60s, 120s, 240s, 300s}));
    // The timer goes on, but a plain link never leads to an account request.
    EXPECT_EQ(requestsTo("/native/v1/account"), 0u);
}

TEST_F(ClientModelAccountPollTest, APollSkippedByAnotherOperationIsRescheduledUncounted) {
    const struct {
        const char* name;
        std::function<void(ClientModel&, bool)> set;
    } rows[] = {
        {"a subscription refresh",
         [](ClientModel& m, bool on) {
             Access::isRefreshing(m) = on;
         }},
        {"the exit being prepared",
         [](ClientModel& m, bool on) {
             Access::setPreparingForExit(m, on);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(directory_.path("home"));
        server.script(std::string(catalogTarget), {.body = catalogDocument()});
        server.script("/native/v1/subscription", subscription());
        { const auto first = model(); }
        storeLink(tokenLink);
        const auto started = model();
        startUp(*started);
        ASSERT_TRUE(test::pumpUntil([&] { return !started->isStarting() && Access::accountTimer(*started); }));
        const std::size_t accounts = requestsTo("/native/v1/account");

        // The flag is raised before the poll is due, so the poll finds the model busy and has to
        // give up its turn without a request.
        row.set(*started, true);
        const auto schedule = timers_.schedule(Access::accountTimer(*started));
        ASSERT_TRUE(schedule);
        timers_.advance(schedule->left);
        // runNextPoll cannot be used here: it waits for the refresh flag to be lowered, and the
        // first row holds it up on purpose.
        ASSERT_TRUE(test::pumpUntil(
            [&] { return !Access::accountPollRunning(*started) && timers_.schedule(Access::accountTimer(*started)); }));
        EXPECT_EQ(requestsTo("/native/v1/account"), accounts);
        // The next poll comes at the ordinary interval, not the back-off of a failure.
        const auto next = timers_.schedule(Access::accountTimer(*started));
        ASSERT_TRUE(next);
        // A skipped turn counted as a failure would show as 60 s, the first back-off step in the
        // plain-link test. The range allows up to 5 s beyond the ordinary 30.
        EXPECT_GE(next->delay, 30s);
        EXPECT_LE(next->delay, 35s);

        // With the flag lowered the next poll goes through, which shows that skipping one did not
        // end the polling.
        row.set(*started, false);
        answerNextPoll(*started, "active", 'a');
        runNextPoll(*started);
        EXPECT_EQ(requestsTo("/native/v1/account"), accounts + 1);
        EXPECT_EQ(started->subscriptionSummary().usedBytes, 2048);
    }
}

TEST_F(ClientModelAccountPollTest, AnAnswerThatComesAfterTheSubscriptionChangedChangesNothing) {
    // Both changes happen while the request is out. After a replacement there is still a link to
    // poll for, so a timer is expected again; after a removal there is none.
    const struct {
        const char* name;
        std::function<void(ClientModelAccountPollTest&, ClientModel&)> change;
        bool pollsAgain;
    } rows[] = {
        {"replaced by another link",
         [](ClientModelAccountPollTest&, ClientModel& m) {
             Access::setSubscriptionURL(m, "https://sub.quenvar.net/An0therToken456");
         },
         true},
        {"removed",
         [](ClientModelAccountPollTest&, ClientModel& m) {
             EXPECT_EQ(run([&] { return m.removeSubscription(); }), "");
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(directory_.path("home"));
        server.script(std::string(catalogTarget), {.body = catalogDocument()});
        server.script("/native/v1/subscription", subscription());
        { const auto first = model(); }
        storeLink(tokenLink);
        const auto started = model();
        startUp(*started);
        ASSERT_TRUE(test::pumpUntil([&] { return !started->isStarting() && Access::accountTimer(*started); }));
        // The figure from the subscription's header. The late answer carries 2048, so applying it
        // would be noticed.
        const auto summaryBytes = started->subscriptionSummary().usedBytes;

        // The service holds its "limited" answer until the subscription has changed.
        const auto schedule = timers_.schedule(Access::accountTimer(*started));
        ASSERT_TRUE(schedule);
        const auto at = clock_.wallNow() + schedule->left + 5min;
        const ScriptedResponse answer = accountState(
            std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(), "limited", 'a');
        auto release = std::make_shared<std::promise<void>>();
        // A shared future can be copied into the handler, which a plain one cannot.
        std::shared_future<void> released = release->get_future().share();
        server.handle("/native/v1/account", [answer, released](const test::RecordedRequest&) {
            // The limit keeps the server from waiting for good when a failed ASSERT leaves the
            // test before the promise is set.
            released.wait_for(std::chrono::seconds(10));
            return answer;
        });
        const std::size_t accounts = requestsTo("/native/v1/account");
        timers_.advance(schedule->left);
        // The request has to be out before the subscription changes, otherwise the poll would
        // already see the new link and nothing would be overtaken.
        ASSERT_TRUE(test::pumpUntil([&] { return requestsTo("/native/v1/account") == accounts + 1; }));
        row.change(*this, *started);
        release->set_value();
        ASSERT_TRUE(test::pumpUntil([&] { return !Access::accountPollRunning(*started); }));
        // Whatever the late answer may have queued gets its chance to run before the state is
        // compared.
        test::drainEvents();

        EXPECT_EQ(started->subscriptionError(), std::nullopt);
        if (row.pollsAgain) {
            EXPECT_EQ(started->subscriptionSummary().usedBytes, summaryBytes);
            EXPECT_TRUE(timers_.schedule(Access::accountTimer(*started)));
        } else {
            // The removal has reset the summary, and the late answer must not fill it again or arm
            // another poll.
            EXPECT_EQ(started->subscriptionSummary(), SubscriptionSummary());
            EXPECT_FALSE(timers_.schedule(Access::accountTimer(*started)));
        }
    }
}

TEST_F(ClientModelAccountPollTest, AConfirmedBlockEndsARunningConnection) {
    // A helper that runs the tunnel until it is told to stop.
    auto running = std::make_shared<std::atomic<bool>>(true);
    test::FakeHelper helper(socketPath(), [running](test::FakeHelperConnection& connection) {
        // Every command other than a stop is answered with the current running flag, so the model
        // goes on seeing a tunnel until it has asked for the end of it.
        if (connection.request().command() == "stop") {
            running->store(false);
            connection.reply(test::helperAnswer(true, "Xray TUN отключён."));
        } else {
            connection.reply(test::helperAnswer(true, "Xray TUN запущен.", running->load()));
        }
    });
    server.script(std::string(catalogTarget), {.body = catalogDocument()});
    server.script("/native/v1/subscription", subscription());
    { const auto first = model(); }
    storeLink(tokenLink);
    const auto started = model();
    startUp(*started);
    // The helper reports a running tunnel, and the model shows it as connected once the start is
    // over.
    ASSERT_EQ(started->state(), ConnectionState::connected());
    ASSERT_TRUE(test::pumpUntil([&] { return Access::accountTimer(*started) != nullptr; }));

    answerNextPoll(*started, "limited", 'a');
    runNextPoll(*started);
    // One "limited" report is not enough to cut a working connection; the second, at least 30 s
    // later by the server's clock, confirms it.
    EXPECT_EQ(started->state(), ConnectionState::connected());
    answerNextPoll(*started, "limited", 'a');
    runNextPoll(*started);
    EXPECT_EQ(started->subscriptionError(), "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита.");
    // The disconnect may still be talking to the helper when the poll is over, so its end is
    // awaited separately.
    EXPECT_TRUE(test::pumpUntil([&] { return started->state() == ConnectionState::disconnected(); }));
    // The helper was really told to stop, so the connection did not merely change its label in the
    // model.
    EXPECT_FALSE(running->load());
}

} // namespace
} // namespace quenvar
