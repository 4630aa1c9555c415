// The connect request, the connect task and the helper start step, against a scripted helper on a manual clock:
// the request's guards and texts, the three roads, how a start outcome is applied (also when the attempt went stale
// or the system went to sleep), and the start step's update, retry and refusals.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarVPN/model/HelperStartStep.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/unit/app/ModelFixture.h"
#include "tests/unit/config/LocationFixtures.h"

#include <deque>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::FakeHelperGate;
using test::helperAnswer;
using test::ModelFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;
using Connected = NativeDesktopProtectedConnection::Connected;
using Strings = std::vector<std::string>;

// The text a request sets at once, before the helper hears of it. shown() begins at it by default,
// so if the model's wording changes and this does not, the lists that shown() returns come out
// empty.
constexpr std::string_view checkingText = "Проверяю конфигурацию выбранной локации…";
constexpr std::string_view uncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";
constexpr std::string_view unavailableText =
    "Не удалось проверить маршрут. Повторите подключение через несколько секунд.";
// Begins with a space because it is appended straight to the failure text when a VPN was already
// connected.
constexpr std::string_view keptText = " Прежний VPN не отключён.";
constexpr std::string_view connectedText = "Xray TUN подключён.";
// More than a display text: a start refused with it counts as a failed HTTPS check, which is one
// of the failures the start step may retry after an update.
constexpr std::string_view httpsFailure = "Туннель создан, но проверка HTTPS не прошла: нет ответа.";
constexpr std::string_view retryText = "Первая проверка после обновления не прошла. Повторяю подключение один раз…";
constexpr std::string_view fallbackText =
    "API маршрутов недоступен. Подключаю страну обычным способом, без автоматического обхода БС.";
constexpr std::string_view subscriptionLink = "https://sub.example.org/s/abc";
// The block tests join this to the subscription link with a NUL byte to name the blocked account,
// so a block stored under another installation must not match.
constexpr std::string_view installation = "0123456789abcdef0123456789abcdef";

// The second argument is the id the tests select by. Berlin and Paris carry the same configuration
// document, so a started configuration cannot tell them apart; tests of a switch compare
// connectedSelectionID instead.
ServerProfile berlin() {
    ServerProfile profile = test::location("Berlin", "BERLIN", "Берлин");
    profile.configData = fixtures::realityXHTTPLocation().dump();
    return profile;
}

ServerProfile paris() {
    ServerProfile profile = test::location("Paris", "PARIS", "Париж", "🇫🇷");
    profile.configData = fixtures::realityXHTTPLocation().dump();
    return profile;
}

// A helper answer that is not ok. `running` is separate from the refusal, because a helper can
// refuse a command while a tunnel is still up.
HelperResponse refusal(std::string_view message, bool running = false) {
    return helperAnswer(false, std::string(message), running);
}

// What the scripted helper answers. Guarded by `mutex`: the script runs on the connections' threads.
struct HelperPlan {
    // Held while an answer is picked and while a test replaces the plan between rows, but not
    // while a start waits at its gate.
    std::mutex mutex;
    // Answers to "status" taken one by one, then `status` for every later one.
    std::deque<HelperResponse> statuses;
    // By default the helper is idle and of the version the model accepts, so an attempt goes from
    // "status" straight to "start" without an update.
    HelperResponse status = helperAnswer(true);
    // Answers to "start" taken one by one; when none is left, ok with connectedText.
    std::deque<HelperResponse> starts;
    // Expected word for word as failedAttemptLogs() wherever a start failed, so those tests also
    // prove that the logs were fetched.
    HelperResponse logs = helperAnswer(true, "journal: core exited");
    // How long a status or a start takes on the manual clock.
    std::chrono::nanoseconds statusTakes{0};
    std::chrono::nanoseconds startTakes{0};
    // A start waits for it when set.
    std::shared_ptr<FakeHelperGate> startGate;
};

// A protected connect double: fails with `error`, or asks the configure operation for the route's configuration.
struct ProtectedPlan {
    // Thrown before `configure` is reached, so with an error set the model is never asked for a
    // configuration.
    std::optional<NativeRoutingError::Code> error;
    // Runs between the model's call and the configure operation, the moment at which a test can
    // void the attempt.
    std::function<void()> beforeConfigure;
    int calls = 0;
    std::optional<std::string> location;
    // What `configure` threw, kept here because the model handles the exception itself and the
    // test could not otherwise see its code.
    std::exception_ptr configureError;
};

// The coroutine takes `location` and `configure` by value, so they live in its frame; `plan` is a
// plain pointer and has to outlive the task. It awaits nothing and so runs through in one go, and
// an exception leaves it through the task to whoever awaits it.
QCoro::Task<Connected> protectedDouble(ProtectedPlan* plan, std::optional<std::string> location,
                                       NativeDesktopProtectedConnection::Configure configure) {
    // Counted before the error is thrown, so a connect that fails still shows as one call, and
    // zero means the model refused without trying.
    ++plan->calls;
    plan->location = std::move(location);
    if (plan->error) {
        throw NativeRoutingError(*plan->error);
    }
    if (plan->beforeConfigure) {
        plan->beforeConfigure();
    }
    Connected result;
    auto route = std::make_shared<NativeRoute>();
    route->locationID = "de";
    // A role the test can recognise afterwards on the active route, which shows that the route of
    // this result was taken over and not one from the routing API double.
    route->role = NativeRoute::Role::restricted;
    route->configuration = fixtures::routeConfiguration().dump();
    try {
        result.runtime = configure(route->configuration);
    } catch (...) {
        // Recorded and then rethrown: the model must still see the failure, as it would from a
        // real protected connect.
        plan->configureError = std::current_exception();
        throw;
    }
    result.route = route;
    result.response = helperAnswer(true, "Защищённое подключение установлено.", true);
    co_return result;
}

class ClientModelConnectTest : public ModelFixture {
protected:
    // A test that stops at a failed ASSERT may leave a script thread waiting at the gate. The
    // destructor body runs before the members are destroyed, so the thread is released while plan_
    // and helper_ still exist.
    ~ClientModelConnectTest() override {
        if (plan_.startGate) {
            plan_.startGate->open();
        }
    }

    // Builds the function the fake helper runs for a connection. It picks the answer under the
    // lock, then lets the manual clock run on, waits at the gate if there is one, and replies
    // last. The lambda captures `this`, so the helper must not outlive the fixture.
    FakeHelper::Script script() {
        return [this](FakeHelperConnection& connection) {
            const std::string command = connection.request().command();
            // A copy of the shared pointer, so the wait goes on with the same gate even if the
            // plan is given another one meanwhile.
            std::shared_ptr<FakeHelperGate> gate;
            HelperResponse answer;
            std::chrono::nanoseconds takes{0};
            {
                // The lock covers the choice alone. Were it held during the gate's wait, a held
                // start would block the other commands too, and a disconnect could not finish
                // while a start is under way.
                std::lock_guard lock(plan_.mutex);
                if (command == "status") {
                    // The queue serves the first statuses and the fallback the later ones. With
                    // one queued status, the check before the start and the check after a failed
                    // start can be given different answers.
                    if (!plan_.statuses.empty()) {
                        answer = plan_.statuses.front();
                        plan_.statuses.pop_front();
                    } else {
                        answer = plan_.status;
                    }
                    takes = plan_.statusTakes;
                } else if (command == "start") {
                    if (!plan_.starts.empty()) {
                        answer = plan_.starts.front();
                        plan_.starts.pop_front();
                    } else {
                        // An unscripted start succeeds and reports a running tunnel.
                        answer = helperAnswer(true, std::string(connectedText), true);
                    }
                    takes = plan_.startTakes;
                    gate = plan_.startGate;
                } else if (command == "logs") {
                    answer = plan_.logs;
                } else {
                    // Commands other than status, start and logs, such as the one a disconnect
                    // sends, are answered as a stop that worked.
                    answer = helperAnswer(true, "Xray TUN отключён.");
                }
            }
            // The clock moves before the reply, so the time has already passed when the model
            // reads the answer and works out a duration.
            clock_.advance(takes);
            if (gate) {
                connection.wait(*gate);
            }
            connection.reply(answer);
        };
    }

