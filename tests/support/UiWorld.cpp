/*
 * Puts a real ClientModel in a closed world: its clock, timers, randomness, settings, import, file
 * chooser and URL opener are doubles or temporary files held in one State. The constructor wires
 * these into the model's dependencies, and install() then hands model and world to a QML engine.
 * Tests script the doubles first, let the model or the views act, and read back what was recorded.
 * The import double may block its caller, so its script is shared under a mutex; the other state
 * has no lock and belongs to the main thread. Teardown has to free blocked imports before it waits
 * for background work.
 */
#include "tests/support/UiWorld.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/DiagnosticsExport.h"
#include "QuenvarVPN/model/ModelTask.h"
#include "QuenvarVPN/shell/Appearance.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "QuenvarVPN/shell/HelpMenu.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "QuenvarVPN/shell/Localization.h"
#include "QuenvarVPN/shell/UrlOpener.h"
#include "QuenvarVPN/ui/AppKeyboardCommands.h"
#include "QuenvarVPN/ui/Theme.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/config/LocationFixtures.h"

#include <QQmlContext>
#include <QThreadPool>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace quenvar::test {
namespace {

// The link storeSubscription() refreshes with. The import double records the link it gets and
// answers without contacting the host.
constexpr std::string_view worldLink = "https://links.quenvar.net/s/world";

struct Place {
    const char* flag;
    const char* city;
};

// 40 countries with a city each.
constexpr Place places[] = {
    {"🇩🇪", "Франкфурт"}, {"🇳🇱", "Амстердам"},  {"🇫🇮", "Хельсинки"}, {"🇸🇪", "Стокгольм"}, {"🇵🇱", "Варшава"},
    {"🇫🇷", "Париж"},     {"🇬🇧", "Лондон"},     {"🇪🇸", "Мадрид"},    {"🇮🇹", "Милан"},     {"🇦🇹", "Вена"},
    {"🇨🇭", "Цюрих"},     {"🇨🇿", "Прага"},      {"🇱🇻", "Рига"},      {"🇱🇹", "Вильнюс"},   {"🇪🇪", "Таллин"},
    {"🇳🇴", "Осло"},      {"🇩🇰", "Копенгаген"}, {"🇧🇪", "Брюссель"},  {"🇮🇪", "Дублин"},    {"🇵🇹", "Лиссабон"},
    {"🇷🇴", "Бухарест"},  {"🇧🇬", "София"},      {"🇭🇺", "Будапешт"},  {"🇷🇸", "Белград"},   {"🇬🇷", "Афины"},
    {"🇹🇷", "Стамбул"},   {"🇰🇿", "Алматы"},     {"🇦🇲", "Ереван"},    {"🇬🇪", "Тбилиси"},   {"🇺🇸", "Нью-Йорк"},
    {"🇨🇦", "Торонто"},   {"🇯🇵", "Токио"},      {"🇸🇬", "Сингапур"},  {"🇭🇰", "Гонконг"},   {"🇦🇪", "Дубай"},
    {"🇮🇳", "Мумбаи"},    {"🇦🇺", "Сидней"},     {"🇧🇷", "Сан-Паулу"}, {"🇮🇱", "Тель-Авив"}, {"🇲🇩", "Кишинёв"},
};
// Also the index of the allow-list row in generatedSubscriptionBody(), so a place added to the
// table moves that row along.
constexpr int placeCount = sizeof(places) / sizeof(places[0]);

} // namespace

// A count of 40 gives 40 entries; 41 gives 42, because the allow-list row is added at index 40. A
// count of 0 gives "[]", the same body a refused import answers with.
std::string generatedSubscriptionBody(int count) {
    nlohmann::json locations = nlohmann::json::array();
    // The allow-list location is not a row of the list: it comes on top of the counted ones.
    const int total = count > placeCount ? count + 1 : count;
    for (int index = 0; index < total; ++index) {
        nlohmann::json outbound = fixtures::realityOutbound("proxy", "xhttp");
        outbound["settings"]["vnext"][0]["address"] =
            "198.51.100." + std::to_string(1 + index % 250) + (index >= 250 ? "1" : "");
        // One allow-list location, the 41st; the others go round the 40 places, each round numbered from the second.
        const bool allowList = index == placeCount;
        // Rows behind the allow-list one step back by one, so that it uses up no place: index 41
        // becomes 40, which is 40 % 40 = 0, the first city again, and 40 / 40 + 1 = 2 names it
        // "Франкфурт 2". Index 80 becomes 79, the last city of that second round.
        const int placeIndex = index < placeCount ? index : index - 1;
        const Place& place = places[placeIndex % placeCount];
        const std::string round = placeIndex / placeCount == 0 ? "" : " " + std::to_string(placeIndex / placeCount + 1);
        locations.push_back({{"remarks", allowList ? std::string("🇷🇺 Обход белых списков")
                                                   : std::string(place.flag) + " " + place.city + round},
                             {"outbounds", nlohmann::json::array({outbound})}});
    }
    return locations.dump();
}