    // The new helper is built before the old one is destroyed, and both use the same socket path.
    // Tests that call this once per row therefore reset helper_ first, which also empties the list
    // of recorded requests.
    void startHelper() { helper_ = std::make_unique<FakeHelper>(socketPath(), script()); }

    // A model with two locations, Berlin selected, a stored link, an installed helper and the doubles of the
    // installer, the routing API and the protected connect.
    std::unique_ptr<ClientModel> connectModel(bool preview = false) {
        // Tests change bundle_ before calling this: the installation revision is computed from it
        // here, and a later change would not reach the gate.
        ClientModelDependencies deps = dependencies();
        deps.helperInstallation =
            std::make_shared<HelperInstallationGate>(defaults_, helperInstallationRevision(bundle_), [this] {
                // Runs only if the gate lets an installation through, so the counter tells an
                // installation that was attempted from one that was refused.
                ++installs_;
                if (installFailure_) {
                    throw ClientError::message(*installFailure_);
                }
                std::lock_guard lock(plan_.mutex);
                // After an installation the helper reports the accepted version with nothing
                // running, in place of the older version or the refusal a row had set. Without it
                // a later status would still describe the helper that was replaced.
                plan_.status = helperAnswer(true);
            });
        deps.resolveRoute = [this](const NativeRoutingAPI& api, const NativeRouteRequest& request, std::stop_token) {
            {
                std::lock_guard lock(routeMutex_);
                // Recorded before the hold and the error, so a test can wait for the request to
                // appear and then knows that the resolution is under way. This runs off the test's
                // thread, hence the lock.
                routeRequests_.push_back(request);
                routeCore_ = api.core;
            }
            // The stop token is ignored on purpose of the double's role: a resolution whose
            // attempt was cancelled still delivers a route, and it is the model that has to drop
            // it.
            while (holdRoute_.load()) {
                std::this_thread::sleep_for(1ms);
            }
            if (routeError_) {
                throw NativeRoutingError(*routeError_);
            }
            NativeRoute route;
            // The id that a later request carries as preferredLocationID when the reconnect keeps
            // the route's location.
            route.locationID = "de";
            route.configuration = fixtures::routeConfiguration().dump();
            return route;
        };
        deps.protectedConnect = [this](std::string, std::string, std::optional<std::string> location,
                                       NativeDesktopProtectedConnection::Configure configure) {
            // The two leading strings are not looked at; what the tests check is the location and
            // the use of `configure`. protected_ is passed by address, so its fields can still be
            // read after the attempt.
            return protectedDouble(&protected_, std::move(location), std::move(configure));
        };
        auto model = std::make_unique<ClientModel>(std::move(deps), preview);
        Access::setSubscriptionURL(*model, std::string(subscriptionLink));
        Access::setInstallationID(*model, std::string(installation));
        // Set here through the test access, so a model is ready to connect without a subscription
        // having been loaded. A test that needs other locations replaces the list afterwards.
        Access::setProfiles(*model, {berlin(), paris()});
        Access::setSelectedID(*model, "BERLIN");
        // Marks the helper as present so that an attempt does not begin with preparing a missing
        // one; the test of that step sets it back to false.
        Access::setHelperInstalled(*model, true);
        return model;
    }

    // Runs the attempt (and a switch it starts) to its end.
    static void settle(ClientModel& model) {
        // An ASSERT leaves only this function. After a timeout the calling test runs on, so its
        // later expectations may fail as well and the first message is the one to read.
        ASSERT_TRUE(test::pumpUntil([&] { return !Access::connectTaskRunning(model); })) << "the attempt did not end";
        // The order matters: pool threads may still post events to the model when the task has
        // ended, so they are waited for, up to 10 s, and their events are delivered last.
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }

    // In the order of arrival. Gives an empty list without a helper, while startConfigurations()
    // needs one.
    Strings commands() const {
        Strings sent;
        if (helper_) {
            for (const auto& request : helper_->requests()) {
                sent.push_back(request.command());
            }
        }
        return sent;
    }

    long startCount() const {
        // Kept in a local because commands() returns a new vector on each call, and both iterators
        // have to come from the same one.
        const Strings sent = commands();
        return std::count(sent.begin(), sent.end(), "start");
    }

    // The start configurations the helper received.
    Strings startConfigurations() const {
        Strings documents;
        for (const auto& request : helper_->requests()) {
            if (request.command() == "start") {
                // A missing or undecodable document becomes an empty string and is still listed,
                // so the number of entries stays equal to the number of starts.
                documents.push_back(decodeBase64(request.configBase64().value_or("")).value_or(""));
            }
        }
        return documents;
    }

    // The status texts without their time stamps, from the first that holds `from` on.
    static Strings shown(ClientModel& model, std::string_view from = checkingText) {
        Strings texts;
        bool began = false;
        for (const std::string& entry : model.logEntries()) {
            // Cuts after the first "] ", which ends the time stamp. The entries are expected to
            // have one.
            const std::string text = entry.substr(entry.find("] ") + 2);
            // Once true it stays true: `from` marks where the list begins and does not filter what
            // follows.
            began = began || text.find(from) != std::string::npos;
            if (began) {
                texts.push_back(text);
            }
        }
        return texts;
    }

    // Has to run before connectModel(), which reads bundle_. It gives the model what service
    // routing asks for, the flag and a core file in the resources directory.
    void giveBundleXray() {
        bundle_.directory = directory_.path("bundle");
        // Needed first, because opening a file stream for writing does not create directories.
        std::filesystem::create_directories(bundle_.directory / "resources");
        // The file only has to exist. The resolver is a double that notes the path and does not
        // run it.
        std::ofstream(bundle_.directory / "resources" / "xray") << "#!/bin/sh\n";
        bundle_.nativeRoutingEnabled = true;
    }

    HelperPlan plan_;
    ProtectedPlan protected_;
    // Declared after plan_, so it is destroyed before it, and the script does not lose its plan
    // while the helper still exists.
    std::unique_ptr<FakeHelper> helper_;
    std::atomic<int> installs_{0};
    std::optional<std::string> installFailure_;
    // Guards routeRequests_ and routeCore_ against the resolver's thread. Tests take it while a
    // resolution may be running and read without it once settle() has returned.
    std::mutex routeMutex_;
    std::vector<NativeRouteRequest> routeRequests_;
    std::optional<std::filesystem::path> routeCore_;
    // Read by the resolver without a lock, so it is set before connect() is called.
    std::optional<NativeRoutingError::Code> routeError_;
    // The first resolution waits while set.
    std::atomic<bool> holdRoute_{false};
};