// Members are destroyed in reverse order, so the order here matters: the model comes after the
// clock, timers and random source it points to, the help menu after the opener it was given, and
// the temporary directory goes last of all.
struct UiWorld::State {
    // Shared by the world and the import closure through a shared_ptr, so a call still running
    // keeps it alive. Every field is read and written under `mutex`.
    struct ImportScript {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        // Set once by the destructor and not cleared again; it ends the wait even while `held` is
        // still true.
        bool closing = false;
        bool refuse = false;
        // How many locations an accepted import answers with: 2 in a new world, 3 after reset().
        int count = 2;
        // Filled before an import waits, so a held import already shows up here.
        std::vector<std::string> links;
    };

    TempDirectory home_;
    ModelClock clock_;
    ManualTimers timers_{clock_};
    FixedRandomSource random_;
    std::shared_ptr<KeyValueStore> userDefaults_;
    std::shared_ptr<ImportScript> imports_ = std::make_shared<ImportScript>();
    std::unique_ptr<UrlOpener> opener_;
    std::shared_ptr<DiagnosticsFileChooser> chooser_;
    // A file name relative to the temporary root; empty means the chooser cancels.
    QString saveAnswer_;
    QStringList opened_;
    int quitRequests_ = 0;
    int saveRequests_ = 0;
    Localization localization_;
    Appearance appearance_;
    std::unique_ptr<HelpMenu> helpMenu_;
    std::unique_ptr<ClientModel> model_;
    // The callback given out by install() shares this object and copies it at each call, so a
    // switch changed later is seen at the next read.
    std::shared_ptr<DesktopAccessibility> desktop_ = std::make_shared<DesktopAccessibility>();
    // Null before install() and again once the Theme is destroyed, which is why the accessibility
    // setters test it.
    QPointer<Theme> theme_;
};

// Records the URL instead of opening it. The plain reference is enough because the world's own
// State owns the opener.
class UiWorld::Opener final : public UrlOpener {
public:
    explicit Opener(UiWorld& world)
        : world_(world) {}
    void open(const QUrl& url) override {
        world_.state_->opened_.push_back(url.toString());
        emit world_.openedChanged();
    }

private:
    UiWorld& world_;
};

// The model's dependencies share ownership of the chooser, so it watches the world through a
// QPointer rather than relying on it to be there.
class UiWorld::Chooser final : public DiagnosticsFileChooser {
public:
    explicit Chooser(UiWorld& world)
        : world_(&world) {}
    void choose(const std::string& proposedFileName, Completion done) override {
        // With the world gone the request is dropped and `done` is not called.
        if (!world_) {
            return;
        }
        proposed = proposedFileName;
        ++world_->state_->saveRequests_;
        emit world_->saveRequested();
        // Read after the signal, so a directly connected handler of saveRequested can still choose
        // the answer to this very request.
        const QString answer = world_->state_->saveAnswer_;
        const std::filesystem::path path = world_->state_->home_.path(answer.toStdString());
        // Answers from the event loop, not from inside choose(), so the caller has returned before
        // `done` runs. Answer and path are captured now, and a later answerSaveWith() affects only
        // later requests. The world is the timer's context: if it is destroyed first, the answer
        // is not delivered.
        QTimer::singleShot(0, world_, [answer, path, done = std::move(done)] {
            if (answer.isEmpty()) {
                done(SavePanelResponse::cancel, std::nullopt);
            } else {
                done(SavePanelResponse::ok, path);
            }
        });
    }
    std::string proposed;

private:
    QPointer<UiWorld> world_;
};

// Everything the model depends on is built before it, since the dependencies are moved into it in
// one go. The opener and chooser only store the world here, so passing a world still under
// construction does no harm.
UiWorld::UiWorld()
    : state_(std::make_unique<State>()) {
    state_->userDefaults_ =
        std::make_shared<JSONFileKeyValueStore>(state_->home_.path("home/config/QuenvarVPN/settings.json"));
    state_->opener_ = std::make_unique<Opener>(*this);
    state_->chooser_ = std::make_shared<Chooser>(*this);
    state_->home_.makeDirectory("home");
    state_->home_.makeDirectory("home/config");
    state_->home_.makeDirectory("home/data");
    installLanguageTables(
        std::make_shared<const LanguageTables>(LanguageTables::load(BundleInfo::read(QUENVAR_APP_BUNDLE))),
        state_->userDefaults_);
    state_->helpMenu_ = std::make_unique<HelpMenu>(
        HelpLinks{"https://t.me/quenvar", "https://t.me/quenvar_bot", "https://quenvar.net/"}, *state_->opener_);

    ClientModelDependencies dependencies;
    // Plain pointers into State, which stay valid for as long as the model does because of the
    // member order there.
    dependencies.clock = &state_->clock_;
    dependencies.timers = &state_->timers_;
    dependencies.random = &state_->random_;
    dependencies.userDefaults = state_->userDefaults_;
    dependencies.bundle.shortVersion = "2.5.0";
    dependencies.bundle.version = "42";
    dependencies.bundle.identifier = "org.quenvar.vpn.macos";
    const std::filesystem::path home = state_->home_.path("home");
    dependencies.paths = UserPaths{home, home / "data", home / "config", home / "cache", state_->home_.root()};
    dependencies.helperSocket = state_->home_.path("helper.sock");
    // Decided from a bare program name and an environment in which every variable is absent, so
    // the test runner's own arguments and variables have no influence.
    dependencies.startMode = StartMode::decide({"QuenvarVPN"}, "org.quenvar.vpn.macos",
                                               [](std::string_view) { return std::optional<std::string>(); });
    dependencies.interfaceName = [](std::string_view) {
        return std::optional<std::string>();
    };
    // A fixed text at once, so a check run by the model neither waits nor touches the network.
    dependencies.networkCheck = [](std::stop_token) {
        return std::string("network.diagnostics; route=system-default");
    };
    dependencies.diagnosticsFileChooser = state_->chooser_;
    dependencies.kernelRelease = [] {
        return std::string("6.1.0-18-amd64");
    };
    // Captures the script and not the world, so a call that is still blocked during teardown
    // touches nothing of State.
    dependencies.protectedImport = [script = state_->imports_](const Url& url, std::string_view, bool,
                                                               std::stop_token stop) {
        // A unique_lock, because the wait has to give up the mutex while blocked; otherwise
        // releaseImports() could not get in to end it.
        std::unique_lock lock(script->mutex);
        script->links.push_back(url.text());
        // Passes straight through unless imports are held. The answer is put together after the
        // wait, so a held import uses the count and refusal in force when it is let go, not those
        // at its start.
        script->changed.wait(lock, [&] { return !script->held || script->closing || stop.stop_requested(); });
        HTTPSResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}, {"profile-title", "World"}};
        // A refusal is still a 200 with JSON content: the import has to fail on the empty list,
        // not on the HTTP status.
        response.body = script->refuse ? std::string("[]") : generatedSubscriptionBody(script->count);
        return response;
    };
    state_->model_ = std::make_unique<ClientModel>(std::move(dependencies));
    // As the start-up leaves it once the device's data is read.
    ClientModelTestAccess::setInstallationID(*state_->model_, "0123456789abcdef0123456789abcdef");
    // The handler is a static one shared by the whole process, so a second world would take it
    // over. The QPointer makes a request after this world's end do nothing.
    AppKeyboardCommands::setQuitRequest([self = QPointer<UiWorld>(this)] {
        if (self) {
            ++self->state_->quitRequests_;
            emit self->quitRequested();
        }
    });
}