// Several rows set more than one obstacle at once, and the text that appears shows which guard
// comes first. Revoked, blocked and uncertain together give the access-denied text; blocked and
// uncertain together give the block's text.
TEST_F(ClientModelConnectTest, TheRequestsGuardsRefuseInTheirOrder) {
    struct Row {
        const char* name;
        std::function<void(ClientModel&, InMemoryKeyValueStore&)> prepare;
        bool preview;
        // Where this is absent the diagnostics must equal what they were just before the request,
        // so a refusal that adds a text by mistake is caught too.
        std::optional<std::string> diagnostics; // none: as before
        std::optional<std::string> subscriptionError;
        bool settingsClosed;
    };
    const auto block = [](ClientModel& model, std::string_view id) {
        // The separator is built as a string of one NUL, because the literal "\0" converted to
        // std::string would be empty and the two parts would run together.
        Access::setAccountBlock(model, std::string(subscriptionLink) + std::string(1, '\0') + std::string(id),
                                "Доступ приостановлен.");
    };
    const auto uncertain = [](ClientModel& model) {
        Access::setHelperStatusUncertain(model, true);
    };
    const auto revoke = [](ClientModel& model, InMemoryKeyValueStore& defaults) {
        // Stores the context of this very model, so it can be done only once the link and the
        // installation id are set.
        defaults.set("revokedSubscriptionContext", model.subscriptionContext());
    };
    const Row rows[] = {
        {"revoked, also blocked and uncertain",
         [&](ClientModel& model, InMemoryKeyValueStore& defaults) {
             revoke(model, defaults);
             block(model, installation);
             uncertain(model);
         },
         false, std::string(ClientError::accessDenied().what()), std::nullopt, false},
        {"blocked for this subscription, also uncertain",
         [&](ClientModel& model, InMemoryKeyValueStore&) {
             block(model, installation);
             uncertain(model);
         },
         false, "Доступ приостановлен.", "Доступ приостановлен.", false},
        {"connecting already",
         [](ClientModel& model, InMemoryKeyValueStore&) { model.setState(ConnectionState::connecting()); }, false,
         std::nullopt, std::nullopt, false},
        {"disconnecting, also uncertain",
         [&](ClientModel& model, InMemoryKeyValueStore&) {
             // The uncertain flag is set as well and its text must not appear, so a busy state is
             // checked before the uncertain status.
             model.setState(ConnectionState::disconnecting());
             uncertain(model);
         },
         false, std::nullopt, std::nullopt, false},
        {"preparing for exit",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::setPreparingForExit(model, true); }, false,
         std::nullopt, std::nullopt, false},
        {"installing the helper",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::isInstallingHelper(model) = true; }, false,
         std::nullopt, std::nullopt, false},
        {"preview", [](ClientModel&, InMemoryKeyValueStore&) {}, true, std::nullopt, std::nullopt, false},
        {"uncertain with another location selected",
         [&](ClientModel& model, InMemoryKeyValueStore&) {
             uncertain(model);
             Access::setSelectedID(model, "PARIS");
             // The list is emptied too. That the uncertain text still wins shows that its guard
             // stands before the one for a missing location.
             Access::setProfiles(model, {});
         },
         false, std::string(uncertainText), std::nullopt, false},
        {"no location, a link stored",
         [](ClientModel& model, InMemoryKeyValueStore&) { Access::setProfiles(model, {}); }, false,
         "Сначала обновите подписку.", std::nullopt, false},
        {"no location, no link",
         [](ClientModel& model, InMemoryKeyValueStore&) {
             Access::setProfiles(model, {});
             Access::setSubscriptionURL(model, "");
             // Opened first so that the closing can be seen. With neither a location nor a link
             // the request changes no diagnostics and only leaves the settings closed.
             model.setShowingSettings(true);
         },
         false, std::nullopt, std::nullopt, true},
    };
    startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The store is shared by the rows, so a revocation left from the first would refuse the
        // later ones.
        defaults_->remove("revokedSubscriptionContext");
        auto model = connectModel(row.preview);
        row.prepare(*model, *defaults_);
        // The baseline is read after the row's preparation, which may itself have changed the
        // state or the diagnostics.
        const ConnectionState before = model->state();
        const std::string diagnosticsBefore = model->diagnostics();
        const std::int64_t revision = model->connectionRevision();
        model->connect();
        // The revocation itself ends a connection; no other refusal touches the revision.
        if (row.diagnostics != ClientError::accessDenied().what()) {
            EXPECT_EQ(model->connectionRevision(), revision);
        }
        // Compares the phase before and after instead of expecting false, since one row is
        // connecting from the outset and must stay so.
        EXPECT_EQ(model->state().is(Phase::connecting), before.is(Phase::connecting));
        EXPECT_EQ(model->diagnostics(), row.diagnostics.value_or(diagnosticsBefore));
        if (row.subscriptionError) {
            EXPECT_EQ(model->subscriptionError(), row.subscriptionError);
        }
        if (row.settingsClosed) {
            EXPECT_FALSE(model->showingSettings());
        }
        if (!row.preview) {
            EXPECT_EQ(historyLines(*model, "connect.request; busy=").size(), 1u) << "the request line is always logged";
        }
        settle(*model);
    }
    // One helper serves all the rows, so this single check at the end covers every refusal above.
    EXPECT_THAT(commands(), ::testing::Not(::testing::Contains("start")));
}

TEST_F(ClientModelConnectTest, ARequestMovesToConnectingAndClearsTheLatencyFigures) {
    startHelper();
    // Holds the start, so the attempt cannot end before the test has finished looking at the
    // connecting state.
    plan_.startGate = std::make_shared<FakeHelperGate>();
    auto model = connectModel();
    // A block of another installation says nothing about this one.
    Access::setAccountBlock(*model,
                            std::string(subscriptionLink) + std::string(1, '\0') + "ffffffffffffffffffffffffffffffff",
                            "Доступ приостановлен.");
    // Raised beforehand so that the request can be seen to lower it.
    Access::clientUpdateRequired(*model) = true;
    std::vector<ServerProfile> measured = {berlin(), paris()};
    // One finished figure and one pending check: both must end with no latency and the idle state,
    // so a check that was running is not left marked as pending for ever.
    measured[0].latency = 42;
    measured[0].latencyCheckState = LatencyCheckState::complete;
    measured[1].latencyCheckState = LatencyCheckState::pending;
    Access::setProfiles(*model, measured);
    const std::int64_t revision = model->connectionRevision();

    model->connect();
    EXPECT_EQ(model->state(), ConnectionState::connecting());
    // Exactly one step. The revision is how later steps tell their own attempt from a newer one,
    // so the request has to raise it before any of them runs.
    EXPECT_EQ(model->connectionRevision(), revision + 1);
    EXPECT_EQ(model->diagnostics(), checkingText);
    EXPECT_FALSE(model->clientUpdateRequired());
    EXPECT_TRUE(Access::diagnosticConnectionID(*model).has_value());
    for (const ServerProfile& profile : model->profiles()) {
        EXPECT_EQ(profile.latency, std::nullopt) << profile.id;
        EXPECT_EQ(profile.latencyCheckState, LatencyCheckState::idle) << profile.id;
    }
    EXPECT_EQ(historyLines(*model, "attempt.context;").size(), 1u);
    EXPECT_THAT(historyLines(*model, "attempt.context;").front(),
                HasSubstr("kind=connect; selection=manual; country=DE"));
    // The request itself sends nothing.
    EXPECT_EQ(helper_->connectionCount(), 0u);
    plan_.startGate->open();
    settle(*model);
    EXPECT_EQ(model->state(), ConnectionState::connected());
}