// The order counts: imports are let go first, then the model ends while its clock, timers and
// store still exist, then background jobs finish, and only then are the process-wide hooks
// emptied.
UiWorld::~UiWorld() {
    {
        // Changed under the mutex so that an import between testing its condition and going to
        // sleep cannot miss the notification below.
        std::lock_guard lock(state_->imports_->mutex);
        state_->imports_->closing = true;
    }
    state_->imports_->changed.notify_all();
    state_->model_.reset();
    // Waits ten seconds at most. Events the finished jobs have queued are then handled while State
    // is still whole.
    QThreadPool::globalInstance()->waitForDone(10'000);
    drainEvents();
    AppKeyboardCommands::setQuitRequest({});
    // The language tables were installed with this world's settings store, so the lookup is
    // emptied before that store goes.
    setLocalizedLookup({});
}

ClientModel& UiWorld::model() {
    return *state_->model_;
}

QObject* UiWorld::modelObject() {
    return state_->model_.get();
}

KeyValueStore& UiWorld::userDefaults() {
    return *state_->userDefaults_;
}

TempDirectory& UiWorld::home() {
    return state_->home_;
}

QStringList UiWorld::openedUrls() const {
    return state_->opened_;
}

int UiWorld::quitRequests() const noexcept {
    return state_->quitRequests_;
}

int UiWorld::saveRequests() const noexcept {
    return state_->saveRequests_;
}

// Call it before loading views, so that their bindings find `world`. The engine does not take
// ownership of the world. With a second engine, theme_ follows the latest one, and the
// accessibility setters refresh only that Theme.
void UiWorld::install(QQmlEngine& engine) {
    installApplicationContext(engine, {state_->localization_, state_->appearance_, *state_->helpMenu_, *state_->model_,
                                       [desktop = state_->desktop_] { return *desktop; }, state_->userDefaults_});
    state_->theme_ = Theme::create(&engine, nullptr);
    engine.rootContext()->setContextProperty(QStringLiteral("world"), this);
}

// Copied under the lock, since an import may be adding a link on another thread.
QStringList UiWorld::importedLinks() const {
    std::lock_guard lock(state_->imports_->mutex);
    QStringList links;
    for (const std::string& link : state_->imports_->links) {
        links.push_back(QString::fromStdString(link));
    }
    return links;
}

// Usable between tests on the same world and engine. The manual clock is not turned back: time
// added by advance() stays.
void UiWorld::reset() {
    {
        std::lock_guard lock(state_->imports_->mutex);
        state_->imports_->held = false;
        state_->imports_->refuse = false;
        state_->imports_->count = 3;
        state_->imports_->links.clear();
    }
    state_->imports_->changed.notify_all();
    // Handles what is already queued before the model is cleared; otherwise a late result could
    // fill it again after the wipe.
    drainEvents();
    ClientModel& model = *state_->model_;
    ClientModelTestAccess::replaceProfiles(model, {});
    ClientModelTestAccess::setSubscriptionURL(model, "");
    ClientModelTestAccess::setSubscriptionError(model, std::nullopt);
    ClientModelTestAccess::setRefreshing(model, false);
    ClientModelTestAccess::setPreparingForExit(model, false);
    model.setSuppressImportAutoConnect(false);
    model.setShowingSettings(false);
    model.setLatencyNotice(std::nullopt);
    model.setState(ConnectionState::disconnected());
    // Removed rather than set to false, so that the views meet absent keys as on a first launch.
    for (const char* key : {"compactSidebar", "denseSidebar"}) {
        state_->userDefaults_->remove(key);
    }
    state_->appearance_.setDark(true);
    setReduceMotion(false);
    setIncreaseContrast(false);
    state_->saveAnswer_.clear();
    state_->opened_.clear();
    state_->quitRequests_ = 0;
    state_->saveRequests_ = 0;
    // These double as the properties' change signals, so a listener to quitRequested or
    // saveRequested is also called here, with the counter at 0 and no request behind it.
    emit importsChanged();
    emit openedChanged();
    emit quitRequested();
    emit saveRequested();
}

// Takes back an earlier refusal but does not release held imports. One that is being held will
// answer with the new count too.
void UiWorld::answerImportsWith(int count) {
    std::lock_guard lock(state_->imports_->mutex);
    state_->imports_->refuse = false;
    state_->imports_->count = count;
}

// Lasts until answerImportsWith() or reset(), not just for one import.
void UiWorld::refuseImports() {
    std::lock_guard lock(state_->imports_->mutex);
    state_->imports_->refuse = true;
}

// No notification is needed: setting the flag can only make imports wait, not wake them.
void UiWorld::holdImports() {
    std::lock_guard lock(state_->imports_->mutex);
    state_->imports_->held = true;
}

void UiWorld::releaseImports() {
    {
        std::lock_guard lock(state_->imports_->mutex);
        state_->imports_->held = false;
    }
    // Wakes all waiting imports, as more than one may be held; each tests the condition again for
    // itself.
    state_->imports_->changed.notify_all();
}

// Runs a real refresh and keeps the event loop going until it ends, so the model holds what an
// import would leave. Imports must not be held, or the refresh has no answer to finish with.
void UiWorld::storeSubscription(int count) {
    answerImportsWith(count);
    // The task writes this through a reference, so the function has to stay in its frame until the
    // flag is set.
    bool done = false;
    ModelTask::start([model = QPointer<ClientModel>(state_->model_.get()), &done](std::stop_token) -> QCoro::Task<> {
        // Errors are swallowed so that `done` is set on every path; without that a failed refresh
        // would leave the loop below waiting.
        try {
            if (model) {
                co_await model->refreshSubscription(std::string(worldLink), true);
            }
        } catch (...) {
        }
        done = true;
    });
    pumpUntil([&done] { return done; });
    {
        std::lock_guard lock(state_->imports_->mutex);
        // Drops all recorded links, earlier ones included, so a test that follows counts only its
        // own imports.
        state_->imports_->links.clear();
    }
    emit importsChanged();
}

// Used for every later request until changed or reset, not used up by the first.
void UiWorld::answerSaveWith(const QString& fileName) {
    state_->saveAnswer_ = fileName;
}

// Relative to the temporary root, of which the user's home is a subdirectory: the settings file is
// "home/config/QuenvarVPN/settings.json".
QString UiWorld::homePath(const QString& relative) const {
    return QString::fromStdString(state_->home_.path(relative.toStdString()).string());
}

QString UiWorld::readFile(const QString& relative) const {
    // A missing file reads as an empty text, just like an empty file; fileMode() tells them apart.
    if (!state_->home_.exists(relative.toStdString())) {
        return {};
    }
    return QString::fromStdString(state_->home_.readFile(relative.toStdString()));
}

int UiWorld::fileMode(const QString& relative) const {
    struct stat status {};
    if (::stat(state_->home_.path(relative.toStdString()).c_str(), &status) != 0) {
        return -1;
    }
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // QML sees a decimal number: mode 0600 arrives as 384.
    return static_cast<int>(status.st_mode & 07777);
}

void UiWorld::setUserDefault(const QString& key, const QVariant& value) {
    // Only a real boolean is stored as one; other values go in as text, so the number 3 becomes
    // "3".
    if (value.typeId() == QMetaType::Bool) {
        state_->userDefaults_->set(key.toStdString(), value.toBool());
    } else {
        state_->userDefaults_->set(key.toStdString(), value.toString().toStdString());
    }
}

QVariant UiWorld::userDefault(const QString& key) const {
    const std::string name = key.toStdString();
    // The types are tried in turn and the first the store yields wins. If none does, the invalid
    // QVariant reaches QML as undefined.
    if (const auto text = state_->userDefaults_->get<std::string>(name)) {
        return QString::fromStdString(*text);
    }
    if (const auto flag = state_->userDefaults_->get<bool>(name)) {
        return *flag;
    }
    if (const auto list = state_->userDefaults_->get<SettingStringList>(name)) {
        QStringList values;
        for (const std::string& value : *list) {
            values.push_back(QString::fromStdString(value));
        }
        return values;
    }
    return {};
}

// An empty text means no error at all, not an error with an empty message.
void UiWorld::setSubscriptionError(const QString& text) {
    ClientModelTestAccess::setSubscriptionError(*state_->model_,
                                                text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
}

void UiWorld::setRefreshing(bool refreshing) {
    ClientModelTestAccess::setRefreshing(*state_->model_, refreshing);
}

void UiWorld::setSuppressImportAutoConnect(bool suppress) {
    state_->model_->setSuppressImportAutoConnect(suppress);
}

bool UiWorld::suppressImportAutoConnect() const {
    return state_->model_->suppressImportAutoConnect();
}

// Busy is produced through the model's preparing-for-exit flag. The signal is emitted by hand so
// that bindings read the model again.
void UiWorld::setBusy(bool busy) {
    ClientModelTestAccess::setPreparingForExit(*state_->model_, busy);
    emit state_->model_->modelChanged();
}

void UiWorld::setSubscriptionURL(const QString& url) {
    ClientModelTestAccess::setSubscriptionURL(*state_->model_, url.toStdString());
}

void UiWorld::setLatencyNotice(const QString& notice) {
    state_->model_->setLatencyNotice(notice.isEmpty() ? std::nullopt : std::optional(notice.toStdString()));
}

void UiWorld::setPhase(const QString& phase, const QString& message, int elapsed) {
    ClientModel& model = *state_->model_;
    if (phase == QStringLiteral("connecting")) {
        model.setState(ConnectionState::connecting());
    } else if (phase == QStringLiteral("connected")) {
        // Set before the state, so that views reacting to the change to connected already read the
        // right seconds.
        ClientModelTestAccess::setElapsed(model, elapsed);
        model.setState(ConnectionState::connected());
    } else if (phase == QStringLiteral("failed")) {
        model.setState(ConnectionState::failed(message.toStdString()));
    } else {
        // Any other word ends here, "disconnecting" included; setConnectionState() is the one that
        // knows that phase.
        model.setState(ConnectionState::disconnected());
    }
}

void UiWorld::setDark(bool dark) {
    state_->appearance_.setDark(dark);
}

void UiWorld::setReduceMotion(bool reduce) {
    // Written before the refresh, which makes the Theme read the switches again. Without a Theme
    // the value simply waits in desktop_.
    state_->desktop_->reduceMotion = reduce;
    if (state_->theme_) {
        state_->theme_->refreshAccessibility();
    }
}

void UiWorld::setIncreaseContrast(bool increase) {
    state_->desktop_->increaseContrast = increase;
    if (state_->theme_) {
        state_->theme_->refreshAccessibility();
    }
}

void UiWorld::advance(int milliseconds) {
    // The model's timers follow the manual clock, so waiting in real time does not make one due.
    state_->timers_.advance(std::chrono::milliseconds(milliseconds));
}

void UiWorld::drain() {
    drainEvents();
}

// Differs from setPhase() in knowing "disconnecting" and in leaving the elapsed seconds as they
// are.
void UiWorld::setConnectionState(const QString& phase, const QString& message) {
    ClientModel& model = *state_->model_;
    if (phase == QStringLiteral("connecting")) {
        model.setState(ConnectionState::connecting());
    } else if (phase == QStringLiteral("connected")) {
        model.setState(ConnectionState::connected());
    } else if (phase == QStringLiteral("disconnecting")) {
        model.setState(ConnectionState::disconnecting());
    } else if (phase == QStringLiteral("failed")) {
        model.setState(ConnectionState::failed(message.toStdString()));
    } else {
        model.setState(ConnectionState::disconnected());
    }
}

void UiWorld::setHelperStatusUncertain() {
    state_->model_->markHelperStatusUncertain();
}

void UiWorld::setInstallingHelper(bool installing) {
    // Writes the model's field through a reference, past the model's own operations, so both the
    // property's signal and the general modelChanged have to be emitted here.
    ClientModelTestAccess::isInstallingHelper(*state_->model_) = installing;
    emit state_->model_->isInstallingHelperChanged();
    emit state_->model_->modelChanged();
}

void UiWorld::setRefreshState(const QString& kind, const QString& message) {
    ClientModel& model = *state_->model_;
    if (kind == QStringLiteral("updating")) {
        model.setSubscriptionRefreshState(SubscriptionRefreshState::updating());
    } else if (kind == QStringLiteral("succeeded")) {
        // Stamped with the manual clock, so the age a view shows changes with advance() and not
        // with the test's running time.
        model.setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(state_->clock_.wallNow()));
    } else if (kind == QStringLiteral("failed")) {
        model.setSubscriptionRefreshState(SubscriptionRefreshState::failed(message.toStdString()));
    } else {
        model.setSubscriptionRefreshState(SubscriptionRefreshState::idle());
    }
}

void UiWorld::setSelectedID(const QString& id) {
    // The identifier is passed on without checking here that a location has it, so a test can also
    // select one that is not in the list.
    ClientModelTestAccess::setSelectedID(*state_->model_,
                                         id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
    emit state_->model_->selectedIDChanged();
    emit state_->model_->modelChanged();
}

void UiWorld::setClientUpdateRequired(bool required) {
    // Set through a reference like the helper flag above, and announced by hand for the same
    // reason.
    ClientModelTestAccess::clientUpdateRequired(*state_->model_) = required;
    emit state_->model_->clientUpdateRequiredChanged();
    emit state_->model_->modelChanged();
}

} // namespace quenvar::test