// The configuration is checked inside connect() itself. The results are therefore compared before
// settle(), and no connection to the helper is made in any row.
TEST_F(ClientModelConnectTest, ARejectedConfigurationFailsAtOnceOrKeepsTheRunningVPN) {
    struct Row {
        const char* name;
        bool wasConnected;
        std::optional<bool> restoreBypass;
    };
    const Row rows[] = {
        {"nothing running", false, std::nullopt},
        {"a VPN running", true, std::nullopt},
        {"a bypass change", true, true},
    };
    startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->remove("bypassEnabled");
        auto model = connectModel();
        ServerProfile broken = berlin();
        // Well-formed JSON with the wrong protocol, so it is the content check that refuses it and
        // not the parser.
        broken.configData = R"({"outbounds": [{"protocol": "vmess"}]})";
        Access::setProfiles(*model, {broken});
        if (row.wasConnected) {
            model->setState(ConnectionState::connected());
        }
        ConnectOptions options;
        // The value the bypass goes back to if the attempt fails. Absent means that the request
        // did not come from a bypass change.
        options.restoreBypass = row.restoreBypass;
        model->connect(options);

        const std::string text = "Требуется VLESS + XHTTP + REALITY конфигурация.";
        // A running VPN is not touched by a configuration that was never sent, so the state stays
        // connected and only the diagnostics report the failure.
        EXPECT_EQ(model->state(), row.wasConnected ? ConnectionState::connected() : ConnectionState::failed(text));
        EXPECT_EQ(model->diagnostics(), row.wasConnected ? text + std::string(keptText) : text);
        EXPECT_THAT(historyLines(*model, "attempt.result;"),
                    ElementsAre(HasSubstr(row.wasConnected ? "outcome=connected" : "outcome=failed")));
        EXPECT_EQ(historyLines(*model, "error; stage=configuration.validate").size(), 1u);
        if (row.restoreBypass) {
            // The restored value must be in the model and in the store alike, or the next launch
            // would begin with the setting that failed.
            EXPECT_TRUE(model->bypassEnabled());
            EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), true);
            EXPECT_EQ(model->bypassError(), text);
        } else {
            // Without a value to restore, a failure leaves the stored setting unwritten.
            EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), std::nullopt);
            EXPECT_EQ(model->bypassError(), std::nullopt);
        }
        settle(*model);
    }
    EXPECT_EQ(helper_->connectionCount(), 0u);
}

TEST_F(ClientModelConnectTest, TheOrdinaryRoadStartsTheSavedBackendAndShowsTheDuration) {
    // Saved before the model connects; the start document must then name this backend as its mode.
    defaults_->set(connectionBackendKey, std::string("singBoxTUN"));
    // Fractions chosen to show where the rounding happens. 7.9 ms is shown as 7. The whole takes
    // 7.9 + 1234.9 = 1242.8 ms and is shown as 1242, whereas adding two figures already cut down
    // would give 7 + 1234 = 1241.
    plan_.statusTakes = 7'900us;
    plan_.startTakes = 1'234'900us;
    startHelper();
    auto model = connectModel();
    model->connect();
    settle(*model);

    EXPECT_EQ(model->state(), ConnectionState::connected());
    EXPECT_THAT(commands(), ElementsAre("status", "start"));
    ASSERT_EQ(startConfigurations().size(), 1u);
    EXPECT_THAT(startConfigurations()[0], HasSubstr(R"("mode": "singBoxTUN")"));
    EXPECT_EQ(Access::nativeActiveRuntime(*model), startConfigurations()[0].substr(0, startConfigurations()[0].size()))
        << "the started configuration is kept";
    EXPECT_THAT(shown(*model),
                ElementsAre(checkingText, "Системный компонент готов за 7 мс. Запускаю VPN и проверяю HTTPS…",
                            connectedText, "Подключение заняло 1242 мс."));
    ASSERT_TRUE(model->connectedProfile());
    EXPECT_EQ(model->connectedProfile()->id, "BERLIN");
    EXPECT_EQ(Access::connectedSelectionID(*model), "BERLIN");
    EXPECT_TRUE(Access::timerRunning(*model));
    EXPECT_TRUE(Access::connectedAt(*model).has_value());
    EXPECT_EQ(Access::nativeActiveRoute(*model), nullptr);
    // The clock stands at 1000 s when the attempt begins and the two commands take 1.2428 s, so
    // the connection is up at 1001.2428. The next switch by the recovery is held off for 60 s from
    // there, until 1061.2428.
    EXPECT_NEAR(Access::nativeRecoveryGate(*model).nextSwitch, 1001.2428 + 60, 1e-6);
    EXPECT_THAT(historyLines(*model, "attempt.result;"), ElementsAre(HasSubstr("outcome=connected")));
}

TEST_F(ClientModelConnectTest, TheAutomaticLocationNeedsTheRoutingAPI) {
    startHelper();
    struct Row {
        const char* name;
        bool wasConnected;
    };
    for (const Row& row : {Row{"nothing running", false}, Row{"a VPN running", true}}) {
        SCOPED_TRACE(row.name);
        auto model = connectModel();
        // Berlin is in the list and could be connected, yet the attempt must fail: the automatic
        // location is not replaced by an ordinary one when no route can be had.
        Access::setProfiles(*model, {ServerProfile::automatic(), berlin()});
        Access::setSelectedID(*model, std::string(automaticProfileID));
        if (row.wasConnected) {
            model->setState(ConnectionState::connected());
        }
        model->connect();
        settle(*model);
        EXPECT_EQ(model->state(), row.wasConnected ? ConnectionState::connected()
                                                   : ConnectionState::failed(std::string(unavailableText)));
        EXPECT_EQ(model->diagnostics(),
                  row.wasConnected ? std::string(unavailableText) + std::string(keptText) : unavailableText);
    }
    EXPECT_EQ(helper_->connectionCount(), 0u) << "no helper command for the automatic location";
}

// After a refused start the model fetches the logs and then asks for the status again. Only a
// clear "nothing runs" makes the attempt failed. A running tunnel or no answer leaves it connected
// with the uncertain flag, so that the app does not claim that a tunnel which may still be up is
// gone.
TEST_F(ClientModelConnectTest, AFailedStartIsJudgedByTheHelpersStatus) {
    struct Row {
        const char* name;
        std::optional<HelperResponse> probe; // none: the status after the start is refused
        bool uncertain;
    };
    const std::string failure = "Не удалось запустить Xray: core exited.";
    const Row rows[] = {
        {"nothing runs", helperAnswer(true), false},
        {"still running", helperAnswer(true, "", true), true},
        {"no answer", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(plan_.mutex);
            // Taken by the check before the start; the second check then gets `status`, which
            // holds the row's probe.
            plan_.statuses = {helperAnswer(true)};
            plan_.status = row.probe.value_or(refusal("Системный компонент занят."));
            plan_.starts = {refusal(failure)};
        }
        startHelper();
        auto model = connectModel();
        model->connect();
        settle(*model);

        EXPECT_EQ(model->state(), row.uncertain ? ConnectionState::connected() : ConnectionState::failed(failure));
        EXPECT_EQ(model->helperStatusUncertain(), row.uncertain);
        EXPECT_EQ(Access::timerRunning(*model), row.uncertain);
        EXPECT_EQ(Access::connectedAt(*model).has_value(), row.uncertain);
        // Even in the uncertain rows no profile and no runtime are recorded, since nobody
        // confirmed which configuration is running.
        EXPECT_EQ(model->connectedProfile(), std::nullopt);
        EXPECT_EQ(Access::nativeActiveRuntime(*model), std::nullopt);
        EXPECT_EQ(model->failedAttemptLogs(), "journal: core exited");
        Strings expected = {failure};
        // The uncertain rows show the failure first and then the warning joined to the same
        // failure, so the reason stays visible in the last text.
        if (row.uncertain) {
            expected.push_back(std::string(uncertainText) + " " + failure);
        }
        EXPECT_THAT(shown(*model, failure), ElementsAreArray(expected));
        EXPECT_THAT(commands(), ElementsAre("status", "start", "logs", "status"));
        helper_.reset();
    }
}

TEST_F(ClientModelConnectTest, TheFailedAttemptKeepsTheRedactedEndOfTheLogs) {
    // The address straddles nothing: it sits in the last 16,384 characters, the marker before them.
    const std::string head = "FIRST-LINE " + std::string(20'000, 'x');
    const std::string tail = " fetched https://sub.example.org/s/secret-token then ё" + std::string(100, 'y');
    {
        std::lock_guard lock(plan_.mutex);
        plan_.status = helperAnswer(true);
        plan_.starts = {refusal("Не удалось запустить Xray.")};
        plan_.logs = helperAnswer(true, head + tail);
    }
    startHelper();
    auto model = connectModel();
    model->connect();
    settle(*model);
    const std::string& kept = model->failedAttemptLogs();
    EXPECT_EQ(kept.find("FIRST-LINE"), std::string::npos);
    // The part that is kept contains the address, so a mere cut would not remove the token; it has
    // to be redacted.
    EXPECT_EQ(kept.find("secret-token"), std::string::npos);
    EXPECT_THAT(kept, HasSubstr("[URL скрыт]"));
    // 16,384 characters before redaction: the x run is cut to what the tail leaves room for.
    const std::size_t tailCharacters = tail.size() - 1; // "ё" is two bytes, one character
    EXPECT_EQ(kept.substr(0, 5), "xxxxx");
    // The tail has 154 characters in 155 bytes, so 16,384 - 154 = 16,230 x remain before it.
    // Counting bytes would leave 16,229. Redacting before the cut would leave 16,257, since the
    // 38-character address shrinks to an 11-character mark.
    EXPECT_EQ(kept.find_first_not_of('x'), failedAttemptLogLimit - tailCharacters);
}

TEST_F(ClientModelConnectTest, LastCharactersCountsGraphemesNotBytes) {
    // Asking for more than there is returns the whole text.
    EXPECT_EQ(lastCharacters("abc", 5), "abc");
    EXPECT_EQ(lastCharacters("abcdef", 2), "ef");
    EXPECT_EQ(lastCharacters("aёё", 2), "ёё");
    // A flag is one visible character made of two code points of four bytes each. Counting code
    // points would return half a flag.
    EXPECT_EQ(lastCharacters("x🇩🇪🇫🇷", 1), "🇫🇷");
}

// A start that is under way when the system goes to sleep: the sleep voids the attempt's revision but leaves its
// permit, so the outcome still counts while the model is connecting for it, and only then.
TEST_F(ClientModelConnectTest, AStartUnderWayAtSleepIsStillApplied) {
    struct Row {
        const char* name;
        std::optional<HelperResponse> start; // none: ok
        HelperResponse probe;
        ConnectionState expected;
        bool uncertain;
    };
    const std::string failure(httpsFailure);
    const Row rows[] = {
        {"succeeds", std::nullopt, helperAnswer(true, "", true), ConnectionState::connected(), false},
        {"fails with nothing running", refusal(failure), helperAnswer(true), ConnectionState::failed(failure), false},
        {"fails, still running", refusal(failure), helperAnswer(true, "", true), ConnectionState::connected(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto gate = std::make_shared<FakeHelperGate>();
        {
            std::lock_guard lock(plan_.mutex);
            // Lets the check before the start pass; the row's probe answers the one after it.
            plan_.statuses = {helperAnswer(true)};
            plan_.status = row.probe;
            plan_.starts.clear();
            if (row.start) {
                plan_.starts.push_back(*row.start);
            }
            plan_.startGate = gate;
        }
        startHelper();
        auto model = connectModel();
        model->connect();
        // The helper records a request when it arrives, so two commands mean that the start has
        // reached it and is waiting at the gate.
        ASSERT_TRUE(test::pumpUntil([&] { return commands().size() == 2u; })) << "the start is sent";
        // Taken before the sleep, to compare afterwards that the model still holds the same object
        // and not merely some permit.
        const std::shared_ptr<NativeOperationPermit> permit = Access::nativeSwitchPermit(*model);
        ASSERT_NE(permit, nullptr);
        const std::int64_t revision = model->connectionRevision();
        // The user picked another location meanwhile: a voided attempt performs no switch.
        Access::setSelectedID(*model, "PARIS");
        Access::pendingLocationSwitch(*model) = true;
        Access::wakeRecoveryRequested(*model) = true;

        model->systemWillSleep();
        // The sleep is handled through the event loop, so the revision is waited for.
        ASSERT_TRUE(test::pumpUntil([&] { return model->connectionRevision() == revision + 1; }));
        EXPECT_TRUE(permit->cancelled());
        EXPECT_EQ(Access::nativeSwitchPermit(*model), permit) << "the permit stays the model's";
        EXPECT_FALSE(Access::wakeRecoveryRequested(*model));
        // Nothing has ended the attempt yet. If the outcome were dropped as stale, the model would
        // stay in this state with no task left to change it.
        EXPECT_EQ(model->state(), ConnectionState::connecting());

        gate->open();
        settle(*model);
        EXPECT_EQ(model->state(), row.expected);
        EXPECT_EQ(model->helperStatusUncertain(), row.uncertain);
        // The pending flag is still set after the outcome was applied: taking over a result and
        // performing a switch are judged separately.
        EXPECT_EQ(startCount(), 1) << "no switch to Paris";
        EXPECT_TRUE(Access::pendingLocationSwitch(*model));
        EXPECT_FALSE(model->isBusy()) << "not left connecting with no task";
        helper_.reset();
        plan_.startGate.reset();
    }
}

// Unlike a sleep, a disconnect settles the state itself. The start's success, which arrives
// afterwards, must not turn disconnected back into connected.
TEST_F(ClientModelConnectTest, AnOutcomeAfterADisconnectIsDropped) {
    const auto gate = std::make_shared<FakeHelperGate>();
    plan_.startGate = gate;
    startHelper();
    auto model = connectModel();
    model->connect();
    ASSERT_TRUE(test::pumpUntil([&] { return commands().size() == 2u; }));
    model->disconnect();
    // Reached while the start is still held, so the disconnect does not wait for the start's
    // answer.
    ASSERT_TRUE(test::pumpUntil([&] { return model->state().is(Phase::disconnected); }));
    gate->open();
    settle(*model);
    EXPECT_EQ(model->state(), ConnectionState::disconnected());
    EXPECT_EQ(model->connectedProfile(), std::nullopt);
    EXPECT_THAT(shown(*model), ::testing::Not(::testing::Contains(HasSubstr("Подключение заняло"))));
}

TEST_F(ClientModelConnectTest, APendingSwitchConnectsTheNewSelectionAfterTheAttempt) {
    const auto gate = std::make_shared<FakeHelperGate>();
    plan_.startGate = gate;
    startHelper();
    auto model = connectModel();
    model->connect();
    ASSERT_TRUE(test::pumpUntil([&] { return commands().size() == 2u; }));
    Access::setSelectedID(*model, "PARIS");
    // Set while the first start is held, so the switch has to be found when that attempt ends and
    // not when the location is picked.
    Access::pendingLocationSwitch(*model) = true;
    gate->open();
    // Waits for the second start as well as for the phase, because the model is also briefly
    // connected to Berlin after the first one.
    ASSERT_TRUE(test::pumpUntil([&] { return startCount() == 2 && model->state().is(Phase::connected); }));
    settle(*model);
    EXPECT_EQ(model->state(), ConnectionState::connected());
    EXPECT_EQ(Access::connectedSelectionID(*model), "PARIS");
    EXPECT_FALSE(Access::pendingLocationSwitch(*model));
}

// Calls the switch directly. It compares the selected id with the connected one, and two absent
// ids count as equal. The flag is used up even when there is nothing to do, but it stays set while
// the helper's status is uncertain, so the switch can still be made later.
TEST_F(ClientModelConnectTest, APendingSwitchWaitsOrConnectsOnlyForANewSelection) {
    struct Row {
        const char* name;
        std::optional<std::string> selected, connected;
        bool uncertain;
        bool connects;
        bool flagLeft;
    };
    const Row rows[] = {
        {"both absent", std::nullopt, std::nullopt, false, false, false},
        {"same location", "BERLIN", "BERLIN", false, false, false},
        {"selected, none connected", "BERLIN", std::nullopt, false, true, false},
        {"helper status uncertain", "PARIS", "BERLIN", true, false, true},
    };
    startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = connectModel();
        Access::setSelectedID(*model, row.selected);
        Access::connectedSelectionID(*model) = row.connected;
        Access::setHelperStatusUncertain(*model, row.uncertain);
        Access::pendingLocationSwitch(*model) = true;
        model->performPendingLocationSwitch();
        EXPECT_EQ(model->state().is(Phase::connecting), row.connects);
        EXPECT_EQ(Access::pendingLocationSwitch(*model), row.flagLeft);
        // One row starts a real attempt, which has to end before its model is destroyed and the
        // next row uses the same helper.
        settle(*model);
    }
}

TEST_F(ClientModelConnectTest, TheStartStepRetriesOnceOnlyAfterAnUpdateWhoseHTTPSCheckFailed) {
    struct Row {
        const char* name;
        bool afterUpdate;
        bool wasConnected;
        bool statusRefused;
        std::vector<HelperResponse> starts;
        Strings sent;
        ConnectionState state;
        bool retried;
    };
    const std::string https(httpsFailure);
    // The check through the system proxy has a failure text of its own, and it is treated like the
    // HTTPS one.
    const std::string proxy = "Нет ответа через системный прокси: 127.0.0.1:10889.";
    const std::string other = "Не удалось запустить Xray.";
    // In the command lists the retry is a second "start" with no new "status" before it. The last
    // "status" appears only where the attempt finally failed, since it decides between failed and
    // uncertain.
    const Row rows[] = {
        {"after an update, the retry succeeds",
         true,
         false,
         false,
         {refusal(https), helperAnswer(true, std::string(connectedText), true)},
         {"status", "start", "logs", "start"},
         ConnectionState::connected(),
         true},
        {"after an update, the proxy check failed",
         true,
         false,
         false,
         {refusal(proxy), helperAnswer(true, std::string(connectedText), true)},
         {"status", "start", "logs", "start"},
         ConnectionState::connected(),
         true},
        {"after an update, the retry fails too",
         true,
         false,
         false,
         {refusal(https), refusal(other)},
         {"status", "start", "logs", "start", "status"},
         ConnectionState::failed(other),
         true},
        {"no update: the same failure is final",
         false,
         false,
         false,
         {refusal(https)},
         {"status", "start", "logs", "status"},
         ConnectionState::failed(https),
         false},
        {"after an update, another failure is final",
         true,
         false,
         false,
         {refusal(other)},
         {"status", "start", "logs", "status"},
         ConnectionState::failed(other),
         false},
        {"connected and the helper silent: no start",
         true,
         true,
         true,
         {},
         {"status", "logs", "status"},
         ConnectionState::connected(),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(plan_.mutex);
            plan_.starts.assign(row.starts.begin(), row.starts.end());
            // Refuses every status of the row, the first as well as the one after the failure.
            // With a VPN connected, the silent helper is sent no start and the model ends up
            // uncertain.
            plan_.status = row.statusRefused ? refusal("Системный компонент не отвечает.") : helperAnswer(true);
            plan_.statuses.clear();
        }
        startHelper();
        auto model = connectModel();
        if (row.wasConnected) {
            model->setState(ConnectionState::connected());
        }
        ConnectOptions options;
        options.afterUpdate = row.afterUpdate;
        model->connect(options);
        settle(*model);

        EXPECT_THAT(commands(), ElementsAreArray(row.sent));
        EXPECT_EQ(model->state(), row.state);
        const Strings texts = shown(*model);
        // At most one retry: when the second start fails as well, the text must still appear just
        // once.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), retryText), row.retried ? 1 : 0);
        if (row.retried) {
            // The retry's text comes after the first failure, which itself is never shown.
            EXPECT_THAT(texts, ::testing::Not(::testing::Contains(https)));
        }
        // The first failure's logs are kept even when the retry succeeded.
        EXPECT_EQ(model->failedAttemptLogs(), "journal: core exited");
        if (row.wasConnected) {
            EXPECT_TRUE(model->helperStatusUncertain());
            EXPECT_THAT(texts, ::testing::Contains("Системный компонент не отвечает."));
        }
        helper_.reset();
    }
}

TEST_F(ClientModelConnectTest, TheStartStepUpdatesThroughTheGateWhichRefusesAfterAFailure) {
    struct Row {
        const char* name;
        bool failureStored;
        int installs;
        Strings sent;
        bool connects;
    };
    const Row rows[] = {
        {"an older helper is replaced", false, 1, {"status", "start"}, true},
        {"a failed installation of this build is remembered", true, 0, {"status", "logs", "status"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->remove(HelperInstallationGate::key);
        defaults_->remove(HelperInstallationGate::revisionKey);
        if (row.failureStored) {
            defaults_->set(HelperInstallationGate::key, std::string("pkexec: dismissed"));
            // A failure counts for the build it was stored with, so the revision is saved next to
            // the reason. Without a matching revision the gate would have no ground to refuse.
            defaults_->set(HelperInstallationGate::revisionKey, helperInstallationRevision(bundle_));
        }
        installs_ = 0;
        {
            std::lock_guard lock(plan_.mutex);
            plan_.status = helperAnswer(true);
            // Any version the model does not accept makes the start step update; the helper
            // answers and is idle, so nothing stands in the way of replacing it.
            plan_.status.version = "1.0.0-app13";
            plan_.starts.clear();
        }
        startHelper();
        auto model = connectModel();
        model->connect();
        settle(*model);

        EXPECT_EQ(installs_.load(), row.installs);
        EXPECT_THAT(commands(), ElementsAreArray(row.sent));
        const Strings texts = shown(*model);
        ASSERT_GE(texts.size(), 2u);
        // Shown in both rows: the text is set before the gate is asked, so it appears even when
        // the gate then refuses to install.
        EXPECT_EQ(texts[1], "Обновляю системный компонент…");
        if (row.connects) {
            EXPECT_EQ(model->state(), ConnectionState::connected());
        } else {
            // The refusal repeats the stored reason on a second line, so the user sees why the
            // earlier installation failed, and the stored reason itself stays.
            const std::string refused = std::string(installationRefusedText) + "\npkexec: dismissed";
            EXPECT_EQ(model->state(), ConnectionState::failed(refused));
            EXPECT_EQ(defaults_->get<std::string>(HelperInstallationGate::key), "pkexec: dismissed");
        }
        helper_.reset();
    }
}

// A connect by the user may install even though an earlier failure is stored, while an automatic
// one goes through the gate and is refused by the same failure. A helper of another version with a
// tunnel running is not replaced in either way.
TEST_F(ClientModelConnectTest, TheUsersConnectPreparesAMissingHelperWithAForcedInstallation) {
    struct Row {
        const char* name;
        bool userInitiated;
        std::optional<HelperResponse> status; // none: no helper at first
        bool failureStored;
        int installs;
        std::optional<std::string> failure;
    };
    // Answers and runs a tunnel, but with another version. The attempt fails with no installation
    // and no start.
    HelperResponse otherRunning = helperAnswer(true, "", true);
    otherRunning.version = "1.0.0-app13";
    HelperResponse olderIdle = helperAnswer(true);
    olderIdle.version = "1.0.0-app13";
    const Row rows[] = {
        {"missing, an earlier failure stored", true, std::nullopt, true, 1, std::nullopt},
        {"another version runs a tunnel", true, otherRunning, false, 0, std::string(otherHelperVersionRunningText)},
        {"not the user's: the start step's own update", false, olderIdle, true, 0,
         std::string(installationRefusedText) + "\npkexec: dismissed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->remove(HelperInstallationGate::key);
        defaults_->remove(HelperInstallationGate::revisionKey);
        if (row.failureStored) {
            defaults_->set(HelperInstallationGate::key, std::string("pkexec: dismissed"));
            defaults_->set(HelperInstallationGate::revisionKey, helperInstallationRevision(bundle_));
        }
        installs_ = 0;
        {
            std::lock_guard lock(plan_.mutex);
            // A row without a status gets a refusal, which stands for a missing helper until the
            // installer double changes the answer.
            plan_.status = row.status.value_or(refusal("Системный компонент не установлен."));
            plan_.starts.clear();
        }
        startHelper();
        auto model = connectModel();
        Access::setHelperInstalled(*model, false);
        ConnectOptions options;
        options.userInitiated = row.userInitiated;
        model->connect(options);
        settle(*model);

        EXPECT_EQ(installs_.load(), row.installs);
        if (row.userInitiated) {
            EXPECT_THAT(shown(*model), ::testing::Contains("Подготавливаю системный компонент. macOS может запросить "
                                                           "пароль…"));
        }
        if (row.failure) {
            EXPECT_EQ(model->state(), ConnectionState::failed(*row.failure));
            EXPECT_THAT(commands(), ::testing::Not(::testing::Contains("start")));
        } else {
            EXPECT_EQ(model->state(), ConnectionState::connected());
            EXPECT_TRUE(model->helperInstalled());
            // The successful installation has removed the stored failure, so later automatic
            // updates are no longer refused because of it.
            EXPECT_EQ(defaults_->get<std::string>(HelperInstallationGate::key), std::nullopt);
        }
        helper_.reset();
    }
}

// A location with a configuration of its own can do without the API when that is unavailable. The
// automatic location cannot, and the answer that there is no route is final for both, as is a
// bundle without the core.
TEST_F(ClientModelConnectTest, ServiceRoutingResolvesARouteOrFallsBackToTheLocation) {
    struct Row {
        const char* name;
        bool automatic;
        std::optional<NativeRoutingError::Code> error;
        bool xray;
        std::optional<std::string> routeText; // the text after the request's own
        bool starts;
        std::optional<std::string> failure;
    };
    const std::string unavailable(unavailableText);
    const Row rows[] = {
        {"a route", false, std::nullopt, true, "Маршрут проверен: DE, обычный вход.", true, std::nullopt},
        {"the API unavailable, the location's own configuration", false, NativeRoutingError::Code::unavailable, true,
         std::string(fallbackText), true, std::nullopt},
        {"the API unavailable, the automatic location", true, NativeRoutingError::Code::unavailable, true, std::nullopt,
         false, unavailable},
        {"no route", false, NativeRoutingError::Code::noRoute, true, std::nullopt, false,
         std::string(NativeRoutingError::errorDescription(NativeRoutingError::Code::noRoute))},
        {"no Xray in the bundle", false, std::nullopt, false, std::nullopt, false, unavailable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from an empty bundle, or the row without Xray would inherit the directory of an
        // earlier row. It also has to happen before the model is built.
        bundle_ = BundleInfo();
        bundle_.nativeRoutingEnabled = true;
        if (row.xray) {
            giveBundleXray();
        }
        routeError_ = row.error;
        routeRequests_.clear();
        startHelper();
        auto model = connectModel();
        if (row.automatic) {
            Access::setProfiles(*model, {ServerProfile::automatic(), berlin()});
            Access::setSelectedID(*model, std::string(automaticProfileID));
        }
        model->connect();
        settle(*model);

        // Without the core the resolver is not even called.
        EXPECT_EQ(routeRequests_.size(), row.xray ? 1u : 0u);
        if (row.xray) {
            EXPECT_EQ(routeRequests_[0].subscriptionURL, subscriptionLink);
            // The automatic location sends none, which leaves the choice to the API.
            EXPECT_EQ(routeRequests_[0].location.has_value(), !row.automatic);
            EXPECT_FALSE(routeRequests_[0].bypass);
            EXPECT_EQ(routeCore_, bundle_.resourcesDirectory() / "xray");
        }
        const Strings texts = shown(*model);
        if (row.routeText) {
            ASSERT_GE(texts.size(), 3u);
            EXPECT_EQ(texts[1], localized("ui.bypassCheckingRoute"));
            EXPECT_EQ(texts[2], *row.routeText);
        }
        EXPECT_EQ(startCount(), row.starts ? 1 : 0);
        if (row.failure) {
            EXPECT_EQ(model->state(), ConnectionState::failed(*row.failure));
        } else {
            EXPECT_EQ(model->state(), ConnectionState::connected());
            const bool routed = !row.error;
            ASSERT_EQ(Access::nativeActiveRoute(*model) != nullptr, routed);
            ASSERT_EQ(startConfigurations().size(), 1u);
            // Only the route's document sends 10.0.0.0/8 direct.
            EXPECT_EQ(startConfigurations()[0].find("10.0.0.0/8") != std::string::npos, routed);
            ASSERT_TRUE(model->connectedProfile());
            // With a route the profile shows where the route leads and not the selected location's
            // own description, which returns only with the fallback.
            EXPECT_EQ(model->connectedProfile()->serverDescription, routed ? "Франкфурт" : "Берлин");
        }
        helper_.reset();
    }
}

TEST_F(ClientModelConnectTest, ARouteResolvedForAVoidedAttemptStartsNothing) {
    giveBundleXray();
    startHelper();
    auto model = connectModel();
    // Keeps the resolution open, so the disconnect comes between the request and its answer.
    holdRoute_ = true;
    model->connect();
    ASSERT_TRUE(test::pumpUntil([&] {
        std::lock_guard lock(routeMutex_);
        return routeRequests_.size() == 1u;
    }));
    model->disconnect();
    ASSERT_TRUE(test::pumpUntil([&] { return model->state().is(Phase::disconnected); }));
    Access::setSelectedID(*model, "PARIS");
    Access::pendingLocationSwitch(*model) = true;
    // Released only after the model is disconnected, so the route arrives for an attempt that no
    // longer counts. No start may follow, neither for the route nor for the pending switch to
    // Paris.
    holdRoute_ = false;
    settle(*model);
    EXPECT_EQ(model->state(), ConnectionState::disconnected());
    EXPECT_EQ(startCount(), 0) << "the first attempt's route is dropped";
    EXPECT_TRUE(Access::pendingLocationSwitch(*model)) << "and it performs no switch";
    EXPECT_THAT(shown(*model), ::testing::Not(::testing::Contains(HasSubstr("Маршрут проверен"))));
}

TEST_F(ClientModelConnectTest, AReconnectThroughTheSwitchPrefersTheActiveRoutesLocation) {
    giveBundleXray();
    startHelper();
    auto model = connectModel();
    model->connect();
    settle(*model);
    // The preferred location is taken from the active route, so without one the second request
    // would prove nothing.
    ASSERT_NE(Access::nativeActiveRoute(*model), nullptr);
    ConnectOptions options;
    options.keepRouteLocation = true;
    model->connect(options);
    settle(*model);
    ASSERT_EQ(routeRequests_.size(), 2u);
    EXPECT_EQ(routeRequests_[0].preferredLocationID, std::nullopt);
    EXPECT_EQ(routeRequests_[1].preferredLocationID, "de");
}

// With the bypass on, an attempt takes this road. A running VPN, the system proxy backend or a
// missing link ends it before the protected connect is called, with the same unavailable text.
TEST_F(ClientModelConnectTest, TheProtectedRoadConnectsThroughTheProtectedConnection) {
    struct Row {
        const char* name;
        bool wasConnected;
        std::string backend;
        std::string link;
        std::optional<NativeRoutingError::Code> error;
        std::optional<bool> restoreBypass;
        bool calls;
        std::optional<std::string> failure; // none: connected
    };
    const std::string unavailable(unavailableText);
    const Row rows[] = {
        {"connects", false, "xrayTUN", std::string(subscriptionLink), std::nullopt, std::nullopt, true, std::nullopt},
        {"a VPN already running, through the switch", true, "xrayTUN", std::string(subscriptionLink), std::nullopt,
         false, false, unavailable + std::string(keptText)},
        {"the system proxy backend", false, "systemProxy", std::string(subscriptionLink), std::nullopt, std::nullopt,
         false, unavailable},
        {"no subscription link", false, "singBoxTUN", "", std::nullopt, std::nullopt, false, unavailable},
        {"the protected connect unavailable", false, "singBoxTUN", std::string(subscriptionLink),
         NativeRoutingError::Code::unavailable, std::nullopt, true, unavailable},
    };
    startHelper();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_->set(connectionBackendKey, row.backend);
        defaults_->remove("bypassEnabled");
        // A fresh plan per row, so neither the call count nor the error carries over.
        protected_ = ProtectedPlan();
        protected_.error = row.error;
        auto model = connectModel();
        Access::setBypassEnabled(*model, true);
        Access::setSubscriptionURL(*model, row.link);
        if (row.wasConnected) {
            model->setState(ConnectionState::connected());
        }
        ConnectOptions options;
        options.restoreBypass = row.restoreBypass;
        model->connect(options);
        settle(*model);

        EXPECT_EQ(protected_.calls, row.calls ? 1 : 0);
        if (row.failure) {
            EXPECT_EQ(model->state(),
                      row.wasConnected ? ConnectionState::connected() : ConnectionState::failed(unavailable));
            EXPECT_EQ(model->diagnostics(), *row.failure);
        } else {
            EXPECT_EQ(model->state(), ConnectionState::connected());
            // The protected connect is given the selected location's configuration document and
            // not its id.
            EXPECT_EQ(protected_.location, berlin().configData);
            ASSERT_NE(Access::nativeActiveRoute(*model), nullptr);
            EXPECT_EQ(Access::nativeActiveRoute(*model)->role, NativeRoute::Role::restricted);
            EXPECT_THAT(Access::nativeActiveRuntime(*model).value_or(""), HasSubstr("10.0.0.0/8"));
            // The helper's message alone: no duration on this road.
            EXPECT_EQ(shown(*model).back(), "Защищённое подключение установлено.");
            EXPECT_TRUE(Access::timerRunning(*model));
        }
        if (row.restoreBypass) {
            // The failed change had switched the bypass on; the model and the store both go back
            // to off, while the running VPN stays.
            EXPECT_FALSE(model->bypassEnabled());
            EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), false);
            EXPECT_EQ(model->bypassError(), localized("ui.bypassChangeFailed"));
        }
    }
    EXPECT_EQ(helper_->connectionCount(), 0u) << "the protected road sends nothing itself";
}

TEST_F(ClientModelConnectTest, AProtectedConfigureForAVoidedAttemptIsCancelled) {
    startHelper();
    auto model = connectModel();
    Access::setBypassEnabled(*model, true);
    protected_.beforeConfigure = [&] {
        // Makes the attempt stale after the protected connect was called but before it asks for
        // its configuration.
        Access::raiseConnectionRevision(*model);
    };
    model->connect();
    settle(*model);
    ASSERT_TRUE(protected_.configureError);
    // An exception of another type would leave this block and fail the test, so the type is
    // checked along with the code.
    try {
        std::rethrow_exception(protected_.configureError);
    } catch (const NativeRoutingError& error) {
        EXPECT_EQ(error.code(), NativeRoutingError::Code::cancelled);
    }
    EXPECT_EQ(Access::nativeActiveRoute(*model), nullptr) << "the voided attempt writes nothing";
}

// Switching the bypass off during a protected connection: the ordinary start would be refused while the protected
// session is held, so it is released first, and a release that is not confirmed fails the attempt.
TEST_F(ClientModelConnectTest, ARetainedProtectedAttemptIsReleasedBeforeAnOrdinaryStart) {
    startHelper();
    // Declared before the model and therefore destroyed after it, so the retained attempt is still
    // there for as long as the model may refer to it.
    test::RetainedAttempt retained;
    auto model = connectModel();
    model->setState(ConnectionState::connected());
    ConnectOptions options;
    // The bypass is already off in this model, which puts the attempt on the ordinary road; `true`
    // is what a failure has to bring back.
    options.restoreBypass = true;
    model->connect(options);
    settle(*model);

    // The release was tried exactly once. As it was not confirmed, no start is sent and the
    // attempt fails with the earlier connection kept.
    EXPECT_EQ(retained.attempt->cancels.load(), 1);
    EXPECT_THAT(commands(), ::testing::Not(::testing::Contains("start")));
    EXPECT_EQ(model->state(), ConnectionState::connected());
    EXPECT_EQ(model->diagnostics(), "Остановка защищённого соединения не подтверждена." + std::string(keptText));
    EXPECT_TRUE(model->bypassEnabled());
    EXPECT_EQ(defaults_->get<bool>("bypassEnabled"), true);
    EXPECT_EQ(model->bypassError(), localized("ui.bypassChangeFailed"));
}

TEST_F(ClientModelConnectTest, ANewBackendWhileConnectedReconnectsWithIt) {
    startHelper();
    auto model = connectModel();
    model->connect();
    settle(*model);
    ASSERT_EQ(model->state(), ConnectionState::connected());
    model->saveConnectionBackend(ConnectionBackend::singBoxTUN);
    // The reconnect begins inside the save itself, before any event is handled.
    EXPECT_EQ(model->state(), ConnectionState::connecting());
    settle(*model);
    EXPECT_EQ(model->state(), ConnectionState::connected());
    ASSERT_EQ(startConfigurations().size(), 2u);
    // Nothing was saved before the first connect, so this is also the backend used by default.
    EXPECT_THAT(startConfigurations()[0], HasSubstr(R"("mode": "xrayTUN")"));
    EXPECT_THAT(startConfigurations()[1], HasSubstr(R"("mode": "singBoxTUN")"));
}

} // namespace
} // namespace quenvar
